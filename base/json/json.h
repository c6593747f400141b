// json: the platform JSON reader and writer of the system, and the one
// description of a record that drives every JSON form of it.
//
// C++ has no reflection, so each record is described once, beside its
// declaration, with VEMRA_JSON_FIELDS. That description drives:
//   - the standard writer (json::Write): fields in declaration order, map keys
//     sorted, byte strings as padded standard base64, <, >, & and U+2028/2029
//     escaped, invalid UTF-8 bytes as \ufffd; compact or two-space indented;
//   - the reader (json::Read, json::ReadLenient): exact key match first, then
//     case-insensitive; undeclared keys ignored (or refused on request); the
//     last of two equal keys wins; json::Raw members keep their exact bytes;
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
//   std::string line = json::Write(sig);                 // {"keyid":"..","sig":".."}
//   Result<Signature> s = json::ReadLenient<Signature>(line);
//
// VEMRA_F(member) uses the member's name as its key; VEMRA_FK(member, "key")
// names the key (for `payloadType`-style or upper-camel keys, or keys that
// are not C++ identifiers). VEMRA_FE(member) is VEMRA_F left out of the
// written form when the value is empty: "", false, zero, an absent
// optional, an empty list or map, an empty Raw; a record is never empty
// (reading is unchanged). VEMRA_JSON_FIELDS must stand in the record's own
// namespace (it defines a function found by argument-dependent lookup).
// A member that is never written is simply not listed.
//
// Member types and their JSON forms:
//   std::string              text
//   bool                     true / false
//   int64_t, int             signed integer
//   int8_t, int16_t          narrow signed integer (refused by strict decoders)
//   uint64_t, unsigned ...   unsigned integer (refused by strict decoders)
//   double                   floating point (shortest round-trip digits;
//                            refused by strict decoders)
//   std::optional<T>         reference: null when absent
//   std::vector<T>           list, written [] when empty
//   std::array<T, N>         list of exactly N (the reader zero-fills or drops)
//   std::optional<std::vector<T>>            list that may be absent (null)
//   std::map<std::string, T>                 map, written {} when empty
//   std::optional<std::map<std::string, T>>  map that may be absent (null)
//   std::map<int64_t, T>     map with integer keys: each key written as its
//                            decimal text, keys sorted as text ("10" before
//                            "9"), as Go writes a map of integer keys; a key
//                            that is not such an integer is refused on reading
//   json::Raw                raw JSON member, kept byte for byte; empty = null
//   json::Value              any JSON value, as a tree
//   json::Bytes              byte string as padded standard base64
//   std::optional<json::Bytes>               byte string that may be absent
//   any described record     object
// Any other member type does not compile.
//
// Read policies. The inputs that a person or another program hands in are
// read one of two ways, and the record says which, beside its description:
//
//   VEMRA_JSON_POLICY(RiskPlan, json::Policy::kStrict)
//   Result<RiskPlan> plan = json::ReadAsDeclared<RiskPlan>(bytes);
//
// kTolerant (the default for a record that declares none): keys matched
// exactly, else without regard to case; undeclared keys ignored. kStrict: the
// same matching, and an undeclared key anywhere in the value is refused
// (kErrUnknownField).
#ifndef VEMRA_BASE_JSON_JSON_H_
#define VEMRA_BASE_JSON_JSON_H_

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base.h"

namespace vemra::json {

// ---------------------------------------------------------------------------
// Errors of the reader and the writer. Texts are fixed: no part of the input
// ever reaches them.
// ---------------------------------------------------------------------------

inline constexpr ErrorCode kErrSyntax{"json: syntax error"};
inline constexpr ErrorCode kErrTooDeep{"json: nesting too deep"};
inline constexpr ErrorCode kErrKind{"json: value of the wrong kind"};
inline constexpr ErrorCode kErrRange{"json: number out of range"};
inline constexpr ErrorCode kErrBase64{"json: invalid base64"};
inline constexpr ErrorCode kErrUnknownField{"json: unknown field"};
inline constexpr ErrorCode kErrUnsupportedValue{"json: unsupported value"};
inline constexpr ErrorCode kErrInvalidRaw{"json: invalid raw value"};
inline constexpr ErrorCode kErrTooMany{"json: too many values"};

// Nesting limit of the platform reader (the strict reader of canonical JSON
// has its own, much lower one).
inline constexpr int kMaxDepth = 1000;

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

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
// object members keep their input order (duplicates included). `begin` and
// `end` are the byte span of the value in the text it was read from.
struct Member;
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // string (unescaped) or number text
  std::vector<Value> items;
  std::vector<Member> members;
  size_t begin = 0, end = 0;
};
struct Member {
  std::string key;
  Value value;
};

