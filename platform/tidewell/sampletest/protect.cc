// Column rules and the scan of one text through the detection engine.
#include "platform/tidewell/sanitize/sanitize.h"
#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {

// Builds "[kind_digits]". The kind is also passed into the digits, so one value under two kinds
// does not share its digits.
std::string pseudonym(const HmacSha256Key& key, std::string_view kind, std::string_view value) {
  std::string out = "[";
  out += kind;
  out += '_';
  out += sanitize::PseudonymDigits(key, kind, value);
  out += ']';
  return out;
}

// Wraps the text as the single user message of a chat request, the shape protect looks for when it
// reads the body back. The text hi becomes {"messages":[{"content":"hi","role":"user"}]}.
std::string chatBody(std::string_view text) {
  // Keys in byte order.
  std::string body = "{\"messages\":[{\"content\":";
  json::AppendString(body, text, json::Escape::kStandard);
  body += ",\"role\":\"user\"}]}";
  return body;
}

// Sends one text through the engine and returns what came back with its findings. Blank text skips
// the engine and is returned as it is.
Result<Scanned> protect(const Context& ctx, const scanning::Engine& engine, const scanning::Session& session,
                        std::string_view text) {
  if (TrimSpace(text).empty()) return Scanned{std::string(text), {}, false};
  auto [result, status] = engine.Egress(ctx, "openai.chat.v1", chatBody(text), session);
  if (!status) {
    // A block is a verdict on this text, so it becomes a result the caller can count; other errors
    // end the call.
    if (status.error().Is(scanning::kErrBlocked)) return Scanned{"", {}, true};
    return Fail(std::move(status).error());
  }
  auto tree = json::Parse(result.Body);
  // Points into tree, which must stay alive until the text is copied out below.
  const json::Value* content = nullptr;
  if (tree && tree->kind == json::Value::Kind::kObject) {
    for (const json::Member& m : tree->members) {
      if (m.key != "messages" || m.value.kind != json::Value::Kind::kArray || m.value.items.size() != 1) continue;
      const json::Value& item = m.value.items[0];
      if (item.kind != json::Value::Kind::kObject) continue;
      for (const json::Member& c : item.members) {
        if (c.key == "content" && c.value.kind == json::Value::Kind::kString) content = &c.value;
      }
    }
  }
  // A body that cannot be parsed or lacks the expected message counts as blocked, so unscanned
  // text is never handed back in its place.
  if (content == nullptr) return Scanned{"", {}, true};
  Scanned out{content->text, {}, false};
  for (const scanning::Finding& f : result.Findings) {
    // One entry per occurrence: a finding of type email with count 2 adds "email" twice.
    for (int64_t i = 0; i < f.count; ++i) out.kinds.push_back(f.type);
  }
  return out;
}

// Findings count even when the text came back identical.
bool changed(const Scanned& scanned, std::string_view text) {
  return scanned.blocked || !scanned.kinds.empty() || scanned.text != text;
}

// Takes each value through the name check, the column policy, the contract and the scan; the first
// step that settles it ends its turn. If a scan fails, the error is returned and counts already
// added remain.
Result<std::map<std::string, std::string>> protectValues(const Context& ctx, const Protection& p,
                                                          const std::map<std::string, std::string>& values,
                                                          ProtectCounts& counts) {
  std::map<std::string, std::string> out;
  auto removed = [&](std::string key) { ++counts.values_removed_by_kind[std::move(key)]; };
  auto redacted = [&](std::string key) { ++counts.redactions_by_kind[std::move(key)]; };
  for (const auto& [name, value] : values) {  // byte-wise name order
    const std::string safe = p.sanitizeName ? p.sanitizeName(name) : sanitize::SanitizeName(name);
    // A name the sanitiser would alter drops the column; it is not kept under the new name.
    if (safe != name) {
      removed("column:unsafe_name");
      continue;
    }
    const ColumnAction act = columnPolicy(name, p.classify);
    if (act.action == "remove") {
      removed("column:" + act.kind);
      continue;
    }
    if (act.action == "generalize") {
      if (auto g = sanitize::GeneralizeHealth(name, value)) {
        out[name] = std::move(*g);
        redacted("field:" + act.kind);
      } else {
        removed("column:" + act.kind);
      }
      continue;
    }
    if (act.action == "pseudonym") {
      // A blank value is left out without touching either counter.
      if (TrimSpace(value).empty()) continue;
      out[name] = pseudonym(p.key, act.kind, value);
      redacted("field:" + act.kind);
      continue;
    }
    const std::optional<std::string_view> contract = contractOf(name);
    if (!contract) {
      removed("column:uncontracted");
      continue;
    }
    std::optional<std::string> normal = contractValue(*contract, value);
    if (!normal) {
      removed("value:out_of_contract");
      continue;
    }
    // Works on the normalised value, so "  r-17 " and "r-17" get the same pseudonym. It also ends
    // here, before the scan.
    if (*contract == "record_id") {
      out[name] = pseudonym(p.key, "record", *normal);
      redacted("field:record");
      continue;
    }
    VEMRA_ASSIGN(Scanned scanned, protect(ctx, p.engine, p.session, *normal));
    // The value goes entirely on any finding or change; the engine's redacted text is not used.
    if (changed(scanned, *normal)) {
      removed("value:scanner_finding");
      continue;
    }
    out[name] = std::move(*normal);
  }
  return out;
}

}  // namespace vemra::sampletest::detail
