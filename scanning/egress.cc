// The transform of language-model request bodies: scan every value of the
// body, refuse what may not leave, and splice placeholders into the
// free-text fields, copying every other byte as it was.
#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "scanning/internal.h"
#include "scanning/regex.h"

namespace vemra::scanning {
namespace detail {
namespace {

constexpr std::string_view kRemoved = "[removed]";

using VKind = json::Value::Kind;

// One scanned value in document order: a member name (node null) or a
// string, number, boolean or null.
struct Leaf {
  const json::Value* node = nullptr;
  std::string_view text;
};

struct Edit {
  const json::Value* node = nullptr;
  std::vector<Hit> spans;  // offsets into the node's text
};

const re2::RE2& credentialName() {
  static const auto re = compile("(?i)^(?:" + credentialKeyAlternation() + "|token)$");
  return *re;
}

// The leaves of the tree in document order. False for a value nested
// deeper than kMaxNesting or an object with a repeated member name.
bool collectLeaves(const json::Value& v, int depth, std::vector<Leaf>& leaves) {
  if (depth > kMaxNesting) return false;
  if (v.kind == VKind::kObject) {
    std::unordered_set<std::string_view> names;
    names.reserve(v.members.size());
    for (const json::Member& m : v.members) {
      if (!names.insert(m.key).second) return false;
      // A member name sits at the depth of its value, which is checked next.
      leaves.push_back({nullptr, m.key});
      if (!collectLeaves(m.value, depth + 1, leaves)) return false;
    }
  } else if (v.kind == VKind::kArray) {
    for (const json::Value& item : v.items) {
      if (!collectLeaves(item, depth + 1, leaves)) return false;
    }
  } else {
    leaves.push_back({&v, nodeText(v)});
  }
  return true;
}

// Decoded texts of the tree are copies of private values.
void wipeTree(json::Value& v) {
  Cleanse(v.text.data(), v.text.size());
  for (json::Member& m : v.members) {
    Cleanse(m.key.data(), m.key.size());
    wipeTree(m.value);
  }
  for (json::Value& item : v.items) wipeTree(item);
}

bool printable(char32_t r) {
  if (r == ' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void appendU(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 15]);
}

}  // namespace

std::string_view nodeText(const json::Value& v) {
  switch (v.kind) {
    case VKind::kString:
    case VKind::kNumber:
      return v.text;
    case VKind::kBool:
      return v.boolean ? "true" : "false";
    case VKind::kNull:
      return "null";
    default:
      return {};
  }
}

void markCredentialValues(const json::Value& node, std::string_view member, bool inherited, Marked& set) {
  bool under = inherited || (!member.empty() && RE2::FullMatch(member, credentialName()));
  if (node.kind == VKind::kObject) {
    for (const json::Member& m : node.members) markCredentialValues(m.value, m.key, under, set);
  } else if (node.kind == VKind::kArray) {
    for (const json::Value& item : node.items) markCredentialValues(item, {}, under, set);
  } else if (under) {
    set.insert(&node);
  }
}

std::string replace(std::string_view text, const std::vector<Hit>& hits,
                    const std::function<std::string(size_t, size_t, Kind)>& f) {
  std::string out;
  size_t prev = 0;
  for (const Hit& h : mergeSpans(hits)) {
    out.append(text.substr(prev, h.start - prev));
    out += f(h.start, h.end, h.kind);
    prev = h.end;
  }
  out.append(text.substr(prev));
  return out;
}

std::vector<Finding> summarize(const std::vector<Hit>& hits) {
  std::array<int64_t, kKinds.size()> counts{};
  for (const Hit& h : hits) ++counts[h.kind];
  std::vector<Finding> out;
  for (size_t k = 0; k < kKinds.size(); ++k) {
    if (counts[k] > 0) out.push_back({std::string(kKinds[k]), counts[k]});
  }
  return out;
}

void appendEditedString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') {
      out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
      ++i;
      continue;
    }
    if (c >= 0x20 && c < 0x7f) {
      // Printable ASCII is all letters, digits, punctuation, symbols and the space.
      ++i;
      out.push_back(c);
      continue;
    }
    size_t start = i;
    char32_t r = DecodeRune(text, i);
    if (printable(r) && !(r == 0xFFFD && i - start == 1)) {
      out.append(text.substr(start, i - start));
    } else if (r > 0xFFFF) {
      // Outside the basic plane: a surrogate pair, as JSON escapes it.
      uint32_t v = static_cast<uint32_t>(r) - 0x10000;
      appendU(out, 0xD800 + (v >> 10));
      appendU(out, 0xDC00 + (v & 0x3FF));
    } else {
      appendU(out, static_cast<uint32_t>(r));
    }
  }
  out.push_back('"');
}