struct Style {
  bool indent = false;           // two-space indentation
  bool trailing_newline = false; // one "\n" after the value
};

// Bounds of one Parse beyond the nesting limit, for readers of untrusted
// bodies that must not build an unbounded tree.
struct ParseLimits {
  // Values made, object member names counted; the next one fails the parse
  // with kErrTooMany before it is built.
  size_t max_values = SIZE_MAX;
};

enum class Policy : uint8_t { kTolerant, kStrict };

struct ReadOptions {
  // Refuse object keys that the record does not declare (kErrUnknownField)
  // instead of ignoring them.
  bool refuse_unknown = false;
};

// ---------------------------------------------------------------------------
// Reading and writing without a record
// ---------------------------------------------------------------------------

// Reads one JSON value (RFC 8259 syntax; white space around it allowed).
// Strings are unescaped; an invalid UTF-8 byte or a lone surrogate escape
// becomes U+FFFD. Errors: kErrSyntax (also for trailing data and empty
// input), kErrTooDeep beyond kMaxDepth.
Result<Value> Parse(std::string_view input);
// Parse within `limits`; also kErrTooMany.
Result<Value> Parse(std::string_view input, const ParseLimits& limits);

// Reads the first JSON value of `input` (leading white space skipped) and
// sets `*consumed` to the offset just past it: a stream of values, one after
// the other. Value spans are offsets into `input`. Errors as Parse.
Result<Value> ParseFirst(std::string_view input, size_t* consumed);

// Reads the JSON string literal that starts at text[*pos] (its opening
// quote), appends its unescaped text to `*out` and moves `*pos` just past the
// closing quote. An invalid UTF-8 byte or a lone surrogate escape becomes
// U+FFFD. False (and `*pos` unmoved) for an unterminated literal, a raw
// control character or a bad escape.
bool ReadString(std::string_view text, size_t* pos, std::string* out);

// Writes a value tree with the standard writer: members in their order,
// numbers as their text, strings with the standard escapes.
std::string WriteValue(const Value& value, Style style = {});

// Zeroes every text and key of a value tree, for a tree that held private
// values; its shape stays.
void Wipe(Value& tree);

// Raw JSON text re-printed compactly: white space outside strings removed,
// <, >, & and U+2028/2029 inside strings written as \u003c, \u003e, \u0026,
// \u2028, \u2029; every other byte kept. Fails with kErrSyntax when `raw` is
// not one JSON value.
Result<std::string> Compact(std::string_view raw);

// Compact JSON text (as the writers make it) re-laid with two-space
// indentation; empty arrays and objects stay "[]" and "{}".
std::string Indent(std::string_view compact);

// String escaping. kStandard: the standard writer's rule (\" \\ \b \f \n \r
// \t, other controls as \u00xx, <, >, &, U+2028, U+2029 as \u escapes, each
// invalid UTF-8 byte as \ufffd). kCanonical: canonical JSON's rule (the same
// short escapes and \u00xx for other controls; everything else, <, >, &,
// U+2028/2029 and U+007F included, as its bytes; an invalid UTF-8 byte as
// \ufffd). Appends the quoted string to `out`.
enum class Escape : uint8_t { kStandard, kCanonical };
void AppendString(std::string& out, std::string_view text, Escape mode);

// Appends the shortest decimal text that reads back to exactly `x` (finite):
// plain notation for 1e-6 <= |x| < 1e21, else exponent notation with a sign
// ("1e+21", "1.5e-7"); 0 and -0 as "0". The ECMAScript Number-to-String rule,
// which is also Go's encoding/json rule.
void AppendDouble(std::string& out, double x);

