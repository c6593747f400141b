// training: canonical JSON and the DSSE pre-authentication encoding, the
// bottom of the system's dependency graph. Pure: no state, no other
// component but base (and the platform JSON record descriptions).
//
// Everything the system hashes or signs is first brought to one byte form,
// canonical JSON (the RFC 8785 form): object members sorted by the UTF-16
// code units of their keys, numbers in the shortest round-trip form, only
// the short escapes, no white space. The reader in front of it is stricter
// than RFC 8785: at most 8 MiB, at most 32 levels of nesting below the top
// value, integers only up to 2^53 - 1 in magnitude, no duplicate keys.
//
//   Canonical(R"({"b":1,"a":[true,null,"x"]})")  -> {"a":[true,null,"x"],"b":1}
//   Canonical("1.0")                              -> 1
//   Canonical(R"({"a":1,"\u0061":2})")            -> error "json.duplicate"
//   PAE("", "")                                   -> "DSSEv1 0  0 "
//
// Every error of this component is a bare code whose whole text is fixed
// (Error::text() is the code); callers pass them on unchanged and may tell
// them apart with Is(kErr...).
#ifndef VEMRA_TRAINING_TRAINING_H_
#define VEMRA_TRAINING_TRAINING_H_

#include <string>
#include <string_view>

#include "base/base.h"
#include "base/json/json.h"

namespace vemra::training {

// Reader and writer codes.
inline constexpr ErrorCode kErrEncodingLimit{"json.encoding_limit"};  // > 8 MiB, bad UTF-8, bad \u escape
inline constexpr ErrorCode kErrSyntax{"json.syntax"};                 // also an empty input
inline constexpr ErrorCode kErrDepth{"json.depth"};                   // a value at depth 33 or deeper
inline constexpr ErrorCode kErrKey{"json.key"};                       // no string where a key must be
inline constexpr ErrorCode kErrDuplicate{"json.duplicate"};           // a key twice in one object
inline constexpr ErrorCode kErrNumber{"json.number"};                 // overflows to infinity
inline constexpr ErrorCode kErrUnsafeInteger{"json.unsafe_integer"};  // outside the safe range
inline constexpr ErrorCode kErrTrailing{"json.trailing"};             // more after the value
inline constexpr ErrorCode kErrType{"json.type"};                     // writer: no JSON kind

// DecodeProfileJSON codes.
inline constexpr ErrorCode kErrSchemaTarget{"schema.target"};
inline constexpr ErrorCode kErrSchemaFields{"schema.fields"};
inline constexpr ErrorCode kErrSchemaBool{"schema.bool"};
inline constexpr ErrorCode kErrSchemaInteger{"schema.integer"};
inline constexpr ErrorCode kErrSchemaMap{"schema.map"};
inline constexpr ErrorCode kErrSchemaBytes{"schema.bytes"};
inline constexpr ErrorCode kErrSchemaArray{"schema.array"};
inline constexpr ErrorCode kErrSchemaString{"schema.string"};
inline constexpr ErrorCode kErrSchemaObject{"schema.object"};
inline constexpr ErrorCode kErrSchemaUnsupportedType{"schema.unsupported_type"};

inline constexpr size_t kMaxInputBytes = 8388608;  // 8 MiB
inline constexpr int kMaxDepth = 32;
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// Reads `input` strictly and writes it in canonical form. The reader checks,
// in this order and stopping at the first failure: size and UTF-8
// (json.encoding_limit), the \u escapes of every string (json.encoding_limit:
// four hex digits, no lone surrogate), then the value in document order
// (json.depth before each value deeper than 32, json.syntax, json.key,
// json.duplicate after unescaping, json.number, json.unsafe_integer), then
// json.trailing for anything but white space after it.
// Integers are taken up to 2^53 - 1 in magnitude; larger magnitudes only at
// 1e21 and above and only written with a point or an exponent; a number that
// underflows is taken as 0. Idempotent: Canonical(Canonical(x)) == Canonical(x).
// No bytes are returned on failure.
Result<std::string> Canonical(std::string_view input);

// The verdict of Canonical's reader alone, without writing: the same errors
// in the same order, and success exactly when Canonical succeeds. For
// callers that need only the check (the strict record decoder).
Status Check(std::string_view input);

// The canonical member order: true when key `a` comes before key `b`, both
// unescaped well-formed UTF-8, by their UTF-16 code units. For callers that
// recognise canonical text without rewriting it.
bool KeyLess(std::string_view a, std::string_view b);

// The DSSE v1 pre-authentication encoding:
// "DSSEv1 " len(type) " " type " " len(payload) " " payload, lengths in
// ASCII decimal. Never fails.
std::string PAE(std::string_view payload_type, std::string_view payload);

// Strict decoding into a described record (as the sealed-data header is
// read): the strict reader of Canonical (its errors as they are), then an
// exact-field check of the value against T, then the platform reader with
// undeclared keys refused. The exact-field check, by member type:
//   bool: true/false, else "schema.bool"; int/int64_t: a number without
//   '.', 'e', 'E' in 0..2^53-1, else "schema.integer"; std::string: a
//   string, else "schema.string"; lists: null or an array, else
//   "schema.array"; maps: null or an object, else "schema.map"; json::Bytes:
//   null or a string, else "schema.bytes"; records: an object with declared
//   keys only, else "schema.object" / "schema.fields"; std::optional<T>:
//   judged as T (so null for an optional text fails as text does);
//   json::Raw and json::Value: anything; every other member type (unsigned,
//   narrow or floating point): "schema.unsupported_type".
// A null `target`, or a T that is not a described record: "schema.target".
// A refusal of the platform reader (bad base64, a number that does not fit
// its member): "schema.fields". On failure `*target` is partly filled.
template <class T>
Status DecodeProfileJSON(std::string_view input, T* target);

// ===========================================================================
// Implementation
// ===========================================================================

namespace detail {
// Strict reading of `input` and the exact-field check against `type`.
Status CheckProfile(std::string_view input, const json::TypeInfo& type);
}  // namespace detail

template <class T>
Status DecodeProfileJSON(std::string_view input, T* target) {
  const json::TypeInfo& type = json::TypeOf<T>();
  if (target == nullptr || type.kind != json::TypeKind::kRecord) return Fail(kErrSchemaTarget);
  VEMRA_TRY(detail::CheckProfile(input, type));
  auto tree = json::Parse(input);
  if (!tree || !json::Fill(*tree, input, target, json::ReadOptions{.refuse_unknown = true})) {
    return Fail(kErrSchemaFields);
  }
  return Ok();
}

}  // namespace vemra::training

#endif  // VEMRA_TRAINING_TRAINING_H_