namespace {

std::pair<EgressResult, Status> transformUnguarded(const EngineState& engine, const Context& ctx,
                                                   std::string_view protocol, std::string_view body,
                                                   const Session& session, const Picker& picker,
                                                   EgressResult& result) {
  auto refuse = [&]() -> std::pair<EgressResult, Status> { return {std::move(result), Fail(kErrBlocked)}; };
  const size_t maxBytes = static_cast<size_t>(engine.policy.MaxBytes);
  if (body.size() > maxBytes) return refuse();
  // One parse serves both the validity check and the tree: its value limit
  // bounds the tree before it is built; depth and repeated names are
  // checked on the tree.
  Result<json::Value> parsed = json::Parse(body, json::ParseLimits{.max_values = kMaxNodes});
  if (!parsed || !active(session)) return refuse();
  json::Value& root = *parsed;
  Cleanup wipeRoot([&] { wipeTree(root); });

  Context callCtx = ctx.WithTimeout(engine.policy.Timeout);
  std::vector<Leaf> leaves;
  if (!collectLeaves(root, 0, leaves)) return refuse();
  Result<Marked> redactable = picker(root, protocol);
  if (!redactable) return refuse();
  Marked credentials;
  markCredentialValues(root, {}, false, credentials);

  std::vector<Hit> all;  // every hit of the leaves, in order
  std::vector<Edit> edits;
  // The free-text fields end to end, kept hits as kRemoved, and where each
  // field ends in it.
  std::string joined;
  std::vector<size_t> boundaries;
  Cleanup wipeJoined([&] { Cleanse(joined.data(), joined.size()); });
  bool warned = false;
  for (const Leaf& leaf : leaves) {
    Result<std::vector<Hit>> found = detect(engine, callCtx, leaf.text);
    if (!found) return refuse();
    std::vector<Hit>& hits = *found;
    if (leaf.node != nullptr && leaf.node->kind != VKind::kNull && !leaf.text.empty() &&
        credentials.contains(leaf.node)) {
      hits.push_back({0, leaf.text.size(), kCredential});
    }
    all.insert(all.end(), hits.begin(), hits.end());
    bool editable = leaf.node != nullptr && redactable->contains(leaf.node);
    std::vector<Hit> kept;
    for (const Hit& h : hits) {
      const std::string& action = engine.actions[h.kind];
      if (action == kActionWarn) {
        warned = true;
      } else if (action == kActionBlock) {
        result.Findings = summarize(all);
        return refuse();
      } else if (action == kActionRedact) {
        if (!editable) {
          result.Findings = summarize(all);
          return refuse();
        }
        kept.push_back(h);
      }
    }
    if (editable) {
      std::string masked = replace(leaf.text, kept, [](size_t, size_t, Kind) { return std::string(kRemoved); });
      joined += masked;
      Cleanse(masked.data(), masked.size());
      boundaries.push_back(joined.size());
    }
    if (!kept.empty()) edits.push_back({leaf.node, std::move(kept)});
  }

  // A value split over two fields is whole only in the joined text.
  Result<std::vector<Hit>> across = detect(engine, callCtx, joined);
  if (!across) return refuse();
  for (const Hit& h : *across) {
    const std::string& action = engine.actions[h.kind];
    if (action == kActionAllow || action == kActionWarn) continue;
    auto b = std::upper_bound(boundaries.begin(), boundaries.end(), h.start);
    if (b != boundaries.end() && *b < h.end) return refuse();
  }
  if (callCtx.Done()) return refuse();

  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.node->begin < b.node->begin; });
  std::string out;
  out.reserve(body.size());
  size_t prev = 0;
  bool unissued = false;
  for (const Edit& e : edits) {
    out.append(body.substr(prev, e.node->begin - prev));
    std::string_view text = e.node->text;
    std::string edited = replace(text, e.spans, [&](size_t s, size_t end, Kind) {
      std::string p = placeholder(session, text.substr(s, end - s));
      unissued = unissued || p.empty();
      return p;
    });
    appendEditedString(out, edited);
    Cleanse(edited.data(), edited.size());
    prev = e.node->end;
  }
  out.append(body.substr(prev));
  if (unissued || !active(session) || callCtx.Done() || out.size() > maxBytes) {
    Cleanse(out.data(), out.size());
    return refuse();
  }

  result.Findings = summarize(all);
  result.Done = true;
  result.Action = warned ? std::string(kActionWarn) : !edits.empty() ? std::string(kActionRedact) : std::string(kActionAllow);
  result.Body = std::move(out);
  return {std::move(result), Ok()};
}

}  // namespace