// The number that a JSON number text stands for, correctly rounded. False
// when its magnitude overflows the 64-bit binary range (or `text` is not a
// number); a value that underflows gives a (signed) zero.
bool ParseDouble(std::string_view text, double* out);

// Go's case-insensitive key comparison (ASCII letters, and other characters
// by their simple Unicode case mapping): true when `a` and `b` fold equal.
bool FoldEqual(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------

// A small RFC 8259 tokenizer over text held in memory, for readers that walk
// a value themselves (record flattening, format sniffing, leaf walks).
// Strings are checked for their escapes but not for UTF-8 (callers check
// the whole text first); numbers keep their exact text.
enum class Tok : uint8_t {
  kError,
  kEnd,
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kColon,
  kComma,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

struct Lexer {
  std::string_view in;
  size_t pos = 0;
  size_t start = 0;  // first byte of the last token
  // The next token; a string or number token spans in[start, pos).
  Tok Next();
  std::string_view Text() const { return in.substr(start, pos - start); }
};
// The unescaped text of the string token `quoted` (quotes included), as
// ReadString decodes it (a lone surrogate escape becomes U+FFFD).
bool Unquote(std::string_view quoted, std::string* out);
// Skips the rest of a value whose first token `first` was just read,
// without recursion. Containers nest at most `max_depth` levels counting
// the first one (no limit when negative); deeper is *too_deep and false.
// False on a syntax error.
bool SkipValue(Lexer& lx, Tok first, int max_depth, bool* too_deep);

// ---------------------------------------------------------------------------
// Record descriptions
// ---------------------------------------------------------------------------

// The field description record: key and member pointer.
template <class T, class M>
struct FieldDesc {
  using Record = T;
  using MemberType = M;
  std::string_view key;
  M T::*member;
  bool omit_empty = false;  // not written when the value is empty
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view key, M T::*member, bool omit_empty = false) {
  return {key, member, omit_empty};
}

#define VEMRA_F(member) ::vemra::json::Field(#member, &VemraSelf_::member)
#define VEMRA_FE(member) ::vemra::json::Field(#member, &VemraSelf_::member, true)
#define VEMRA_FK(member, key) ::vemra::json::Field(key, &VemraSelf_::member)
#define VEMRA_JSON_POLICY(Type, policy) \
  [[maybe_unused]] inline constexpr ::vemra::json::Policy VemraJsonPolicy(const Type*) { return policy; }
#define VEMRA_JSON_FIELDS(Type, ...)                                    \
  [[maybe_unused]] inline constexpr auto VemraJsonFields(const Type*) { \
    using VemraSelf_ [[maybe_unused]] = Type;                           \
    return std::make_tuple(__VA_ARGS__);                                \
  }

// The kind of a member type, as the strict decoders judge it.
enum class TypeKind : uint8_t {
  kString,
  kBool,
  kSigned,        // int, int64_t (and the other 32/64-bit signed types)
  kNarrowSigned,  // int8_t, int16_t
  kUnsigned,      // every unsigned integer type
  kFloat,         // float, double
  kReference,     // std::optional<T> of a scalar or a record: `elem` is T
  kList,          // std::vector<T>, std::array<T, N>, optional of a vector
  kMap,           // std::map<std::string, T>, optional of a map
  kBytes,         // json::Bytes, optional of Bytes
  kRaw,           // json::Raw
  kAny,           // json::Value
  kRecord,        // a described record: `fields`
};

struct TypeInfo;
struct FieldInfo {
  std::string_view key;
  const TypeInfo& (*type)();
};
// The description of one member type. `elem` (reference target, list
// element, map value) is a function so that records may nest themselves.
struct TypeInfo {
  TypeKind kind;
  const TypeInfo& (*elem)() = nullptr;
  std::span<const FieldInfo> fields = {};
};

template <class T>
const TypeInfo& TypeOf();

// True when T was described with VEMRA_JSON_FIELDS.
template <class T>
concept Described = requires { VemraJsonFields(static_cast<const T*>(nullptr)); };

// ---------------------------------------------------------------------------
// Reading and writing records (and any member type)
// ---------------------------------------------------------------------------

// The standard JSON form of `record`. A NaN or infinite double, or a Raw
// member that is not valid JSON, is written as null; use TryWrite where such
// a value must be refused.
template <class T>
std::string Write(const T& record, Style style = {});

// As Write, but fails with kErrUnsupportedValue (NaN or infinite double) or
// kErrInvalidRaw (a Raw member that is not one JSON value). No output is
// returned on failure.
template <class T>
Result<std::string> TryWrite(const T& record, Style style = {});

// As TryWrite with the compact style, but appended to `*out`. For secret
// content: when the caller reserved room for the whole form, the text is
// never reallocated, so no stale copy of it is left in freed memory. On
// failure `*out` holds a partial form, which the caller clears.
template <class T>
Status AppendWrite(std::string* out, const T& record);

// Fills `*out` from a value tree read from `source` (the same bytes: Raw
// members take their span from it). Keys match a field's key exactly, else
// case-insensitively (FoldEqual); a later member with the same field
// replaces an earlier one; null leaves a plain value as it was and clears a
// reference, list or map. Errors: kErrKind (a value of the wrong kind),
// kErrRange (a number that does not fit the member, or a fraction for an
// integer), kErrBase64, kErrUnknownField (with refuse_unknown). A byte
// string is read from padded standard base64 text (CR and LF skipped) or,
// as Go reads a byte slice, from an array of 8-bit numbers. On failure
// `*out` is partly filled.
template <class T>
Status Fill(const Value& tree, std::string_view source, T* out, ReadOptions options = {});

// Parse, then Fill a default-constructed T. Errors of both.
template <class T>
Result<T> Read(std::string_view input, ReadOptions options = {});

// The lenient reader of marketplace answers and tolerant inputs: Read with
// undeclared keys ignored.
template <class T>
Result<T> ReadLenient(std::string_view input) {
  return Read<T>(input, ReadOptions{});
}

// The reading options of the policy that T declares (kTolerant when it
// declares none), for Fill over a tree the caller has parsed itself.
template <class T>
constexpr ReadOptions DeclaredOptions();

// Read with the policy that T declares.
template <class T>
Result<T> ReadAsDeclared(std::string_view input);

// ===========================================================================
// Implementation
// ===========================================================================

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
struct IsIntMap : std::false_type {};
template <class T, class C, class A>
struct IsIntMap<std::map<int64_t, T, C, A>> : std::true_type {};

template <class T>
constexpr auto fieldsOf() {
  return VemraJsonFields(static_cast<const T*>(nullptr));
}

template <class T>
struct RecordTable {
  using Tuple = decltype(fieldsOf<T>());
  static constexpr size_t kCount = std::tuple_size_v<Tuple>;
  template <size_t... I>
  static constexpr std::array<FieldInfo, kCount> make(std::index_sequence<I...>) {
    [[maybe_unused]] constexpr Tuple t = fieldsOf<T>();
    return {FieldInfo{std::get<I>(t).key,
                      &TypeOf<typename std::tuple_element_t<I, Tuple>::MemberType>}...};
  }
  static constexpr std::array<FieldInfo, kCount> kInfos = make(std::make_index_sequence<kCount>{});
};

template <class T>
constexpr TypeInfo makeInfo() {
  if constexpr (std::same_as<T, std::string>) {
    return {TypeKind::kString};
  } else if constexpr (std::same_as<T, bool>) {
    return {TypeKind::kBool};
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    return {sizeof(T) >= 4 ? TypeKind::kSigned : TypeKind::kNarrowSigned};
  } else if constexpr (Integer<T>) {
    return {TypeKind::kUnsigned};
  } else if constexpr (std::floating_point<T>) {
    return {TypeKind::kFloat};
  } else if constexpr (std::same_as<T, Bytes>) {
    return {TypeKind::kBytes};
  } else if constexpr (std::same_as<T, Raw>) {
    return {TypeKind::kRaw};
  } else if constexpr (std::same_as<T, Value>) {
    return {TypeKind::kAny};
  } else if constexpr (IsOptional<T>::value) {
    using E = typename T::value_type;
    // An optional list, map or byte string is the nil form of that list, map
    // or byte string, not a reference to one.
    if constexpr (IsVector<E>::value || IsStringMap<E>::value || std::same_as<E, Bytes>) {
      return makeInfo<E>();
    } else {
      return {TypeKind::kReference, &TypeOf<E>};
    }
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    return {TypeKind::kList, &TypeOf<typename T::value_type>};
  } else if constexpr (IsStringMap<T>::value || IsIntMap<T>::value) {
    return {TypeKind::kMap, &TypeOf<typename T::mapped_type>};
  } else if constexpr (Described<T>) {
    return {TypeKind::kRecord, nullptr, std::span<const FieldInfo>(RecordTable<T>::kInfos)};
  } else {
    static_assert(sizeof(T) == 0, "json: member type without a JSON form");
    return {TypeKind::kAny};
  }
}

// --- writer ---------------------------------------------------------------

struct WriteState {
  std::string& out;
  const ErrorCode* error = nullptr;  // the first unwritable value met
};

void writeDouble(WriteState& w, double x);
void writeFloat(WriteState& w, float x);
void writeRaw(WriteState& w, std::string_view raw);
void writeBytes(WriteState& w, std::string_view data);
void writeSigned(WriteState& w, int64_t v);
void writeUnsigned(WriteState& w, uint64_t v);
void writeTree(std::string& out, const Value& v);

template <class T>
void writeAny(WriteState& w, const T& v);

// The values a VEMRA_FE member leaves out.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::same_as<T, std::string> || IsVector<T>::value || IsStringMap<T>::value ||
                IsIntMap<T>::value) {
    return v.empty();
  } else if constexpr (std::same_as<T, Raw>) {
    return v.text.empty();
  } else if constexpr (std::same_as<T, bool> || Integer<T> || std::floating_point<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // a record or a fixed array is never empty
  }
}

