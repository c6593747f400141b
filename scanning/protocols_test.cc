/*
 * Runs request bodies through json::Parse and detail::protocolText and compares the strings picked
 * for each protocol. The helper `marked` turns the set of nodes into a list of texts in document
 * order, or nullopt when the request is refused. One table lists accepted bodies with the exact
 * texts expected, so a string marked by mistake fails as surely as one missed. The other lists
 * bodies that must be refused, most of them one step away from an accepted shape.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scanning/internal.h"
#include "scanning/scanning.h"

namespace vemra::scanning {
namespace {

constexpr std::string_view kChat = "openai.chat.v1";
constexpr std::string_view kAnthropic = "anthropic.messages.2023-06-01";
constexpr std::string_view kResponses = "openai.responses.v1";

// The texts of the marked strings in document order, or nullopt for a refusal.
std::optional<std::vector<std::string>> marked(std::string_view protocol, std::string_view body) {
  auto root = json::Parse(body);
  // A body that does not parse also gives nullopt, which the Refused test would take for a
  // refusal. This check makes a typing slip in a table fail instead of passing unseen.
  EXPECT_TRUE(root.has_value()) << body;
  if (!root) return std::nullopt;
  auto set = detail::protocolText(*root, protocol);
  if (!set) {
    // Every refusal has to carry kErrBlocked, whichever check caused it.
    EXPECT_TRUE(set.error().Is(kErrBlocked));
    return std::nullopt;
  }
  // The set holds node pointers, whose order says nothing about their place in the body. Sorting
  // by `begin` gives the order in which the tables list their texts.
  std::vector<const json::Value*> nodes(set->begin(), set->end());
  std::sort(nodes.begin(), nodes.end(), [](auto* a, auto* b) { return a->begin < b->begin; });
  std::vector<std::string> out;
  for (const json::Value* n : nodes) {
    EXPECT_EQ(n->kind, json::Value::Kind::kString);
    // The text is copied because the nodes belong to `root`, which is gone once this function
    // returns.
    out.push_back(n->text);
  }
  return out;
}

// An empty `texts` means accepted with nothing marked, which is not the same as refused.
struct Accepted {
  std::string_view protocol;
  std::string_view body;
  std::vector<std::string> texts;
  const char* why;
};

TEST(ProtocolText, Accepted) {
  // In the long Anthropic case "be brief" comes from the root and "t" from a text part; the
  // tool_use input is passed over, and "result" is reached through the nested textContent call,
  // which gives three texts. In the long Responses case the function call's arguments are likewise
  // left out, while its output is marked. The case with "role":7 shows that a role has to be there
  // but may be of any kind.
  const Accepted cases[] = {
      {kChat, R"({"messages":[{"role":"user","content":"hi"}]})", {"hi"}, "one user message"},
      {kChat, R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c"}]}]})",
       {}, "tool-call message with null content"},
      {kChat, R"({"messages":[{"role":"assistant","tool_calls":[]}]})", {}, "tool-call message without content"},
      {kChat, R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       {"a", "b"}, "text parts"},
      {kChat, R"({"messages":[{"role":"user","content":null}]})", {}, "null content without tools"},
      {kChat, R"({"messages":[{"role":7,"content":"x"}]})", {"x"}, "role of any kind"},
      {kChat, R"({"messages":[]})", {}, "no messages"},
      {kChat, R"({"messages":[{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"output_text","text":"b"}]}]})",
       {"a", "b"}, "input and output text parts"},
      {kAnthropic,
       R"({"system":"be brief","messages":[{"role":"user","content":[{"type":"text","text":"t"},)"
       R"({"type":"tool_use","id":"u1","name":"lookup","input":{"q":"not marked"}},)"
       R"({"type":"tool_result","tool_use_id":"u1","content":"result"}]}]})",
       {"be brief", "t", "result"}, "system, text, tool use (unmarked) and tool result"},
      {kAnthropic, R"({"messages":[{"role":"user","content":"hello"}]})", {"hello"}, "string content"},
      {kAnthropic, R"({"system":[{"type":"text","text":"s"}],"messages":[]})", {"s"}, "system as parts"},
      {kAnthropic,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"r"}]}]}]})",
       {"r"}, "tool result with text parts"},
      {kResponses, R"({"instructions":"be kind","input":"question"})", {"be kind", "question"},
       "string input and instructions"},
      {kResponses,
       R"({"input":[{"role":"user","content":"a"},{"type":"message","role":"user","content":[{"type":"input_text","text":"b"}]},)"
       R"({"type":"function_call","call_id":"c1","arguments":"{\"x\":1}"},{"type":"function_call_output","call_id":"c1","output":"out"}]})",
       {"a", "b", "out"}, "message items, function call (unmarked) and its output"},
      {kResponses, R"({"input":[{"type":"","role":"user","content":null}]})", {}, "empty type is a message"},
  };
  for (const Accepted& c : cases) {
    auto got = marked(c.protocol, c.body);
    // Stops the test here, since the next line reads the optional's value.
    ASSERT_TRUE(got.has_value()) << c.why;
    EXPECT_EQ(*got, c.texts) << c.why;
  }
}

struct Refused {
  std::string_view protocol;
  std::string_view body;
  const char* why;
};

TEST(ProtocolText, Refused) {
  // Some entries pair with an accepted one and differ in the protocol: null content passes in a
  // chat message but not in an Anthropic one, and a tool_use part the other way round. The
  // tool_use inside a tool_result is refused although the same part directly in a message would
  // pass. The entries with "attachments", "audio", "file_ids", "previous_response_id" and
  // "conversation" have bodies that are otherwise accepted, so they reach the root member check at
  // the end of protocolText.
  const Refused cases[] = {
      {kChat, R"([])", "root is not an object"},
      {kChat, R"({"messages":{}})", "messages not an array"},
      {kChat, R"({})", "no messages"},
      {kChat, R"({"system":"s","messages":[]})", "root system member"},
      {kChat, R"({"messages":[{"content":"x"}]})", "message without role"},
      {kChat, R"({"messages":["x"]})", "message not an object"},
      {kChat, R"({"messages":[{"role":"user"}]})", "neither content nor tool_calls"},
      {kChat, R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]}]})",
       "image part"},
      {kChat, R"({"messages":[{"role":"user","content":[{"text":"x"}]}]})", "part without type"},
      {kChat, R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})", "text part not a string"},
      {kChat, R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"i","name":"n","input":{}}]}]})",
       "tool use without tools"},
      {kChat, R"({"messages":[{"role":"user","content":{"text":"x"}}]})", "content an object"},
      {kChat, R"({"messages":[{"role":"user","content":12}]})", "content a number"},
      {kChat, R"({"messages":[{"role":"user","content":"x"}],"attachments":[]})", "attachments"},
      {kChat, R"({"messages":[{"role":"user","content":"x"}],"audio":null})", "audio, even null"},
      {kAnthropic, R"({"messages":[{"role":"user","content":null}]})", "null content with tools"},
      {kAnthropic, R"({"messages":[{"role":"user"}]})", "missing content"},
      {kAnthropic, R"({"system":null,"messages":[]})", "null system"},
      {kAnthropic, R"({"system":5,"messages":[]})", "system a number"},
      {kAnthropic, R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"i","name":"n","input":"x"}]}]})",
       "tool use input not an object"},
      {kAnthropic, R"({"messages":[{"role":"user","content":[{"type":"tool_use","name":"n","input":{}}]}]})",
       "tool use without id"},
      {kAnthropic,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":[{"type":"tool_use","id":"i","name":"n","input":{}}]}]}]})",
       "tool use inside a tool result"},
      {kAnthropic, R"({"messages":[{"role":"user","content":[{"type":"tool_result"}]}]})", "tool result without content"},
      {kAnthropic, R"({"messages":[{"role":"user","content":[{"type":"image","source":{}}]}]})", "image part"},
      {kAnthropic, R"({"messages":[],"file_ids":[]})", "file ids"},
      {kResponses, R"({"instructions":5,"input":"q"})", "instructions a number"},
      {kResponses, R"({"instructions":"i"})", "no input"},
      {kResponses, R"({"input":null})", "null input"},
      {kResponses, R"({"input":{"role":"user"}})", "input an object"},
      {kResponses, R"({"input":[{"type":"reasoning","summary":[]}]})", "reasoning item"},
      {kResponses, R"({"input":[{"type":"function_call","call_id":"c"}]})", "function call without arguments"},
      {kResponses, R"({"input":[{"type":"function_call_output","output":{"x":1}}]})", "output not a string"},
      {kResponses, R"({"input":[{"content":"x"}]})", "message item without role"},
      {kResponses, R"({"input":["x"]})", "item not an object"},
      {kResponses, R"({"input":"q","previous_response_id":"r"})", "previous response"},
      {kResponses, R"({"input":"q","conversation":"c"})", "conversation"},
      {"OpenAI.chat.v1", R"({"messages":[{"role":"user","content":"x"}]})", "protocol name in another case"},
      {"", R"({"messages":[{"role":"user","content":"x"}]})", "no protocol"},
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run names each body that was wrongly
  // accepted.
  for (const Refused& c : cases) EXPECT_FALSE(marked(c.protocol, c.body).has_value()) << c.why;
}

}  // namespace
}  // namespace vemra::scanning