std::pair<EgressResult, Status> transformProtocol(const EngineState& engine, const Context& ctx,
                                                  std::string_view protocol, std::string_view body,
                                                  const Session& session, const Picker& picker) {
  scanning::Versions v = versionsOf(engine);
  EgressResult result;
  result.Action = "blocked";
  result.PolicyVersion = std::move(v.policy);
  result.DetectorVersion = std::move(v.detector);
  result.TransformVersion = std::move(v.transform);
  EgressResult preset = result;
  // A fault anywhere (an allocation, a picker's) refuses the request.
  try {
    return transformUnguarded(engine, ctx, protocol, body, session, picker, result);
  } catch (...) {
    preset.Findings.clear();
    return {std::move(preset), Fail(kErrBlocked)};
  }
}

namespace {

// The marked strings of a body, in document order; nullopt when the body
// does not parse or the protocol refuses it.
std::optional<std::vector<const json::Value*>> markedInOrder(const json::Value& root, std::string_view protocol) {
  Result<Marked> marked = protocolText(root, protocol);
  if (!marked) return std::nullopt;
  std::vector<const json::Value*> out(marked->begin(), marked->end());
  std::sort(out.begin(), out.end(), [](const json::Value* a, const json::Value* b) { return a->begin < b->begin; });
  return out;
}

}  // namespace

bool sameOutsideMarkedForTesting(std::string_view protocol, std::string_view in, std::string_view out) {
  Result<json::Value> a = json::Parse(in);
  Result<json::Value> b = json::Parse(out);
  if (!a || !b) return false;
  auto ma = markedInOrder(*a, protocol);
  auto mb = markedInOrder(*b, protocol);
  if (!ma || !mb || ma->size() != mb->size()) return false;
  size_t pa = 0;
  size_t pb = 0;
  for (size_t i = 0; i < ma->size(); ++i) {
    const json::Value& x = *(*ma)[i];
    const json::Value& y = *(*mb)[i];
    if (in.substr(pa, x.begin - pa) != out.substr(pb, y.begin - pb)) return false;
    pa = x.end;
    pb = y.end;
  }
  return in.substr(pa) == out.substr(pb);
}

}  // namespace detail

std::pair<EgressResult, Status> Engine::Egress(const Context& ctx, std::string_view protocol,
                                               std::string_view body, const Session& session) const {
  return detail::transformProtocol(*state_, ctx, protocol, body, session, detail::protocolText);
}

}  // namespace vemra::scanning