template <class T, size_t... I>
void writeRecord(WriteState& w, const T& v, std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fields = fieldsOf<T>();
  w.out.push_back('{');
  bool first = true;
  [[maybe_unused]] auto one = [&](const auto& f) {
    if (f.omit_empty && isEmptyValue(v.*(f.member))) return;
    if (!first) w.out.push_back(',');
    first = false;
    AppendString(w.out, f.key, Escape::kStandard);
    w.out.push_back(':');
    writeAny(w, v.*(f.member));
  };
  (one(std::get<I>(fields)), ...);
  w.out.push_back('}');
}

template <class T>
void writeAny(WriteState& w, const T& v) {
  if constexpr (std::same_as<T, std::string>) {
    AppendString(w.out, v, Escape::kStandard);
  } else if constexpr (std::same_as<T, bool>) {
    w.out += v ? "true" : "false";
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    writeSigned(w, static_cast<int64_t>(v));
  } else if constexpr (Integer<T>) {
    writeUnsigned(w, static_cast<uint64_t>(v));
  } else if constexpr (std::same_as<T, float>) {
    writeFloat(w, v);
  } else if constexpr (std::floating_point<T>) {
    writeDouble(w, static_cast<double>(v));
  } else if constexpr (std::same_as<T, Bytes>) {
    writeBytes(w, v.data);
  } else if constexpr (std::same_as<T, Raw>) {
    writeRaw(w, v.text);
  } else if constexpr (std::same_as<T, Value>) {
    writeTree(w.out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      writeAny(w, *v);
    } else {
      w.out += "null";
    }
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    w.out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.out.push_back(',');
      first = false;
      writeAny(w, e);
    }
    w.out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    w.out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.out.push_back(',');
      first = false;
      AppendString(w.out, k, Escape::kStandard);
      w.out.push_back(':');
      writeAny(w, e);
    }
    w.out.push_back('}');
  } else if constexpr (IsIntMap<T>::value) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> sorted;
    sorted.reserve(v.size());
    for (const auto& [k, e] : v) sorted.emplace_back(std::to_string(k), &e);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : sorted) {
      if (!first) w.out.push_back(',');
      first = false;
      AppendString(w.out, k, Escape::kStandard);
      w.out.push_back(':');
      writeAny(w, *e);
    }
    w.out.push_back('}');
  } else if constexpr (Described<T>) {
    writeRecord(w, v, std::make_index_sequence<RecordTable<T>::kCount>{});
  } else {
    static_assert(sizeof(T) == 0, "json: member type without a JSON form");
  }
}

