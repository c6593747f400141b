// json: the platform JSON reader and writer of the system, and the one
// description of a record that drives every JSON form of it.
//
// C++ has no reflection, so each record is described once, beside its
// declaration, with VEMRA_JSON_FIELDS. That description drives:
//   - the standard writer (json::Write): fields in declaration order, map keys
//     sorted, byte strings as padded standard base64, <, >, & and U+2028/2029
//     escaped, invalid UTF-8 bytes as \ufffd; compact or two-space indented;
//   - the lenient reader for marketplace answers and tolerant inputs
//     (json::ReadLenient): exact key match first, then case-insensitive;
//     undeclared keys ignored; the last of two equal keys wins;
//   - the strict decoders built on top of it elsewhere (format::Decode,
//     training::DecodeProfileJSON) and the record form of canonical JSON
//     (format::Canonical), through the type description (json::TypeOf<T>()).
//
// Describing a record:
//
//   struct Signature {
//     std::string keyid;
//     std::string sig;
//   };
//   VEMRA_JSON_FIELDS(Signature, VEMRA_F(keyid), VEMRA_F(sig))
//
// VEMRA_F(member) uses the member's name as its key; VEMRA_FK(member, "key")
// names the key (for `payloadType`-style or upper-camel keys, or keys that
// are not C++ identifiers). VEMRA_JSON_FIELDS must stand in the record's own
// namespace (it defines a function found by argument-dependent lookup).
// A member that is never written is simply not listed.
//
// Member types and their JSON forms:
//   std::string              text
//   bool                     true / false
//   int64_t, int             signed integer
//   uint64_t                 unsigned integer (writer and lenient reader only;
//                            the strict decoders refuse it as the spec says)
//   double                   floating point (shortest round-trip digits)
//   std::optional<T>         reference: null when absent
//   std::vector<T>           list, written [] when empty
//   std::optional<std::vector<T>>            list that may be absent (null)
//   std::map<std::string, T>                 map, written {} when empty
//   std::optional<std::map<std::string, T>>  map that may be absent (null)
//   json::Raw                raw JSON member, kept byte for byte; empty = null
//   json::Bytes              byte string as padded standard base64
//   std::optional<json::Bytes>               byte string that may be absent
//   any described record     object
#ifndef VEMRA_BASE_JSON_JSON_H_
#define VEMRA_BASE_JSON_JSON_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/base.h"

namespace vemra::json {

// A raw JSON value kept as its exact bytes. Empty means absent (null).
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// A byte string, written as padded standard base64.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// The value tree of the platform reader. Numbers keep their exact text;
// object members keep their input order (duplicates included).
struct Member;
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // string (unescaped) or number text
  std::vector<Value> items;
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Value value;
};

struct Style {
  bool indent = false;           // two-space indentation
  bool trailing_newline = false; // one "\n" after the value
};

// The field description record: key and member pointer.
template <class T, class M>
struct FieldDesc {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view key, M T::*member) {
  return {key, member};
}

#define VEMRA_F(member) ::vemra::json::Field(#member, &VemraSelf_::member)
#define VEMRA_FK(member, key) ::vemra::json::Field(key, &VemraSelf_::member)
#define VEMRA_JSON_FIELDS(Type, ...)                    \
  [[maybe_unused]] inline constexpr auto VemraJsonFields(const Type*) { \
    using VemraSelf_ = Type;                            \
    return std::make_tuple(__VA_ARGS__);                \
  }

}  // namespace vemra::json

#endif  // VEMRA_BASE_JSON_JSON_H_
