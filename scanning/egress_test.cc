/*
 * Runs Engine::Egress on whole JSON bodies and checks what it passes, rewrites or refuses. The
 * egress() helper makes the call, checks what must hold for any success or any refusal, and hands
 * back an Outcome, so a test adds only the checks of its own case. chat() and findings() build
 * input bodies and expected counts. A session remembers the placeholders it has issued, so a test
 * that predicts a placeholder must ask the same session that the call uses.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scanning/internal.h"
#include "scanning/scanning.h"

namespace vemra::scanning {

// GoogleTest finds this through argument-dependent lookup, so it has to stay outside the unnamed
// namespace below. Without it a failed comparison of findings prints raw bytes.
void PrintTo(const Finding& f, std::ostream* os) { *os << f.type << ":" << f.count; }

namespace {

// The protocol decides which strings of a body count as free text and may be edited. The name has
// to match exactly: the same chat body under "openai.chat.v2" is refused.
constexpr std::string_view kChat = "openai.chat.v1";
constexpr std::string_view kAnthropic = "anthropic.messages.2023-06-01";
constexpr std::string_view kResponses = "openai.responses.v1";

const Engine& defaultEngine() {
  // Built on first use and then shared. The initialisation of a local static is thread-safe, which
  // matters when the concurrent test runs alone and its threads are the first callers.
  static const Engine e = *New(DefaultPolicy());
  return e;
}

// Each call makes a separate session that holds no placeholders yet, so tests can compare the
// stored count with exact numbers.
Session newSession() { return *NewSession(std::vector<uint8_t>(32, 9)); }

// A compact chat body with one user message per text.
std::string chat(std::initializer_list<std::string_view> texts) {
  // Tests compare whole output bodies with chat() of the expected texts, so the layout here must
  // stay the same for input and expectation. For the plain ASCII texts compared this way,
  // AppendString and the rewriting of edited strings give the same bytes.
  std::string out = R"({"messages":[)";
  bool first = true;
  for (std::string_view t : texts) {
    if (!first) out += ",";
    first = false;
    out += R"({"role":"user","content":)";
    json::AppendString(out, t, json::Escape::kStandard);
    out += "}";
  }
  return out + "]}";
}

// The result is kept for a refusal too, because its Findings tell which hit caused it.
struct Outcome {
  EgressResult result;
  bool ok = false;
};

Outcome egress(std::string_view body, const Session& s, std::string_view protocol = kChat,
               const Engine& e = defaultEngine(), const Context& ctx = Context::Background()) {
  auto [result, status] = e.Egress(ctx, protocol, body, s);
  if (!status) {
    // Whatever the cause, from a parse failure to a full session, a refusal gives the one error
    // kErrBlocked.
    EXPECT_TRUE(status.error().Is(kErrBlocked)) << status.error().text();
  }
  // Every outcome carries the versions; a refusal carries nothing else.
  Versions v = e.Versions();
  EXPECT_EQ(result.PolicyVersion, v.policy);
  EXPECT_EQ(result.DetectorVersion, v.detector);
  EXPECT_EQ(result.TransformVersion, v.transform);
  if (!status) {
    // Findings are left to the tests: a refusal by a blocking hit fills them, while one by a limit
    // or by the cross-field check leaves them empty.
    EXPECT_EQ(result.Action, "blocked");
    EXPECT_FALSE(result.Done);
    EXPECT_TRUE(result.Body.empty());
  } else {
    EXPECT_TRUE(result.Done);
    // This picks the free-text strings afresh in input and output. So the output must still parse,
    // be accepted by the protocol and have as many such strings, with equal bytes between them.
    EXPECT_TRUE(detail::sameOutsideMarkedForTesting(protocol, body, result.Body)) << result.Body;
  }
  return {std::move(result), status.has_value()};
}

std::vector<Finding> findings(std::initializer_list<std::pair<const char*, int64_t>> f) {
  // Order counts in the comparison. The engine lists kinds in the fixed order of its kind table,
  // not in the order of the hits, and leaves out kinds with a count of zero.
  std::vector<Finding> out;
  for (auto [type, count] : f) out.push_back({type, count});
  return out;
}


TEST(Egress, CleanBodyUnchanged) {
  const std::string body = " {\"model\": \"m-1\", \"temperature\": 1.50e+0,\n \"messages\": [{\"role\": \"user\", "
                           "\"content\": \"The quarterly report lists 12 stores.\\u0021\"}]} ";
  Outcome o = egress(body, newSession());
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.result.Action, "allow");
  EXPECT_EQ(o.result.Body, body) << "byte for byte, escapes and white space included";
  EXPECT_TRUE(o.result.Findings.empty());
}

TEST(Egress, EmailInContent) {
  Session s = newSession();
  // Asking first is harmless: the session returns the same placeholder for the same text, so the
  // call below has to splice in exactly this one.
  const std::string p = detail::placeholder(s, "bob@example.com");
  const std::string body = "{\"model\":\"m\",  \"messages\":[{\"role\":\"user\",\"content\":\"mail bob@example.com "
                           "now\"}],\"n\":1.0}";
  Outcome o = egress(body, s);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.result.Action, "redact");
  EXPECT_EQ(o.result.Findings, findings({{"email", 1}}));
  EXPECT_EQ(o.result.Body, "{\"model\":\"m\",  \"messages\":[{\"role\":\"user\",\"content\":\"mail " + p +
                               " now\"}],\"n\":1.0}");

  // The same address twice: one placeholder, twice.
  Outcome twice = egress(chat({"bob@example.com", "again bob@example.com"}), s);
  ASSERT_TRUE(twice.ok);
  EXPECT_EQ(twice.result.Findings, findings({{"email", 2}}));
  EXPECT_EQ(twice.result.Body, chat({p, "again " + p}));
  EXPECT_EQ(detail::storedForTesting(s).first, 1u);
}

TEST(Egress, SensitiveValueOutsideTextFields) {
  Session s = newSession();
  // The default action for an e-mail is redact, but the model name is not free text. A redact hit
  // that cannot be edited refuses the request, and the findings are filled in before that.
  Outcome model = egress(R"({"model":"bob@example.com","messages":[{"role":"user","content":"hi"}]})", s);
  EXPECT_FALSE(model.ok);
  EXPECT_EQ(model.result.Findings, findings({{"email", 1}}));

  Outcome name = egress(R"({"messages":[{"role":"user","content":"hi","bob@example.com":1}]})", s);
  EXPECT_FALSE(name.ok) << "a member name is never edited";
  EXPECT_EQ(name.result.Findings, findings({{"email", 1}}));

  Outcome toolInput = egress(
      R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"u","name":"n","input":{"to":"bob@example.com"}}]}]})",
      s, kAnthropic);
  EXPECT_FALSE(toolInput.ok) << "tool input is scanned, not edited";
  EXPECT_EQ(toolInput.result.Findings, findings({{"email", 1}}));
}

TEST(Egress, PaymentCardBlocks) {
  Session s = newSession();
  Outcome text = egress(chat({"card 4111 1111 1111 1111"}), s);
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.result.Findings, findings({{"payment_card", 1}}));
  // A number is scanned as the digits written in the body, so it needs no quotes to be found.
  Outcome number = egress(R"({"messages":[{"role":"user","content":"hi"}],"n":4111111111111111})", s);
  EXPECT_FALSE(number.ok) << "a bare JSON number is scanned too";
  EXPECT_EQ(number.result.Findings, findings({{"payment_card", 1}}));
  // Findings count the hits of every value scanned up to the blocking one.
  Outcome both = egress(chat({"bob@example.com", "4111111111111111"}), s);
  // The address in the first message is only noted for editing when the card in the second one
  // blocks. Placeholders are issued in a later pass, after all scans have passed, which is why the
  // session stays empty.
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.result.Findings, findings({{"email", 1}, {"payment_card", 1}}));
  EXPECT_EQ(detail::storedForTesting(s).first, 0u) << "no placeholder issued for a refused request";
}

TEST(Egress, CredentialNamedMembers) {
  Session s = newSession();
  struct Case {
    std::string extra;
    // Whether the member yields a credential hit. Under the default policy such a hit blocks, so
    // it is also the opposite of the expected ok.
    bool hit;
    const char* why;
  };
  const Case cases[] = {
      {R"("Password":"hunter2")", true, "string, any letter case"},
      {R"("api_key":12345)", true, "number"},
      {R"("token":true)", true, "boolean"},
      {R"("auth":{"client-secret":"s"})", true, "nested member"},
      {R"("SECRET":{"a":["x",{"b":"y"}]})", true, "values nested under the member"},
      {R"("accessToken":"abc")", true, "access token without separator"},
      {R"("password":null)", false, "null is no value"},
      {R"("password":"")", false, "empty is no value"},
      {R"("passwords":"x")", false, "whole name only"},
      {R"("password":{})", false, "no scalar under it"},
  };
  for (const Case& c : cases) {
    Outcome o = egress(R"({"messages":[{"role":"user","content":"hi"}],)" + c.extra + "}", s);
    EXPECT_EQ(o.ok, !c.hit) << c.why;
    if (c.hit) {
      // The count is 1 even for SECRET, which has two strings under it: the scan stops at "x", the
      // first blocking leaf, and never reaches "y".
      EXPECT_EQ(o.result.Findings, findings({{"credential", 1}})) << c.why;
    }
  }
  // A credential-named free-text field is not redacted either: credentials only block or warn.
  Outcome content = egress(R"({"messages":[{"role":"user","content":"hi","token":"t"}]})", s);
  EXPECT_FALSE(content.ok);

  Policy p = DefaultPolicy();
  // Warn lets the value pass unedited, while the e-mail in the same body is still replaced.
  p.Egress["credential"] = "warn";
  Engine warn = *New(p);
  const std::string body = R"({"messages":[{"role":"user","content":"mail bob@example.com"}],"password":"hunter2"})";
  Outcome kept = egress(body, s, kChat, warn);
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(kept.result.Action, "warn") << "warn wins over redact";
  // The e-mail comes first in the body, yet credential is listed first, as in the kind table.
  EXPECT_EQ(kept.result.Findings, findings({{"credential", 1}, {"email", 1}}));
  EXPECT_NE(kept.result.Body.find(R"("password":"hunter2")"), std::string::npos);
}

TEST(Egress, SplitAcrossTwoFields) {
  Session s = newSession();
  // The fields are joined with nothing between them, giving "4111 11111111 1111". The first field
  // ends at offset 9, and a hit from 0 to 18 runs over that end, so the request is refused.
  Outcome card = egress(chat({"4111 1111", "1111 1111"}), s);
  EXPECT_FALSE(card.ok);
  EXPECT_TRUE(card.result.Findings.empty()) << "the cross-field check reports no findings";
  // Each part alone is clean.
  EXPECT_TRUE(egress(chat({"4111 1111"}), s).ok);
  EXPECT_TRUE(egress(chat({"1111 1111"}), s).ok);
  // An e-mail split in two is redact, which also refuses.
  EXPECT_FALSE(egress(chat({"bob@exa", "mple.com"}), s).ok);
  // A redacted value next to the boundary does not join with its neighbour.
  Outcome near = egress(chat({"bob@example.com", "x"}), s);
  EXPECT_TRUE(near.ok);
}

TEST(Egress, TextsTheScanRefuses) {
  Session s = newSession();
  EXPECT_FALSE(egress(chat({"total \xef\xbc\x91\xef\xbc\x92"}), s).ok) << "fullwidth digits, no hit";
  EXPECT_FALSE(egress(chat({"caf\xc3\xa9"}), s).ok) << "a letter that does not fold to ASCII";
  EXPECT_FALSE(egress("{\"messages\":[{\"role\":\"user\",\"content\":\"a\xff\"}]}", s).ok) << "invalid UTF-8";
  EXPECT_FALSE(egress(R"({"messages":[{"role":"user","content":"\ud800"}]})", s).ok) << "lone surrogate";
  EXPECT_FALSE(egress(chat({"bell \x07"}), s).ok) << "a control character";
  // Non-ASCII text with a hit gets a restricted twin, which blocks.
  Outcome twin = egress(chat({"bob\xe2\x80\x8b@example.com"}), s);
  EXPECT_FALSE(twin.ok);
  // Both kinds are counted because all hits of a value are added to the findings before the first
  // of them is acted on.
  EXPECT_EQ(twin.result.Findings, findings({{"email", 1}, {"restricted", 1}}));
}

TEST(Egress, ParseLimits) {
  Session s = newSession();
  // Needs levels of at least 1, as the root object is one of them and the subtraction is unsigned.
  // With 64 there are 63 brackets: the root is at depth 0, the arrays at 1 to 63 and inner at 64.
  auto nested = [](int levels, std::string_view inner) {
    // `inner` inside `levels` arrays, under a root member.
    return R"({"messages":[],"x":)" + std::string(static_cast<size_t>(levels) - 1, '[') + std::string(inner) +
           std::string(static_cast<size_t>(levels) - 1, ']') + "}";
  };
  // The root object is the first level: the number is inside 64 (or 65) containers.
  EXPECT_TRUE(egress(nested(64, "1"), s).ok) << "inside 64 nested values";
  EXPECT_FALSE(egress(nested(65, "1"), s).ok) << "inside 65";
  EXPECT_TRUE(egress(nested(64, "[]"), s).ok) << "an empty array at depth 64";
  EXPECT_FALSE(egress(nested(64, R"({"a":1})"), s).ok) << "member name and value at depth 65";
  EXPECT_FALSE(egress(R"({"messages":[{"role":"user","role":"user","content":"x"}]})", s).ok) << "duplicate names";
  EXPECT_FALSE(egress(R"({"messages":[],"messages":[]})", s).ok) << "duplicate root names";
  EXPECT_TRUE(egress(R"({"messages":[{"role":"user","content":"x"}],"a":{"role":1}})", s).ok)
      << "equal names in different objects";
  EXPECT_FALSE(egress(R"({"messages":[]} x)", s).ok) << "trailing data";
  EXPECT_FALSE(egress("", s).ok) << "empty body";
  EXPECT_FALSE(egress(R"({"messages":[01]})", s).ok) << "invalid number";

  // Node count: the chat body with one message is ten values with "x" and its array.
  auto wide = [](size_t zeros) {
    // Member names count towards the limit. The ten are six values (root, messages, message, role,
    // content and the x array) and four names (messages, role, content and x).
    std::string out = R"({"messages":[{"role":"user","content":"x"}],"x":[)";
    for (size_t i = 0; i < zeros; ++i) out += i == 0 ? "0" : ",0";
    return out + "]}";
  };
  EXPECT_TRUE(egress(wide(detail::kMaxNodes - 10), s).ok) << "100001 values";
  EXPECT_FALSE(egress(wide(detail::kMaxNodes - 9), s).ok) << "100002 values";
}

TEST(Egress, SizeLimits) {
  Session s = newSession();
  Policy p = DefaultPolicy();
  const std::string body = chat({"mail bob@example.com"});
  // The address has 15 bytes, so a placeholder has 40. The limit applies to input and output
  // alike, and here only the output comes close to it.
  p.MaxBytes = static_cast<int64_t>(body.size()) + 25;  // the placeholder is 25 bytes longer than the address
  Engine e = *New(p);
  EXPECT_TRUE(egress(body, s, kChat, e).ok) << "output of exactly MaxBytes";
  p.MaxBytes -= 1;
  Engine tight = *New(p);
  Session fresh = newSession();
  // The input still fits, so the call gets as far as splicing. The output size is checked only
  // after that, when the placeholder is already in the session.
  EXPECT_FALSE(egress(body, fresh, kChat, tight).ok) << "output one byte over";
  EXPECT_EQ(detail::storedForTesting(fresh).first, 1u) << "the placeholder issued before the refusal stays";
  p.MaxBytes = static_cast<int64_t>(body.size()) - 1;
  EXPECT_FALSE(egress(body, s, kChat, *New(p)).ok) << "input one byte over";
}

TEST(Egress, SessionStates) {
  EXPECT_FALSE(egress(chat({"hi"}), Session()).ok) << "bare session, even without hits";
  Session full = newSession();
  for (size_t i = 0; i < detail::kMaxPlaceholders; ++i) {
    ASSERT_FALSE(detail::placeholder(full, "user" + std::to_string(i) + "@example.com").empty());
  }
  // A full session returns an empty placeholder for a new value. The transform then refuses the
  // whole request and does not send the text with the value cut out.
  EXPECT_FALSE(egress(chat({"new@example.com"}), full).ok) << "needs a new placeholder";
  EXPECT_TRUE(egress(chat({"user7@example.com and user4095@example.com"}), full).ok) << "all seen before";
  // A full session is still active, so a body without hits needs nothing from it and passes.
  EXPECT_TRUE(egress(chat({"nothing to replace"}), full).ok);
}

TEST(Egress, UnknownProtocolAndShape) {
  Session s = newSession();
  EXPECT_FALSE(egress(chat({"hi"}), s, "openai.chat.v2").ok);
  // The chat protocol does not accept a top-level system member, although the Anthropic one does.
  // The picker refuses such a body before any value is scanned.
  EXPECT_FALSE(egress(R"({"messages":[{"role":"user","content":"hi"}],"system":"s"})", s).ok);
  EXPECT_FALSE(egress(R"(["hi"])", s).ok);
}

TEST(Egress, EditedTextEscapes) {
  Session s = newSession();
  const std::string p = detail::placeholder(s, "bob@example.com");
  // The input uses escapes the rewrite does not: the edited string is
  // written in one form, the others left alone.
  const std::string body =
      R"({"messages":[{"role":"user","content":"a\tb \"q\" \\ \/ \u0041 \u00a0x\u200by bob@example.com"},)"
      R"({"role":"user","content":"kept \u0041\/"}]})";
  Outcome o = egress(body, s);
  ASSERT_FALSE(o.ok) << "a zero-width space makes the text non-ASCII: the email gets a restricted twin";

  const std::string plain =
      R"({"messages":[{"role":"user","content":"a\tb\n\"q\" \\ \/ \u0041 bob@example.com\r"},)"
      R"({"role":"user","content":"kept \u0041\/"}]})";
  Outcome ok = egress(plain, s);
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.result.Body, R"({"messages":[{"role":"user","content":"a\tb\n\"q\" \\ / A )" + p +
                                R"(\r"},{"role":"user","content":"kept \u0041\/"}]})");
}

TEST(Egress, AppendEditedString) {
  struct Case {
    std::string_view text;
    std::string_view literal;
    const char* why;
  };
  const Case cases[] = {
      {"plain", R"("plain")", "ASCII as it is"},
      {"tab\tquote\"back\\", R"("tab\tquote\"back\\")", "short escapes"},
      {"\n\r", R"("\n\r")", "line breaks"},
      {"\xef\xbc\xa1\xcc\x81", "\"\xef\xbc\xa1\xcc\x81\"", "letters and marks as UTF-8"},
      {"\xc2\xa0", R"("\u00a0")", "other space characters escaped"},
      {"\xe2\x80\x8b", R"("\u200b")", "format characters escaped"},
      {"\x01\x7f", R"("\u0001\u007f")", "controls escaped"},
      {"\xf3\xa0\x80\x81", R"("\udb40\udc01")", "a format character outside the basic plane as a surrogate pair"},
      {"\xf0\x9d\x90\x80", "\"\xf0\x9d\x90\x80\"", "a letter outside the basic plane as UTF-8"},
      {"\xe2\x82\xac+", "\"\xe2\x82\xac+\"", "symbols as they are"},
  };
  for (const Case& c : cases) {
    std::string out;
    detail::appendEditedString(out, c.text);
    EXPECT_EQ(out, c.literal) << c.why;
    // Escaping may change the spelling but not the value: parsing the literal must give back the
    // same bytes.
    EXPECT_EQ(json::Parse(out)->text, c.text) << c.why << ": reads back";
  }
}

TEST(Egress, AnthropicAndResponses) {
  Session s = newSession();
  const std::string p = detail::placeholder(s, "bob@example.com");
  Outcome a = egress(
      R"({"system":"reply to bob@example.com","messages":[{"role":"user","content":[{"type":"text","text":"hi"},)"
      R"({"type":"tool_result","tool_use_id":"u","content":"found bob@example.com"}]}]})",
      s, kAnthropic);
  ASSERT_TRUE(a.ok);
  // The system text and the tool result are both free text in this protocol. Each occurrence
  // counts, though both get the same placeholder.
  EXPECT_EQ(a.result.Findings, findings({{"email", 2}}));
  EXPECT_EQ(a.result.Body, R"({"system":"reply to )" + p +
                               R"(","messages":[{"role":"user","content":[{"type":"text","text":"hi"},)"
                               R"({"type":"tool_result","tool_use_id":"u","content":"found )" +
                               p + R"("}]}]})");

  Outcome r = egress(R"({"instructions":"call (201) 555-0123","input":[{"type":"function_call_output","call_id":"c",)"
                     R"("output":"10.1.2.3"},{"type":"function_call","call_id":"c","arguments":"{}"}]})",
                     s, kResponses);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.result.Action, "redact");
  EXPECT_EQ(r.result.Findings, findings({{"phone", 1}, {"ip_address", 1}}));

  // The address sits in JSON that is itself held in a string. Arguments are not free text, so the
  // redact action turns into a refusal.
  Outcome args = egress(
      R"({"input":[{"type":"function_call","call_id":"c","arguments":"{\"to\":\"bob@example.com\"}"}]})", s,
      kResponses);
  EXPECT_FALSE(args.ok) << "tool arguments are scanned, never edited";
}

TEST(Egress, ContextDoneAndTimeout) {
  Session s = newSession();
  // The call derives its own timed context from this one, so a cancelled caller stops it even when
  // the body has no hits.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(egress(chat({"hi"}), s, kChat, defaultEngine(), cancelled).ok);
  Policy p = DefaultPolicy();
  // One nanosecond has run out by the time the transform looks at its context, which it does even
  // after a scan without hits.
  p.Timeout = std::chrono::nanoseconds(1);
  EXPECT_FALSE(egress(chat({"hi"}), s, kChat, *New(p)).ok);
}

TEST(Egress, ConcurrentCallsShareOneSession) {
  Session s = newSession();
  constexpr int kThreads = 6;
  // Sized before the threads start, so each one writes only its own element and nothing is
  // reallocated. A refused call leaves its element empty, which fails the comparison after the
  // joins.
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto [result, status] = defaultEngine().Egress(Context::Background(), kChat,
                                                     chat({"a@example.com", "b" + std::to_string(t) + "@example.com"}), s);
      if (status) bodies[t] = result.Body;
    });
  }
  for (std::thread& th : threads) th.join();
  const std::string pa = detail::placeholder(s, "a@example.com");
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(bodies[t], chat({pa, detail::placeholder(s, "b" + std::to_string(t) + "@example.com")}));
  }
  // Six addresses of their own and the shared one make seven. A higher number would mean that two
  // threads had stored the shared address twice.
  EXPECT_EQ(detail::storedForTesting(s).first, static_cast<size_t>(kThreads + 1));
}

TEST(Egress, MarkedStringsOnlyChange) {
  // A body with every kind of member around the edited strings: the check
  // compares every byte outside the free-text fields.
  Session s = newSession();
  const std::string body =
      "{\n  \"model\" : \"gpt\",\"stream\":false, \"n\":-0.5E-3,\"stop\":[\"\\n\",null],\n"
      "  \"messages\": [\n    {\"role\":\"system\",\"content\":\"Reply to carol@example.org \\u0028politely\\u0029\"},\n"
      "    {\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"c\",\"function\":{\"arguments\":\"{}\"}}]},\n"
      "    {\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"my ip is 10.1.2.3\"},"
      "{\"type\":\"text\",\"text\":\"nothing here\"}]}\n  ],\n  \"user\":\"id-7\"\t}\r\n";
  Outcome o = egress(body, s);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.result.Findings, findings({{"email", 1}, {"ip_address", 1}}));
  EXPECT_NE(o.result.Body.find("\"text\":\"nothing here\""), std::string::npos);
  EXPECT_NE(o.result.Body.find("\"Reply to " + detail::placeholder(s, "carol@example.org") + " (politely)\""),
            std::string::npos);
  // What follows the last edited string is copied in one piece, including the tab and the line
  // break after the closing brace.
  EXPECT_TRUE(o.result.Body.ends_with("\"user\":\"id-7\"\t}\r\n"));
}

}  // namespace
}  // namespace vemra::scanning