void finishStyle(std::string& out, Style style);

// --- reader ---------------------------------------------------------------

struct FillState {
  std::string_view source;
  ReadOptions options;
};

Status readSigned(const Value& v, int64_t min, int64_t max, int64_t* out);
Status readUnsigned(const Value& v, uint64_t max, uint64_t* out);
Status readDouble(const Value& v, double* out);
Status readBytes(const Value& v, std::string* out);
Status readRaw(const FillState& s, const Value& v, std::string* out);
// A map key that must be a decimal 64-bit integer (Go's ParseInt base 10):
// kErrKind when it is no such text, kErrRange when it does not fit.
Status readIntKey(std::string_view key, int64_t* out);

template <class T>
constexpr Policy policyOf() {
  if constexpr (requires { VemraJsonPolicy(static_cast<const T*>(nullptr)); }) {
    return VemraJsonPolicy(static_cast<const T*>(nullptr));
  } else {
    return Policy::kTolerant;
  }
}

template <class T>
Status fillAny(const FillState& s, const Value& v, T& out);

// The index of the field that `key` names: exact match first, then the first
// field that folds equal; -1 for none.
template <class T, size_t... I>
int fieldIndex([[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fields = fieldsOf<T>();
  int found = -1;
  ((found < 0 && std::get<I>(fields).key == key ? (found = static_cast<int>(I)) : 0), ...);
  if (found >= 0) return found;
  ((found < 0 && FoldEqual(std::get<I>(fields).key, key) ? (found = static_cast<int>(I)) : 0), ...);
  return found;
}

template <class T, size_t... I>
Status fillField(const FillState& s, const Value& v, T& out, int index, std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fields = fieldsOf<T>();
  Status st;
  ((static_cast<int>(I) == index ? (st = fillAny(s, v, out.*(std::get<I>(fields).member)), 0) : 0), ...);
  return st;
}

template <class T>
Status fillRecord(const FillState& s, const Value& v, T& out) {
  if (v.kind == Value::Kind::kNull) return Ok();
  if (v.kind != Value::Kind::kObject) return Fail(kErrKind);
  constexpr auto seq = std::make_index_sequence<RecordTable<T>::kCount>{};
  for (const Member& m : v.members) {
    int index = fieldIndex<T>(m.key, seq);
    if (index < 0) {
      if (s.options.refuse_unknown) return Fail(kErrUnknownField);
      continue;
    }
    VEMRA_TRY(fillField(s, m.value, out, index, seq));
  }
  return Ok();
}

template <class T>
Status fillAny(const FillState& s, const Value& v, T& out) {
  using K = Value::Kind;
  if constexpr (std::same_as<T, std::string>) {
    if (v.kind == K::kNull) return Ok();
    if (v.kind != K::kString) return Fail(kErrKind);
    out = v.text;
    return Ok();
  } else if constexpr (std::same_as<T, bool>) {
    if (v.kind == K::kNull) return Ok();
    if (v.kind != K::kBool) return Fail(kErrKind);
    out = v.boolean;
    return Ok();
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    if (v.kind == K::kNull) return Ok();
    int64_t x = 0;
    VEMRA_TRY(readSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &x));
    out = static_cast<T>(x);
    return Ok();
  } else if constexpr (Integer<T>) {
    if (v.kind == K::kNull) return Ok();
    uint64_t x = 0;
    VEMRA_TRY(readUnsigned(v, std::numeric_limits<T>::max(), &x));
    out = static_cast<T>(x);
    return Ok();
  } else if constexpr (std::floating_point<T>) {
    if (v.kind == K::kNull) return Ok();
    double x = 0;
    VEMRA_TRY(readDouble(v, &x));
    if (std::isinf(static_cast<T>(x))) return Fail(kErrRange);
    out = static_cast<T>(x);
    return Ok();
  } else if constexpr (std::same_as<T, Bytes>) {
    if (v.kind == K::kNull) {
      out.data.clear();
      return Ok();
    }
    return readBytes(v, &out.data);
  } else if constexpr (std::same_as<T, Raw>) {
    return readRaw(s, v, &out.text);
  } else if constexpr (std::same_as<T, Value>) {
    out = v;
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (v.kind == K::kNull) {
      out.reset();
      return Ok();
    }
    if (!out.has_value()) out.emplace();
    return fillAny(s, v, *out);
  } else if constexpr (IsVector<T>::value) {
    if (v.kind == K::kNull) {
      out.clear();
      return Ok();
    }
    if (v.kind != K::kArray) return Fail(kErrKind);
    out.clear();
    out.resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) VEMRA_TRY(fillAny(s, v.items[i], out[i]));
    return Ok();
  } else if constexpr (IsStdArray<T>::value) {
    if (v.kind == K::kNull) return Ok();
    if (v.kind != K::kArray) return Fail(kErrKind);
    for (size_t i = 0; i < out.size(); ++i) {
      if (i < v.items.size()) {
        VEMRA_TRY(fillAny(s, v.items[i], out[i]));
      } else {
        out[i] = typename T::value_type{};
      }
    }
    return Ok();
  } else if constexpr (IsStringMap<T>::value) {
    if (v.kind == K::kNull) {
      out.clear();
      return Ok();
    }
    if (v.kind != K::kObject) return Fail(kErrKind);
    for (const Member& m : v.members) {
      typename T::mapped_type e{};
      VEMRA_TRY(fillAny(s, m.value, e));
      out.insert_or_assign(m.key, std::move(e));
    }
    return Ok();
  } else if constexpr (IsIntMap<T>::value) {
    if (v.kind == K::kNull) {
      out.clear();
      return Ok();
    }
    if (v.kind != K::kObject) return Fail(kErrKind);
    for (const Member& m : v.members) {
      int64_t key = 0;
      VEMRA_TRY(readIntKey(m.key, &key));
      typename T::mapped_type e{};
      VEMRA_TRY(fillAny(s, m.value, e));
      out.insert_or_assign(key, std::move(e));
    }
    return Ok();
  } else if constexpr (Described<T>) {
    return fillRecord(s, v, out);
  } else {
    static_assert(sizeof(T) == 0, "json: member type without a JSON form");
    return Ok();
  }
}

}  // namespace detail

