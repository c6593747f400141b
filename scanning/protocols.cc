// The free-text fields of the request protocols Egress understands. A body
// whose shape is not fully understood is refused: what is not picked here
// is still scanned, and a value to redact there refuses the request.
#include <array>
#include <string_view>

#include "scanning/internal.h"

namespace vemra::scanning::detail {
namespace {

using VKind = json::Value::Kind;

// Compared whole and case by case in protocolText; a name equal to none of the three is refused.
constexpr std::string_view kOpenAIChat = "openai.chat.v1";
constexpr std::string_view kAnthropicMessages = "anthropic.messages.2023-06-01";
constexpr std::string_view kOpenAIResponses = "openai.responses.v1";

// State or files kept by the provider, which the transform cannot see.
constexpr std::array<std::string_view, 5> kRefusedRootMembers = {
    "previous_response_id", "conversation", "attachments", "file_ids", "audio",
};

// The value of member `name` of an object; null for a missing node, a node
// that is no object, or no such member.
const json::Value* field(const json::Value* node, std::string_view name) {
  // Taking null lets lookups nest: an array item that is no object simply has no "type" or "role",
  // and the caller's own check for the missing member refuses it.
  if (node == nullptr || node->kind != VKind::kObject) return nullptr;
  for (const json::Member& m : node->members) {
    if (m.key == name) return &m.value;
  }
  return nullptr;
}

// A missing node and an empty string read the same, which is why openAIResponses treats an absent
// "type" and a "type" of "" alike.
std::string_view text(const json::Value* node) { return node == nullptr ? std::string_view() : nodeText(*node); }

bool isKind(const json::Value* node, VKind kind) { return node != nullptr && node->kind == kind; }

// Marks message texts as it goes, so `set` may be partly filled when it returns false;
// protocolText then drops the whole set. The same holds for the other two protocol functions.
bool openAIChat(const json::Value& root, Marked& set) {
  const json::Value* messages = field(&root, "messages");
  // A root "system" is refused by its presence, even when its value is null.
  if (!isKind(messages, VKind::kArray) || field(&root, "system") != nullptr) return false;
  for (const json::Value& m : messages->items) {
    if (field(&m, "role") == nullptr) return false;
    const json::Value* content = field(&m, "content");
    // Null here means the member is absent. A JSON null is a node of its own and goes on to
    // textContent, which accepts it when `tools` is false, with or without "tool_calls".
    if (content == nullptr) {
      // A tool-call message: nothing to pick.
      if (field(&m, "tool_calls") == nullptr) return false;
      continue;
    }
    if (!textContent(content, set, false)) return false;
  }
  return true;
}

bool anthropicMessages(const json::Value& root, Marked& set) {
  const json::Value* messages = field(&root, "messages");
  if (!isKind(messages, VKind::kArray)) return false;
  // "system" may be absent, but a present null is refused, since textContent takes no null when
  // `tools` is true.
  if (const json::Value* system = field(&root, "system"); system != nullptr && !textContent(system, set, true)) {
    return false;
  }
  for (const json::Value& m : messages->items) {
    if (field(&m, "role") == nullptr || !textContent(field(&m, "content"), set, true)) return false;
  }
  return true;
}

bool openAIResponses(const json::Value& root, Marked& set) {
  if (const json::Value* instructions = field(&root, "instructions"); instructions != nullptr) {
    if (instructions->kind != VKind::kString) return false;
    set.insert(instructions);
  }
  const json::Value* input = field(&root, "input");
  // A plain string is the whole input, so there are no items to walk.
  if (isKind(input, VKind::kString)) {
    set.insert(input);
    return true;
  }
  if (!isKind(input, VKind::kArray)) return false;
  for (const json::Value& item : input->items) {
    std::string_view type = text(field(&item, "type"));
    if (type.empty() || type == "message") {
      if (field(&item, "role") == nullptr || !textContent(field(&item, "content"), set, false)) return false;
    } else if (type == "function_call") {
      // The arguments must be present but stay unmarked, as with a tool_use input.
      if (field(&item, "call_id") == nullptr || field(&item, "arguments") == nullptr) return false;
    } else if (type == "function_call_output") {
      const json::Value* output = field(&item, "output");
      if (!isKind(output, VKind::kString)) return false;
      set.insert(output);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Marks the text of a content value: a string whole, or the text parts of an array. `tools` allows
// tool_use and tool_result parts and at the same time forbids null content. One unknown part
// refuses everything, even after earlier parts were marked.
bool textContent(const json::Value* value, Marked& set, bool tools) {
  if (value == nullptr) return false;
  switch (value->kind) {
    case VKind::kString:
      set.insert(value);
      return true;
    case VKind::kNull:
      return !tools;
    case VKind::kArray:
      break;
    default:
      return false;
  }
  for (const json::Value& part : value->items) {
    std::string_view type = text(field(&part, "type"));
    if (type == "text" || type == "input_text" || type == "output_text") {
      const json::Value* t = field(&part, "text");
      if (!isKind(t, VKind::kString)) return false;
      set.insert(t);
    } else if (type == "tool_use") {
      // The tool's input is the model's own structured data: scanned, never edited.
      if (!tools || !isKind(field(&part, "input"), VKind::kObject) || field(&part, "id") == nullptr ||
          field(&part, "name") == nullptr) {
        return false;
      }
    } else if (type == "tool_result") {
      // The nested call passes false, so a result cannot hold further tool parts and the recursion
      // ends one level down. It also means a result's content may be null.
      if (!tools || !textContent(field(&part, "content"), set, false)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The set holds pointers into `root`, so `root` must outlive the result and stay in place.
Result<Marked> protocolText(const json::Value& root, std::string_view protocol) {
  if (root.kind != VKind::kObject) return Fail(kErrBlocked);
  Marked set;
  bool accepted = false;
  if (protocol == kOpenAIChat) {
    accepted = openAIChat(root, set);
  } else if (protocol == kAnthropicMessages) {
    accepted = anthropicMessages(root, set);
  } else if (protocol == kOpenAIResponses) {
    accepted = openAIResponses(root, set);
  }
  if (!accepted) return Fail(kErrBlocked);
  // Presence is enough to refuse, whatever the value: "audio":null is refused as well. The check
  // covers root members under all three protocols.
  for (std::string_view name : kRefusedRootMembers) {
    if (field(&root, name) != nullptr) return Fail(kErrBlocked);
  }
  return set;
}

}  // namespace vemra::scanning::detail
