// Strict decoding of records: the checks of Decode that need no template.
#include "platform/tidewell/format/format.h"

namespace vemra::format::detail {
namespace {

using Kind = json::Value::Kind;
using TK = json::TypeKind;

// The number is still source text here, so 1.0, 1e3 and 2E0 are all caught by their spelling
// although their values are whole, while -5 passes.
bool hasFraction(std::string_view number) {
  return number.find_first_of(".eE") != std::string_view::npos;
}

// Walks the whole tree without looking at any type, so a fraction deep inside a raw member or
// under an undeclared key is refused as well. The first failure ends the walk.
Status integerNumbers(const json::Value& v) {
  switch (v.kind) {
    case Kind::kNumber:
      if (hasFraction(v.text)) return Fail(kErrInvalidFloat);
      return Ok();
    case Kind::kArray:
      for (const json::Value& e : v.items) VEMRA_TRY(integerNumbers(e));
      return Ok();
    case Kind::kObject:
      for (const json::Member& m : v.members) VEMRA_TRY(integerNumbers(m.value));
      return Ok();
    default:
      return Ok();
  }
}

// Walks value and type side by side and stops at the first mismatch in document order. Only the
// kind is judged, not the range: 2147483648 for an int passes here and is left to the later read
// into the record.
Status exactFields(const json::Value& v, const json::TypeInfo& type) {
  // A reference accepts null and is otherwise judged as its target, so 5 for an optional string
  // gives kErrInvalidString.
  if (type.kind == TK::kReference) {
    if (v.kind == Kind::kNull) return Ok();
    return exactFields(v, type.elem());
  }
  switch (type.kind) {
    case TK::kRaw:
    case TK::kAny:
      return Ok();
    case TK::kBool:
      if (v.kind != Kind::kBool) return Fail(kErrInvalidBool);
      return Ok();
    case TK::kSigned:
      if (v.kind != Kind::kNumber) return Fail(kErrInvalidInteger);
      return Ok();
    case TK::kString:
      if (v.kind != Kind::kString) return Fail(kErrInvalidString);
      return Ok();
    case TK::kMap:
      // Maps, lists and byte strings take null without being references; bools, integers, strings
      // and records do not.
      if (v.kind == Kind::kNull) return Ok();
      if (v.kind != Kind::kObject) return Fail(kErrInvalidMap);
      for (const json::Member& m : v.members) VEMRA_TRY(exactFields(m.value, type.elem()));
      return Ok();
    case TK::kList:
      if (v.kind == Kind::kNull) return Ok();
      if (v.kind != Kind::kArray) return Fail(kErrInvalidArray);
      for (const json::Value& e : v.items) VEMRA_TRY(exactFields(e, type.elem()));
      return Ok();
    case TK::kBytes:
      // A byte string is a list of 8-bit numbers, and 8-bit elements have no
      // accepted value: only null and [] pass.
      if (v.kind == Kind::kNull) return Ok();
      if (v.kind != Kind::kArray) return Fail(kErrInvalidArray);
      if (!v.items.empty()) return Fail(kErrInvalidType);
      return Ok();
    case TK::kRecord:
      if (v.kind != Kind::kObject) return Fail(kErrInvalidObject);
      // The loop runs over the input's members, not the declared fields, so a missing field is
      // never reported.
      for (const json::Member& m : v.members) {
        const json::FieldInfo* field = nullptr;
        for (const json::FieldInfo& f : type.fields) {
          // Keys must match byte for byte, so Upload_ID does not find upload_id.
          if (f.key == m.key) {
            field = &f;
            break;
          }
        }
        if (field == nullptr) {
          return Fail(Error(kErrInvalidUnknownField, std::string(kErrInvalidUnknownField.text) + " " + m.key));
        }
        VEMRA_TRY(exactFields(m.value, field->type()));
      }
      return Ok();
    // Unsigned and floating-point fields end up here, so even a plain 1 is refused for them.
    default:
      return Fail(kErrInvalidType);
  }
}

}  // namespace

// The strict reader runs before the float rule, so {"count":1,"count":1.5} is reported as a
// duplicate key and not as a fraction.
Result<json::Value> DecodeTree(std::string_view input) {
  // The canonical form itself is not needed, only the verdict of its
  // reader, which is Canonical's.
  VEMRA_TRY(training::Check(input));
  VEMRA_ASSIGN(json::Value tree, json::Parse(input));
  VEMRA_TRY(integerNumbers(tree));
  return tree;
}

Status ExactFields(const json::Value& tree, const json::TypeInfo& type) { return exactFields(tree, type); }

}  // namespace vemra::format::detail