template <class T>
const TypeInfo& TypeOf() {
  static constexpr TypeInfo kInfo = detail::makeInfo<T>();
  return kInfo;
}

template <class T>
Result<std::string> TryWrite(const T& record, Style style) {
  std::string out;
  detail::WriteState w{out};
  detail::writeAny(w, record);
  if (w.error != nullptr) return Fail(*w.error);
  detail::finishStyle(out, style);
  return out;
}

template <class T>
Status AppendWrite(std::string* out, const T& record) {
  detail::WriteState w{*out};
  detail::writeAny(w, record);
  if (w.error != nullptr) return Fail(*w.error);
  return Ok();
}

template <class T>
std::string Write(const T& record, Style style) {
  std::string out;
  detail::WriteState w{out};
  detail::writeAny(w, record);
  detail::finishStyle(out, style);
  return out;
}

template <class T>
Status Fill(const Value& tree, std::string_view source, T* out, ReadOptions options) {
  detail::FillState s{source, options};
  return detail::fillAny(s, tree, *out);
}

template <class T>
Result<T> Read(std::string_view input, ReadOptions options) {
  VEMRA_ASSIGN(Value tree, Parse(input));
  T out{};
  VEMRA_TRY(Fill(tree, input, &out, options));
  return out;
}

template <class T>
constexpr ReadOptions DeclaredOptions() {
  return ReadOptions{.refuse_unknown = detail::policyOf<T>() == Policy::kStrict};
}

template <class T>
Result<T> ReadAsDeclared(std::string_view input) {
  return Read<T>(input, DeclaredOptions<T>());
}

}  // namespace vemra::json

#endif  // VEMRA_BASE_JSON_JSON_H_
