#include "platform/tidewell/client/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files/files.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/standin/standin.h"
#include "platform/tidewell/standin/test_package.h"

namespace vemra::client {
namespace {

using standin::Fault;
using ::testing::HasSubstr;

// mkdtemp overwrites the six X characters in place, so the template has to be a writable string
// and the same string is returned as the real path. The check is an EXPECT because an ASSERT
// cannot be used in a function that returns a value.
std::string TempDir() {
  std::string t = "/tmp/client_test.XXXXXX";
  EXPECT_NE(mkdtemp(t.data()), nullptr);
  return t;
}

// Googletest builds a new fixture object for each test, so the directory, server and request list
// are not shared between tests. Several tests expect Count() to be 0 before their own first
// request, so SetUp must not send anything through the client.
class ClientTest : public ::testing::Test {
 protected:
  // The directory comes first because the server keeps its state below it, and the server before
  // the key because AddParty needs it running. A failed ASSERT here makes googletest skip the test
  // body.
  void SetUp() override {
    dir_ = TempDir();
    auto s = standin::Start({.state_dir = dir_ + "/market"});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    market_ = *s;
    auto key = standin::AddParty(market_, "party-1");
    ASSERT_TRUE(key.has_value());
    key_ = *key;
    // The added slash means that the whole suite runs on a base URL that New had to trim;
    // untrimmed, joining it with "/qx/v1/me" would give a double slash.
    auto c = New(market_.url + "/", key_);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    client_ = std::move(*c);
  }
  // The server is stopped before its state directory is deleted, since "market" lies inside dir_.
  void TearDown() override {
    standin::Stop(market_);
    std::filesystem::remove_all(dir_);
  }

  // The last request the stand-in saw.
  standin::Seen Last() {
    // An empty list is reported as a failure but still yields an empty Seen, because back() on an
    // empty vector is undefined. The caller's own comparisons then fail too instead of crashing
    // the run.
    auto seen = standin::Requests(market_);
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? standin::Seen{} : seen.back();
  }
  // Counts requests since the server started, so a test that has already sent something must save
  // the value first and compare against it.
  size_t Count() { return standin::Requests(market_).size(); }

  // Creates or overwrites a file below dir_ with exactly the given mode and returns its full path.
  // The mode is set again with fchmod because open() applies the umask and ignores the mode for a
  // file that exists: under umask 077, a requested 0644 would become 0600 and the test of a shared
  // download target would lose its point.
  std::string WriteFile(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
    return path;
  }
  // Reads through stream buffer iterators, which skip no whitespace, so binary data compares byte
  // for byte. A file that cannot be opened gives an empty string.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  standin::Standin market_;
  std::string key_;
  Client client_;
  // Stays uncancelled; tests of cancellation make their own context with WithCancel().
  Context ctx_ = Context::Background();
};

// Runs each market and key pair through New and compares either the stored base URL and key or the
// precise error. Two errors divide the refusals: kErrHTTPSRequired for a well-formed plain HTTP
// URL whose host is not one of the accepted loopback names, kErrInvalidMarket for a malformed URL
// or key.
TEST(New, MarketAndKeyForms) {
  // Built from the constant so that the accepted cases follow the prefix if it changes.
  const std::string key = std::string(kAPIKeyPrefix) + "abc";
  struct Case {
    std::string market, key;
    const ErrorCode* err;  // nullptr: accepted
    std::string base;
    const char* why;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", key, nullptr, "http://127.0.0.1:8080", "loopback with port and trailing /"},
      {"http://localhost:1", key, nullptr, "http://localhost:1", "localhost"},
      {"http://[::1]:1///", key, nullptr, "http://[::1]:1", "IPv6 loopback, every trailing / removed"},
      {"HTTP://127.0.0.1", key, nullptr, "HTTP://127.0.0.1", "scheme compared without case; kept as given"},
      {"https://market.example/api//", key, nullptr, "https://market.example/api", "a path is kept"},
      {"http://market.example", key, &kErrHTTPSRequired, "", "plain HTTP to another host"},
      {"http://127.0.0.2", key, &kErrHTTPSRequired, "", "another loopback address is not one of the names"},
      {"http://127.1", key, &kErrHTTPSRequired, "", "a short form of 127.0.0.1 is not the name"},
      {"http://localhost.", key, &kErrHTTPSRequired, "", "not exactly localhost"},
      {"ftp://127.0.0.1", key, &kErrInvalidMarket, "", "scheme other than http/https"},
      {"https://user@market.example", key, &kErrInvalidMarket, "", "user information"},
      {"https://:pw@market.example", key, &kErrInvalidMarket, "", "password only"},
      {"https://market.example/?x=1", key, &kErrInvalidMarket, "", "a query"},
      {"https://market.example/?", key, &kErrInvalidMarket, "", "an empty query would swallow the API path"},
      {"https://market.example/#f", key, &kErrInvalidMarket, "", "a fragment"},
      {"https://", key, &kErrInvalidMarket, "", "no host"},
      {"http://", key, &kErrInvalidMarket, "", "no host after plain HTTP"},
      {"https:///qx", key, &kErrInvalidMarket, "", "no host before the path"},
      {"HTTPS:///qx", key, &kErrInvalidMarket, "", "no host, scheme in capitals"},
      {"http:///127.0.0.1", key, &kErrInvalidMarket, "", "a host after three slashes is a path"},
      {"http:/127.0.0.1", key, &kErrInvalidMarket, "", "one slash: no host"},
      {"https:market.example", key, &kErrInvalidMarket, "", "no slashes: no host"},
      {"https://:443/", key, &kErrInvalidMarket, "", "a port without a host"},
      {"market.example", key, &kErrInvalidMarket, "", "no scheme"},
      {"", key, &kErrInvalidMarket, "", "empty"},
      {"https://market example", key, &kErrInvalidMarket, "", "space in the host"},
      {"https://market.example", "abc_x", &kErrInvalidMarket, "", "wrong key prefix"},
      {"https://market.example", "FHK_x", &kErrInvalidMarket, "", "prefix is case-sensitive"},
      {"https://market.example", key + " ", &kErrInvalidMarket, "", "trailing space"},
      {"https://market.example", key + "\t", &kErrInvalidMarket, "", "tab"},
      {"https://market.example", key + "\n", &kErrInvalidMarket, "", "line feed"},
      {"https://market.example", "fhk\r_x", &kErrInvalidMarket, "", "carriage return"},
      {"http://market.example", "bad", &kErrInvalidMarket, "", "the key form is judged before the host"},
      {"https://market.example", std::string(kAPIKeyPrefix), nullptr, "https://market.example", "prefix alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = New(c.market, c.key);
    if (c.err == nullptr) {
      // This has to be an ASSERT, since the next lines dereference the result. It also ends the
      // whole test, so the cases after a failing one do not run.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->base_url, c.base);
      EXPECT_EQ(got->key.view(), c.key);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*c.err)) << got.error().text();
      // The text must equal the code's own text, so New may not add the URL or the key to its
      // message.
      EXPECT_EQ(got.error().text(), c.err->text);
    }
  }
}

// The escaped characters are those that would end or split a path segment or are not allowed in
// one; the set in the third line passes through unchanged. A '%' becomes "%25", so callers must
// pass raw ids and not ones already escaped.
TEST(Segment, EncodesOneSegment) {
  EXPECT_EQ(*Segment("a/b"), "a%2Fb");
  EXPECT_EQ(*Segment("d;1,2?x"), "d%3B1%2C2%3Fx");
  EXPECT_EQ(*Segment("AZaz09-_.~$&+:=@"), "AZaz09-_.~$&+:=@");
  // Escaping works on UTF-8 bytes: the single letter é is the two bytes C3 A9 and comes out as
  // "%C3%A9".
  EXPECT_EQ(*Segment("a b%#\"é"), "a%20b%25%23%22%C3%A9");
  // Three dots are an ordinary name. URL handling gives a special meaning to "." and ".." alone,
  // and those, like an empty id, would change which path is asked for.
  EXPECT_EQ(*Segment("..."), "...");
  for (const char* bad : {"", ".", ".."}) {
    auto r = Segment(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(kErrInvalidID));
  }
}

// Times are brought to one spelling so that equal inputs compare as equal strings. An empty string
// becomes the zero time, trailing zeros of the fraction go (".120000" to ".12", ".000" to
// nothing), digits past the ninth are dropped, and "+00:00" turns into "Z" while other offsets are
// kept as written.
TEST(NormalizeTime, GoForms) {
  const std::pair<const char*, const char*> ok[] = {
      {"", "0001-01-01T00:00:00Z"},
      {"2026-12-15T07:00:00Z", "2026-12-15T07:00:00Z"},
      {"2026-12-15T07:00:00.120000Z", "2026-12-15T07:00:00.12Z"},
      {"2026-12-15T07:00:00.000Z", "2026-12-15T07:00:00Z"},
      {"2026-12-15T07:00:00.1234567891Z", "2026-12-15T07:00:00.123456789Z"},
      {"2026-12-15T07:00:00+00:00", "2026-12-15T07:00:00Z"},
      {"2026-12-15T07:00:00-05:30", "2026-12-15T07:00:00-05:30"},
      {"2024-02-29T23:59:59+14:00", "2024-02-29T23:59:59+14:00"},
  };
  for (const auto& [in, want] : ok) {
    auto got = NormalizeTime(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want);
  }
  // Field ranges and the calendar are both checked: 29 February is refused in 2025 but accepted in
  // 2024 above. The rest fail on form, such as a missing zone, a dot without digits, an offset
  // without its colon or a lower-case "t" or "z".
  for (const char* bad : {"2026-12-15", "2026-12-15 07:00:00Z", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T07:00:60Z", "2026-12-15T07:00:00", "2026-12-15T07:00:00.Z",
                          "2026-12-15T07:00:00+0500", "2026-12-15t07:00:00Z", "2026-12-15T07:00:00z"}) {
    auto got = NormalizeTime(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Is(kErrInvalidTime));
  }
}

TEST_F(ClientTest, MeSendsTheKeyToTheAPIPath) {
  auto party = Me(client_, ctx_);
  ASSERT_TRUE(party.has_value()) << party.error().text();
  EXPECT_EQ(*party, "party-1");
  auto seen = Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/qx/v1/me");
  EXPECT_EQ(standin::HeaderOf(seen, "Authorization"), "Bearer " + key_);
  EXPECT_EQ(standin::HeaderOf(seen, "Content-Type"), "");  // GET carries none
  EXPECT_EQ(standin::HeaderOf(seen, "User-Agent"), "");
  // The port belongs in Host because it is not the default one for HTTP.
  EXPECT_EQ(standin::HeaderOf(seen, "Host"), "127.0.0.1:" + std::to_string(market_.port));
}

// Covers both kinds of POST: one with a record, whose effect is also looked up in the server, and
// one with no body at all.
TEST_F(ClientTest, PostCarriesJSONWithoutExpect) {
  format::PublicKeys keys{std::string(64, 'a'), std::string(64, 'b')};
  json::Raw answer;
  ASSERT_TRUE(JSON(client_, ctx_, "POST", "/qx/v1/keys", Body(keys), &answer).has_value());
  auto seen = Last();
  // Spelled out as text rather than parsed, so member order and the absence of spaces are part of
  // what is checked.
  EXPECT_EQ(seen.body, "{\"sign\":\"" + keys.sign + "\",\"wrap\":\"" + keys.wrap + "\"}");
  EXPECT_EQ(standin::HeaderOf(seen, "Content-Type"), "application/json");
  // An "Expect: 100-continue" header would have the client hold the body back until the server
  // answers with an interim status.
  EXPECT_EQ(standin::HeaderOf(seen, "Expect"), "");
  EXPECT_THAT(answer.text, HasSubstr("\"status\":\"registered\""));
  // Looks at what the server stored, which shows that the body was understood there and not just
  // sent.
  EXPECT_EQ(standin::KeysOf(market_, "party-1").sign, keys.sign);

  // A request without a body is still sent as JSON with an empty body.
  standin::Inject(market_, {.method = "POST", .path = "/qx/v1/empty", .status = 200, .body = "{}"});
  ASSERT_TRUE(JSON(client_, ctx_, "POST", "/qx/v1/empty", std::nullopt).has_value());
  seen = Last();
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(standin::HeaderOf(seen, "Content-Type"), "application/json");
  EXPECT_EQ(standin::HeaderOf(seen, "Content-Length"), "0");
}

// The base "/api//" is first trimmed to "/api", then the call's own path is appended, which gives
// "/api/qx/v1/me".
TEST_F(ClientTest, BasePathIsKept) {
  auto c = New(market_.url + "/api//", key_);
  ASSERT_TRUE(c.has_value());
  standin::Inject(market_, {.method = "GET", .path = "/api/qx/v1/me", .status = 200, .body = R"({"party_id":"p"})"});
  auto party = Me(*c, ctx_);
  ASSERT_TRUE(party.has_value()) << party.error().text();
  EXPECT_EQ(Last().target, "/api/qx/v1/me");
}

// The id travels escaped and comes back plain: "a/b" is requested as "a%2Fb", so the slash cannot
// add a path step, while the id in the reply is ordinary JSON text.
TEST_F(ClientTest, IdsStayOneSegment) {
  standin::Inject(market_, {.path = "/qx/v1/deals/a%2Fb", .status = 200, .body = R"({"id":"a/b"})"});
  auto deal = GetDeal(client_, ctx_, "a/b");
  ASSERT_TRUE(deal.has_value()) << deal.error().text();
  EXPECT_EQ(deal->id, "a/b");
  EXPECT_EQ(Last().target, "/qx/v1/deals/a%2Fb");
  size_t before = Count();
  for (const char* bad : {"", ".", ".."}) {
    auto r = GetDeal(client_, ctx_, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kErrInvalidID));
  }
  EXPECT_EQ(Count(), before);  // refused before any request
}

// Each case injects one reply and states the error text the call must end with. The table fixes
// which check wins when several could apply, for example the status over an oversized body, or the
// named code over the bare status.
TEST_F(ClientTest, StatusesAndBodies) {
  struct Case {
    // Its path is left empty in the table and filled in by the loop, since the cases all use the
    // same one.
    Fault fault;
    // Whether the call passes a record to read the answer into. Without one a 204 succeeds; with
    // one the empty body has to parse as JSON and fails.
    bool withAnswer;
    std::string err;  // "" = success
    const char* why;
  };
  // Padding for the size limit: an opening brace, kMaxAnswerBytes - 2 spaces and a closing brace
  // make exactly kMaxAnswerBytes, and one more space goes over by one. Spaces between braces keep
  // the text valid JSON, so size is the sole reason for a refusal.
  const std::string big(kMaxAnswerBytes - 2, ' ');
  // A refusal is named when three things hold: the status belongs to the code, the body is
  // complete JSON within kMaxRefusalBytes, and the "code" member carries the name. Cases that
  // break one of them fall back to "client: HTTP" and the number. The broken-off case promises 100
  // bytes and sends 2, so the failure comes after a good status.
  const Case cases[] = {
      {{.status = 302, .headers = {{"Location", "/qx/v1/kyc/status"}}}, true, "client: HTTP 302", "redirect not followed"},
      {{.status = 204}, false, "", "204 without a body and without an answer record"},
      {{.status = 204}, true, json::kErrSyntax.text, "204 with an answer record: the JSON reader's text"},
      {{.status = 299, .body = "{}"}, true, "", "every 2xx is accepted"},
      {{.status = 199, .body = "{}"}, true, "client: transport failed", "a 1xx is no final answer"},
      {{.status = 300, .body = "{}"}, true, "client: HTTP 300", "300 refused"},
      {{.status = 404, .body = R"({"error":"x"})"}, true, "client: HTTP 404", "error status"},
      {{.status = 409, .body = R"({"error":"x","code":"key_not_released"})"}, true, kErrKeyNotReleased.text,
       "a refusal named by its code"},
      {{.status = 409, .body = R"({"code":"key_not_released"})"}, false, kErrKeyNotReleased.text,
       "named also without an answer record"},
      {{.status = 400, .body = R"({"code":"key_not_released"})"}, true, "client: HTTP 400",
       "a code under another status"},
      {{.status = 409, .body = R"({"error":"key_not_released"})"}, true, "client: HTTP 409", "only the code names it"},
      {{.status = 409, .body = R"({"code":"key_not_released")"}, true, "client: HTTP 409", "a body that is not JSON"},
      {{.status = 409, .body = R"({"code":"key_not_released"})" + std::string(kMaxRefusalBytes, ' ')}, true,
       "client: HTTP 409", "a refusal body beyond its limit is not read"},
      {{.status = 500, .body = std::string(kMaxAnswerBytes + 10, 'x')}, true, "client: HTTP 500",
       "an error status wins over a long body"},
      {{.status = 200, .body = "{" + big + "}"}, true, "", "exactly 16 MiB"},
      {{.status = 200, .body = "{" + big + " }"}, true, "client: response too large", "16 MiB and one byte"},
      {{.status = 200, .body = "{" + big + " }", .chunked = true}, true, "client: response too large",
       "the limit holds without a length too"},
      {{.status = 200, .body = "not json"}, true, json::kErrSyntax.text, "answer that is not JSON"},
      {{.status = 200, .body = "{}", .headers = {{"Content-Length", "100"}}}, true, "client: response read failed",
       "the body broke off after the status"},
      {{.status = 200, .body = R"({"party_id":"a"} x)"}, true, json::kErrSyntax.text, "trailing data"},
  };
  // A request whose refusal the code can name.
  const std::string path = "/qx/v1/deals/d1/delivery";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Earlier replies are dropped first because the cases share one path, and a leftover could
    // answer in place of this one.
    standin::ClearFaults(market_);
    Fault f = c.fault;
    f.path = path;
    standin::Inject(market_, f);
    json::Value answer;
    // Both forms of the call are needed: without the answer argument the body of a successful
    // reply is not parsed.
    Status got = c.withAnswer ? JSON(client_, ctx_, "GET", path, std::nullopt, &answer)
                              : JSON(client_, ctx_, "GET", path, std::nullopt);
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  // The redirect's target was never asked for.
  for (const auto& seen : standin::Requests(market_)) EXPECT_EQ(seen.target, path);
  standin::ClearFaults(market_);
  // The table compares texts; this one checks the code instead, so a caller can test for kErrHTTP
  // without knowing the status number.
  standin::Inject(market_, {.path = path, .status = 418});
  auto http = JSON(client_, ctx_, "GET", path, std::nullopt);
  ASSERT_FALSE(http.has_value());
  EXPECT_TRUE(http.error().Is(kErrHTTP));
  // A named refusal is still an HTTP refusal.
  standin::ClearFaults(market_);
  // The error has to match both codes: callers that know kErrKeyNotReleased can act on it, and
  // those that handle HTTP refusals in general keep working.
  standin::Inject(market_, {.path = path, .status = 409, .body = R"({"code":"key_not_released"})"});
  auto named = JSON(client_, ctx_, "GET", path, std::nullopt);
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().Is(kErrHTTP));
  EXPECT_TRUE(named.error().Is(kErrKeyNotReleased));
}

TEST_F(ClientTest, RelativePathsRefused) {
  for (const char* bad : {"qx/v1/me", "//qx/v1/me", "", "//"}) {
    auto r = Exchange(client_, ctx_, "GET", bad, std::nullopt);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(kErrRelativePath));
  }
  EXPECT_EQ(Count(), 0u);
}

// Answers are read tolerantly in their keys, but an identity without a value is still an error.
TEST_F(ClientTest, LenientAnswers) {
  struct Case {
    const char* body;
    const char* party;
  };
  const Case cases[] = {
      {R"({"PARTY_ID":"upper"})", "upper"},                        // keys matched without case
      {R"({"party_id":"a","party_id":"b"})", "b"},                  // the last of two wins
      {R"({"other":1,"party_id":"c","more":{"x":[1]}})", "c"},      // undeclared keys ignored
      {R"({"Party_Id":"fold","party_id":"exact"})", "exact"},       // exact match first
  };
  for (const Case& c : cases) {
    standin::ClearFaults(market_);
    standin::Inject(market_, {.path = "/qx/v1/me", .status = 200, .body = c.body});
    auto party = Me(client_, ctx_);
    ASSERT_TRUE(party.has_value()) << c.body;
    EXPECT_EQ(*party, c.party) << c.body;
  }
  standin::ClearFaults(market_);
  // The reply is valid JSON with a good status, yet an empty party id must be reported as
  // kErrMissingIdentity and not returned as a party named "".
  standin::Inject(market_, {.path = "/qx/v1/me", .status = 200, .body = R"({"party_id":""})"});
  auto missing = Me(client_, ctx_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrMissingIdentity));
}

TEST_F(ClientTest, RawValuesKeptByteForByte) {
  const std::string catalog = R"({ "b" : [1, 2.50, "\u003c"] ,"a":null})";
  standin::Inject(market_, {.path = "/qx/v1/deals/d1/delivery",
                            .status = 200,
                            .body = R"({"catalog":)" + catalog + R"(,"samples":[ {"x":1} , 2 ],"listing_id":"L"})"});
  Delivery d;
  ASSERT_TRUE(JSON(client_, ctx_, "GET", "/qx/v1/deals/d1/delivery", std::nullopt, &d).has_value());
  // The kept text runs from the first to the last byte of the value: spaces inside stay, while
  // those around an array element do not, so the first sample is just {"x":1}.
  EXPECT_EQ(d.catalog.text, catalog);
  ASSERT_EQ(d.samples.size(), 2u);
  EXPECT_EQ(d.samples[0].text, R"({"x":1})");
  EXPECT_EQ(d.listing_id, "L");
  // Compacting removes whitespace between tokens only; the number and the escape keep their
  // spelling.
  EXPECT_EQ(*json::Compact(d.catalog.text), R"({"b":[1,2.50,"\u003c"],"a":null})");
}

// Shows that times inside a deal list go through the same normalisation as NormalizeTime, and that
// a missing list and a bad list are told apart.
TEST_F(ClientTest, DealTimesNormalised) {
  // The raw string spans two source lines, so a line break and spaces end up in the body. They
  // fall between two members, where JSON allows whitespace.
  standin::Inject(market_, {.path = "/qx/v1/deals",
                            .status = 200,
                            .body = R"({"deals":[{"id":"d","price_cents":5,"created_at":"2026-01-02T03:04:05.500+00:00",
                                        "extra":1}]})"});
  // The result has two layers: the outer one says whether the call succeeded, the inner one
  // whether the answer had a "deals" member. Hence the double dereference below.
  auto deals = Deals(client_, ctx_);
  ASSERT_TRUE(deals.has_value()) << deals.error().text();
  ASSERT_TRUE(deals->has_value());
  ASSERT_EQ((*deals)->size(), 1u);
  EXPECT_EQ((**deals)[0].created_at, "2026-01-02T03:04:05.5Z");
  // The reply has no "updated_at", so the field is treated as an empty time and becomes the zero
  // time.
  EXPECT_EQ((**deals)[0].updated_at, "0001-01-01T00:00:00Z");
  standin::ClearFaults(market_);
  // An answer without the member is a success that holds no list.
  standin::Inject(market_, {.path = "/qx/v1/deals", .status = 200, .body = R"({})"});
  deals = Deals(client_, ctx_);
  ASSERT_TRUE(deals.has_value());
  EXPECT_FALSE(deals->has_value());
  standin::ClearFaults(market_);
  // One unreadable time fails the whole call rather than leaving that deal out.
  standin::Inject(market_, {.path = "/qx/v1/deals", .status = 200, .body = R"({"deals":[{"created_at":"yesterday"}]})"});
  deals = Deals(client_, ctx_);
  ASSERT_FALSE(deals.has_value());
  EXPECT_TRUE(deals.error().Is(kErrInvalidTime));
}

// Cancels while the client waits for a reply that the server holds back. If the wait did not
// notice the cancellation, Me would not return with this result.
TEST_F(ClientTest, InterruptDuringStalledAnswer) {
  standin::Inject(market_, {.path = "/qx/v1/me", .stall = true});
  Context ctx = Context::Background().WithCancel();
  // The context is captured by value, so the test relies on copies sharing their cancelled state.
  // The 200 ms give the request time to go out; cancelling at once would test the same path as
  // CancelledBeforeSending.
  std::thread interrupt([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto r = Me(client_, ctx);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the process.
  interrupt.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "client: transport failed");
}

// Same interruption for Download, which has its own transport text and must not reuse that of the
// JSON calls.
TEST_F(ClientTest, InterruptDuringStalledDownload) {
  standin::Inject(market_, {.path = "/qx/v1/deals/d/ciphertext", .stall = true});
  Context ctx = Context::Background().WithCancel();
  std::thread interrupt([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  // One byte is expected and no file exists yet, so a request is unavoidable; an expected size of
  // 0 would be settled locally without reaching the stall.
  auto r = Download(client_, ctx, "/qx/v1/deals/d/ciphertext", dir_ + "/stalled", Sha256Hex("x"), 1);
  interrupt.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "client: download transport failed");
}

// With the context already cancelled, the call must fail before it connects, so the server sees no
// request.
TEST_F(ClientTest, CancelledBeforeSending) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = Me(client_, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrTransport));
  EXPECT_EQ(Count(), 0u);
}

TEST_F(ClientTest, ConnectionRefusedIsTransport) {
  // Starting and stopping a server yields a loopback port on which nothing listens any more. The
  // URL is copied first, so the test does not depend on what Stop leaves in the record.
  standin::Standin other = *standin::Start({.state_dir = dir_ + "/other"});
  std::string url = other.url;
  standin::Stop(other);
  auto c = New(url, key_);
  ASSERT_TRUE(c.has_value());
  auto r = Me(*c, ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "client: transport failed");
}

// New refuses a key with a space, tab or line break but takes other control bytes, so this one
// gets as far as the call. It must be stopped there, before a header is written with it.
TEST_F(ClientTest, ControlByteInKeyNeverSent) {
  auto c = New(market_.url, std::string(kAPIKeyPrefix) + "a\x01z");
  ASSERT_TRUE(c.has_value());
  auto r = Me(*c, ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrTransport));
  EXPECT_EQ(Count(), 0u);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value removes the variable for the test; any other value, an empty one included,
  // replaces it. The environment belongs to the whole process, so this affects everything that
  // runs until the destructor.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // Copied into a string because the pointer from getenv may stop being valid once setenv or
    // unsetenv changes the variable.
    if (old != nullptr) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    // Tests whether there was a value, not whether it was empty: a variable that was set to "" is
    // restored as "", and one that was absent is removed again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the uses here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(ClientTest, LoopbackNeverThroughAProxy) {
  // A second server plays the proxy: it would see every proxied request.
  auto proxy = standin::Start({.state_dir = dir_ + "/proxy"});
  ASSERT_TRUE(proxy.has_value());
  // The variables are set in the spellings that HTTP clients commonly read, so a client that
  // honours one of them would send its request to the second server.
  ScopedEnv a("http_proxy", proxy->url.c_str());
  ScopedEnv b("HTTP_PROXY", proxy->url.c_str());
  ScopedEnv c("ALL_PROXY", proxy->url.c_str());
  ScopedEnv d("all_proxy", proxy->url.c_str());
  // Removed because an exemption for localhost in the surrounding environment would let the test
  // pass without the client itself avoiding the proxy.
  ScopedEnv e("no_proxy", nullptr);
  ScopedEnv f("NO_PROXY", nullptr);
  // The name "localhost" is tried next to the address, as the two could be treated differently.
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    auto cl = New("http://" + host + ":" + std::to_string(market_.port), key_);
    ASSERT_TRUE(cl.has_value());
    auto party = Me(*cl, ctx_);
    ASSERT_TRUE(party.has_value()) << host << ": " << party.error().text();
  }
  // Both sides are checked: nothing reached the proxy and market_ got one request for each of the
  // two hosts.
  EXPECT_TRUE(standin::Requests(*proxy).empty());
  EXPECT_EQ(Count(), 2u);
  standin::Stop(*proxy);
}

TEST_F(ClientTest, IPv6Loopback) {
  auto v6 = standin::Start({.state_dir = dir_ + "/v6", .ipv6 = true});
  // Hosts without IPv6 loopback skip the test instead of failing it; GTEST_SKIP returns from the
  // body at this point.
  if (!v6.has_value()) GTEST_SKIP() << "no IPv6 loopback here";
  // The second server has its own parties, so the key for market_ is not used here.
  auto key = standin::AddParty(*v6, "party-6");
  ASSERT_TRUE(key.has_value());
  auto cl = New("http://[::1]:" + std::to_string(v6->port) + "/", *key);
  ASSERT_TRUE(cl.has_value());
  auto party = Me(*cl, ctx_);
  ASSERT_TRUE(party.has_value()) << party.error().text();
  EXPECT_EQ(*party, "party-6");
  standin::Stop(*v6);
}

// --- uploads ----------------------------------------------------------------

TEST_F(ClientTest, UploadStreamsTheCheckedFile) {
  // Large enough that the body is unlikely to fit in one read or write, so a transfer that stops
  // after the first piece shows up.
  const std::string bytes(100000, 'q');
  std::string file = WriteFile("data.sealed", bytes);
  standin::Inject(market_, {.method = "PUT", .path = "/qx/v1/uploads/u1/ciphertext", .status = 200,
                            .body = R"({"state":"review","listing_id":"L1"})"});
  json::Value answer;
  // Digest and size are what the file must match before it is sent. Here they are computed from
  // the same bytes, so the upload goes ahead.
  ASSERT_TRUE(UploadResponse(client_, ctx_, "/qx/v1/uploads/u1/ciphertext", file, Sha256Hex(bytes),
                             static_cast<int64_t>(bytes.size()), &answer)
                  .has_value());
  auto seen = Last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, bytes);
  EXPECT_EQ(standin::HeaderOf(seen, "Content-Type"), "application/octet-stream");
  // A stated length shows that the size is announced up front and the body is not sent in chunks.
  EXPECT_EQ(standin::HeaderOf(seen, "Content-Length"), "100000");
  EXPECT_EQ(standin::HeaderOf(seen, "Expect"), "");
  EXPECT_EQ(standin::HeaderOf(seen, "Authorization"), "Bearer " + key_);
}

// The table holds refusals made before any network use. Afterwards come a status that is not
// accepted and a server that cannot be reached.
TEST_F(ClientTest, UploadRefusals) {
  const std::string bytes = "sealed bytes";
  std::string file = WriteFile("data.sealed", bytes);
  const std::string digest = Sha256Hex(bytes);
  const int64_t size = static_cast<int64_t>(bytes.size());
  // Upper-case hex means the same number, but digests are compared as text in lower case, so this
  // one must count as a mismatch.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  struct Case {
    std::string path, file, digest;
    int64_t size;
    std::string err;
    const char* why;
  };
  // Each case changes one argument of a call that would otherwise be sent, so the error can be
  // traced to that argument.
  const Case cases[] = {
      {"/qx/v2/x", file, digest, size, "client: invalid upload path", "outside /qx/v1/"},
      {"/qx/v1/u", file, upper, size, "client: ciphertext digest or size mismatch", "upper-case digest never matches"},
      {"/qx/v1/u", file, digest, size + 1, "client: ciphertext digest or size mismatch", "size differs"},
      {"/qx/v1/u", dir_ + "/missing", digest, size, "open: No such file or directory", "missing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = UploadFile(client_, ctx_, c.path, c.file, c.digest, c.size);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.err);
  }
  EXPECT_EQ(Count(), 0u);  // nothing was sent

  // Unlike the JSON calls, which take every 2xx, an upload counts as done on 200 alone.
  standin::Inject(market_, {.method = "PUT", .path = "/qx/v1/u", .status = 201, .body = "{}"});
  auto created = UploadFile(client_, ctx_, "/qx/v1/u", file, digest, size);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "client: HTTP 201");  // only 200 is accepted

  // A port that has just been given up provides the refused connection; the local checks pass
  // first, so the error is the transport one.
  standin::Standin gone = *standin::Start({.state_dir = dir_ + "/gone"});
  std::string url = gone.url;
  standin::Stop(gone);
  auto c = New(url, key_);
  auto none = UploadFile(*c, ctx_, "/qx/v1/u", file, digest, size);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "client: upload transport failed");
}

// --- downloads ----------------------------------------------------------------

TEST_F(ClientTest, DownloadCases) {
  // The numbers in the table follow from these 100 bytes: the full range is "0-99/100", and with
  // 40 bytes held the remaining one is "40-99/100".
  const std::string data(100, 'd');
  const std::string digest = Sha256Hex(data);
  const std::string path = "/qx/v1/deals/d1/ciphertext";
  struct Case {
    Fault fault;
    std::string partial;  // what the local file holds before
    std::string err;      // "" = success
    const char* why;
  };
  // A resumed download needs the range to start where the held bytes end: 40 held plus 60 received
  // make 100, and the digest covers them together. A 200 reply carries the file from its start, so
  // the held bytes must be thrown away; kept, they would give 140. The truncated and oversized
  // cases are chunked so that no Content-Length reveals the error early and the byte count itself
  // has to catch it.
  const Case cases[] = {
      {{.status = 200, .body = data}, "", "", "whole file"},
      {{.status = 206, .body = data, .headers = {{"Content-Range", "bytes 0-99/100"}}}, "", "",
       "206 covering the whole file"},
      {{.status = 206, .body = data.substr(0, 99), .headers = {{"Content-Range", "bytes 0-99/100"}}, .chunked = true},
       "", "client: truncated or oversized ciphertext", "206 one byte short"},
      {{.status = 200, .body = data + "x", .chunked = true}, "", "client: truncated or oversized ciphertext",
       "one byte too many"},
      {{.status = 206, .body = data, .headers = {{"Content-Range", "bytes 0-99/101"}}}, "",
       "client: invalid content range", "wrong total"},
      {{.status = 206, .body = data}, "", "client: invalid content range", "no Content-Range"},
      {{.status = 200, .body = data, .headers = {{"Content-Length", "99"}}}, "", "client: wrong response size",
       "length disagrees"},
      {{.status = 200, .body = std::string(100, 'e')}, "", "client: ciphertext digest or size mismatch",
       "other content"},
      {{.status = 302, .headers = {{"Location", "/x"}}}, "", "client: HTTP 302", "no redirect"},
      {{.status = 404}, "", "client: HTTP 404", "not found"},
      {{.status = 206, .body = data.substr(40), .headers = {{"Content-Range", "bytes 40-99/100"}}}, data.substr(0, 40),
       "", "resumed after 40 bytes"},
      {{.status = 200, .body = data}, std::string(40, 'z'), "", "a 200 answer to a resume starts over"},
      {{.status = 206, .body = data, .headers = {{"Content-Range", "bytes 0-99/100"}}}, std::string(40, 'z'),
       "client: invalid content range", "range that ignores the held bytes"},
  };
  // Numbers the target files so that no case finds bytes left by an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    standin::ClearFaults(market_);
    Fault f = c.fault;
    f.path = path;
    standin::Inject(market_, f);
    std::string file = dir_ + "/dl" + std::to_string(n++);
    // WriteFile adds the directory itself, so the directory and its slash are cut off again:
    // "<dir_>/dl3" becomes "dl3". Without a partial, the file does not exist before the call.
    if (!c.partial.empty()) WriteFile(file.substr(dir_.size() + 1), c.partial);
    Status got = Download(client_, ctx_, path, file, digest, 100);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(ReadFile(file), data);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
    }
    EXPECT_TRUE(std::filesystem::exists(file));  // left in place whatever the outcome
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masked to the permission bits, because st_mode also holds the file type. Owner-only access
    // must hold for files that Download created as well as for those it resumed.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto seen = Last();
    // A Range header goes out only when bytes are held. The fixed 40 is right because every
    // partial in the table is 40 bytes long.
    EXPECT_EQ(standin::HeaderOf(seen, "Range"), c.partial.empty() ? "" : "bytes=40-");
  }
}

// When the local file already settles the outcome, Download must decide without the network.
// Count() at 0 covers the four calls before it together.
TEST_F(ClientTest, DownloadWithoutRequest) {
  const std::string empty = Sha256Hex("");
  // Nothing is left to fetch when the expected size is 0, so success needs only the digest of the
  // empty string.
  ASSERT_TRUE(Download(client_, ctx_, "/qx/v1/deals/d/ciphertext", dir_ + "/empty", empty, 0).has_value());
  const std::string data = "complete";
  // "complete" is 8 bytes long, so the same file serves as finished (size 8, right digest), as
  // corrupt (size 8, other digest) and as too long (size 7).
  std::string held = WriteFile("held", data);
  ASSERT_TRUE(Download(client_, ctx_, "/qx/v1/x", held, Sha256Hex(data), 8).has_value());
  auto wrong = Download(client_, ctx_, "/qx/v1/x", held, Sha256Hex("other"), 8);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(kErrDigestMismatch));
  auto longer = Download(client_, ctx_, "/qx/v1/x", held, Sha256Hex(data), 7);
  ASSERT_FALSE(longer.has_value());
  EXPECT_TRUE(longer.error().Is(kErrOversizedPartial));
  EXPECT_EQ(Count(), 0u);

  // The last path has the right prefix but carries a second scheme and host inside it, which must
  // not pass as a download path.
  for (const char* bad : {"/qx/v2/x", "qx/v1/x", "/qx/v1/http://h/x"}) {
    auto r = Download(client_, ctx_, bad, dir_ + "/never", empty, 0);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(kErrInvalidDownload));
  }
  auto negative = Download(client_, ctx_, "/qx/v1/x", dir_ + "/never", empty, -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().Is(kErrInvalidDownload));
  // Bad arguments are refused before the target is opened, so no empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/never"));
}

// A cancelled context stops the check of a held or uploaded file before
// it is read: the download with its context's error, the upload with its
// transport text, and nothing is sent.
TEST_F(ClientTest, CancelledContextStopsTheFileCheck) {
  const std::string data = "complete";
  std::string held = WriteFile("held", data);
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // With a live context the same arguments succeed from the held file alone, as
  // DownloadWithoutRequest shows, so the error here can come only from the cancelled context.
  auto fetched = Download(client_, ctx, "/qx/v1/x", held, Sha256Hex(data), 8);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().Is(kErrCanceled)) << fetched.error().text();
  // The held bytes must survive a cancellation, so that a later call can still use them.
  EXPECT_EQ(ReadFile(held), data);
  auto sent = UploadFile(client_, ctx, "/qx/v1/u", held, Sha256Hex(data), 8);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "client: upload transport failed");
  EXPECT_EQ(Count(), 0u);
}

// Mode 0644 lets other users read the file, so Download must refuse it as a target even though it
// is empty and could be filled.
TEST_F(ClientTest, DownloadTargetMustBePrivate) {
  std::string shared = WriteFile("shared", "", 0644);
  auto r = Download(client_, ctx_, "/qx/v1/x", shared, Sha256Hex(""), 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(files::kErrNotPrivate));
  // The link points to a name that does not exist. Opening it for creation would follow the link
  // and create "elsewhere", so the absence of that file shows that the link was not followed.
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/link").c_str()), 0);
  auto link = Download(client_, ctx_, "/qx/v1/x", dir_ + "/link", Sha256Hex(""), 5);
  ASSERT_FALSE(link.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
  EXPECT_EQ(Count(), 0u);
}

TEST_F(ClientTest, DownloadTransportFailure) {
  standin::Standin gone = *standin::Start({.state_dir = dir_ + "/gone"});
  std::string url = gone.url;
  standin::Stop(gone);
  auto c = New(url, key_);
  // The target does not exist and one byte is expected, so the call gets past its local checks and
  // fails on connecting.
  auto r = Download(*c, ctx_, "/qx/v1/x", dir_ + "/f", Sha256Hex("x"), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "client: download transport failed");
}

// --- refusals whose body does not come -----------------------------------------

// A server on 127.0.0.1 that answers every request with a `status` head
// (409 unless given) and a body of `body`'s length, and then sends the body
// whole, holds it back, or trickles it at ten bytes a second; held and
// trickled bodies last a minute unless the client hangs up first.
class SlowRefusalServer {
 public:
  enum class Body { kWhole, kHeld, kTrickled };

  // Port 0 from the zeroed address lets the kernel choose a free port, and getsockname then reads
  // it back. The thread starts last, when the socket listens and port_ is set, so Url() is usable
  // as soon as the constructor returns.
  SlowRefusalServer(Body mode, std::string body, int status = 409)
      : mode_(mode), body_(std::move(body)), status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve notices the flag within its poll of 50 ms or its wait of 100 ms, but not while it is
  // blocked reading a request. A client should therefore be done with its connection before the
  // server is destroyed. The socket is closed after the join so that the thread does not poll a
  // closed descriptor.
  ~SlowRefusalServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  using Clock = std::chrono::steady_clock;
  // Handles one connection at a time and closes it after a single answer, so a client needs a new
  // connection for its next request.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is there so that stop_ is looked at again; a timeout and an error both
      // just go round the loop.
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Answer(c);
      ::close(c);
    }
  }
  // Whether the client is still there after waiting up to `ms`.
  bool Open(int c, int ms) {
    pollfd p{c, POLLIN, 0};
    // A timeout means silence from the client, which counts as still connected.
    if (::poll(&p, 1, ms) != 1) return true;
    char b[4096];
    // Readable does not mean alive: 0 bytes is a closed connection and -1 an error such as a
    // reset. Bytes that do arrive are thrown away.
    return ::recv(c, b, sizeof b, MSG_DONTWAIT) > 0;
  }
  // Works in three steps: read one whole request, send the head with all or none of the body, then
  // hold or trickle what is left. The request is read to its end because closing a socket with
  // unread data can reset the connection and lose the answer.
  void Answer(int c) {
    // The request's head and body.
    std::string in;
    char b[4096];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The position is accepted only inside the head, so the same words in the body do not
        // count. The offset 16 is the length of "Content-Length: ", spelling and space included;
        // without the header the body is taken as empty.
        size_t at = in.find("Content-Length: ");
        size_t want = at != std::string::npos && at < end ? std::strtoull(in.c_str() + at + 16, nullptr, 10) : 0;
        // The blank line takes 4 bytes. With the head ending at 100 and a length of 2, reading
        // stops once 106 bytes are in: 106 - 100 - 4 = 2.
        if (in.size() - end - 4 >= want) break;
      }
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) return;
      in.append(b, static_cast<size_t>(n));
    }
    // The full body length is announced in every mode, so a client that trusts it would wait for
    // bytes that are held back.
    std::string out = "HTTP/1.1 " + std::to_string(status_) +
                      " Refused\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body_.size()) + "\r\n\r\n";
    // In whole mode this already equals the body size, so the loop below does not run and the
    // connection closes right after the answer.
    size_t sent = mode_ == Body::kWhole ? body_.size() : 0;
    out += body_.substr(0, sent);
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!stop_ && Clock::now() < end && sent < body_.size()) {
      // The 100 ms wait both detects a client that hung up and sets the pace: one byte after each
      // wait makes about ten a second.
      if (!Open(c, 100)) return;
      if (mode_ == Body::kTrickled) {
        if (::send(c, body_.data() + sent, 1, MSG_NOSIGNAL) != 1) return;
        ++sent;
      }
    }
  }

  Body mode_;
  std::string body_;
  int status_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test's thread while Serve reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A refused answer ends as soon as its head is in when its body is held
// back or trickled; a whole body that comes with the head is still read
// for its code. Each slow body would last a minute; the bound asserted is
// a third of that.
TEST_F(ClientTest, RefusalBodyHeldOrTrickled) {
  // The JSON is 34 bytes, which would trickle through in about 3.4 seconds and let a client that
  // waits for it pass the time limit. With 600 spaces it is 634 bytes, more than the server's
  // minute allows at that pace.
  const std::string body = R"({"error":"x","code":"deal_funded"})" + std::string(600, ' ');
  // The content matches the digest and size used in the upload call, so the request really reaches
  // the server.
  const std::string sealed = WriteFile("sealed", "x");
  // Each call's error text ("" when it succeeded).
  auto text = [](const auto& r) { return r.has_value() ? std::string() : r.error().text(); };
  struct Call {
    const char* name;
    std::function<std::string(const Client&)> run;
    std::string named;  // the text with the whole body
  };
  // Only the funding call has a meaning for "deal_funded". Download and upload must report the
  // bare status even when the whole body arrives.
  const Call calls[] = {
      {"fund", [&](const Client& c) { return text(FundDeal(c, ctx_, "d1")); }, kErrDealFunded.text},
      {"download",
       [&](const Client& c) {
         return text(Download(c, ctx_, "/qx/v1/deals/d1/ciphertext", dir_ + "/got", Sha256Hex("x"), 1));
       },
       "client: HTTP 409"},
      {"upload",
       [&](const Client& c) {
         return text(UploadFile(c, ctx_, "/qx/v1/uploads/u1/ciphertext", sealed, Sha256Hex("x"), 1));
       },
       "client: HTTP 409"},
  };
  using Body = SlowRefusalServer::Body;
  for (const Call& call : calls) {
    for (Body mode : {Body::kWhole, Body::kHeld, Body::kTrickled}) {
      SCOPED_TRACE(std::string(call.name) + (mode == Body::kWhole  ? " whole"
                                             : mode == Body::kHeld ? " held"
                                                                   : " trickled"));
      // Download leaves its file in place on failure, so it is removed to start each round with
      // nothing held.
      std::filesystem::remove(dir_ + "/got");
      // Declared before the client, so it is destroyed after it, and its thread is not left
      // waiting for a client that still exists.
      SlowRefusalServer server(mode, body);
      auto c = New(server.Url(), key_);
      ASSERT_TRUE(c.has_value());
      const auto start = std::chrono::steady_clock::now();
      const std::string got = call.run(*c);
      const auto took = std::chrono::steady_clock::now() - start;
      // With the body held or trickled the code cannot be read in time, so even the funding call
      // falls back to the status.
      EXPECT_EQ(got, mode == Body::kWhole ? call.named : "client: HTTP 409");
      EXPECT_LT(took, std::chrono::seconds(20));
    }
  }
}


// --- the records of trade -----------------------------------------------------

// What the trade tests read of a raw answer.
struct idsAnswer {
  // One record serves two answers: an offer's reply is read for offer_id and an accepted offer's
  // for id. The member that is not in the reply stays empty, so the tests check the one they need.
  std::string offer_id;
  std::string id;
};
VEMRA_JSON_FIELDS(idsAnswer, VEMRA_F(offer_id), VEMRA_F(id))

// A seller (the fixture's party) with a hand-made one-record package and a
// buyer, both with registered keys.
class TradeTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    auto key = standin::AddParty(market_, "buyer");
    ASSERT_TRUE(key.has_value());
    auto c = New(market_.url, *key);
    ASSERT_TRUE(c.has_value());
    buyer_ = std::move(*c);
    ASSERT_TRUE(standin::SetKeys(market_, "buyer", {buyerKeys_.public_keys.sign, buyerKeys_.public_keys.wrap}));
  }

  // A fresh record for each call, so a test can spoil its copy. The attestation members are empty
  // on purpose: they must then be missing from the body, not sent as empty values.
  UploadRecord Record() const {
    return {.attestation_dsse = {},
            .attestation_text = "",
            .catalog = {"{}"},
            .catalog_dsse = {pkg_.envelope},
            .consent_dsse = {R"({"payloadType":"x"})"},
            .consent_text = "consent",
            .samples = {showcase_}};
  }
  // The one record's challenge answer: with one record its leaf is the
  // dataset root, so the proof's paths are empty.
  ChallengeAnswers Answers() const {
    return {{format::Sample{std::string(format::kKindChallenge), format::ReleasedRecord{{"city", "Oslo"}},
                            pkg_.proof}}};
  }
  // The buyer's wrapping with its signed key-release statement.
  ReleaseRequest Request(const std::string& deal) const {
    // Everything in the release is tied to one deal, so the deal id must be known before this is
    // called. The wrapped key names the deal, its digest goes into the predicate and the signed
    // statement, and the seller's signing key from the package signs the whole.
    format::WrappedKey wrapped{"buyer-release",       pkg_.predicate.upload_id, deal, buyerKeys_.public_keys.wrap,
                               std::string(64, 'e'), std::string(96, 'c')};
    // Taken over the canonical form, not over the member order used in the request body, so both
    // sides can compute it from the values alone.
    const std::string digest = Sha256Hex(*format::Canonical(wrapped));
    format::KeyReleasePredicate release{deal, pkg_.predicate.upload_id, pkg_.predicate.seal.ciphertext_sha256,
                                        pkg_.predicate.seal.key_commit, buyerKeys_.public_keys.wrap, digest,
                                        1700000100};
    auto envelope = format::SignStatement(*HexDecode(pkg_.keys.key_file.sign_priv), "wrapped-key.json", digest,
                                          format::kKeyReleasePredicateType, release);
    // An EXPECT with an empty fallback, because a function that returns a value cannot use ASSERT.
    EXPECT_TRUE(envelope.has_value()) << envelope.error().text();
    return {.release_dsse = {envelope.value_or("")}, .wrapped_key = wrapped};
  }
  // The spaces around "research" are deliberate: the client has to pass the text on without
  // trimming, which the expected offer body checks.
  OfferBody Bid() const {
    return {.buyer_wrap_key = buyerKeys_.public_keys.wrap,
            .currency = "usd",
            .exclusivity = "none",
            .expires_at = 1700086400,
            .price_cents = 500,
            .term_days = 30,
            .use = " research "};
  }

  standin::testing::Package pkg_;
  // New random keys for each test, so expected bodies are put together from these fields and not
  // from fixed text.
  format::GeneratedKeys buyerKeys_ = format::GenerateKeys(SystemEntropy());
  format::Sample showcase_{std::string(format::kKindShowcase), format::ReleasedRecord{{"city", std::nullopt}}, {}};
  Client buyer_;
};

// The whole road of one upload and one deal, each call checked for the
// request it made and what it made of the answer.
TEST_F(TradeTest, UploadOfferDealReleaseDelivery) {
  // Registration comes before the upload, which can be refused with "keys_not_registered". From
  // here each step uses an id returned by an earlier one, so the order cannot be changed.
  auto registered = RegisterKeys(client_, ctx_, pkg_.keys.public_keys);
  ASSERT_TRUE(registered.has_value()) << registered.error().text();
  EXPECT_EQ(Last().target, "/qx/v1/keys");
  EXPECT_EQ(Last().body, R"({"sign":")" + pkg_.keys.public_keys.sign + R"(","wrap":")" + pkg_.keys.public_keys.wrap +
                             R"("})");
  EXPECT_THAT(registered->text, HasSubstr(R"("status":"registered")"));

  auto ticket = Upload(client_, ctx_, Record());
  ASSERT_TRUE(ticket.has_value()) << ticket.error().text();
  EXPECT_EQ(Last().target, "/qx/v1/uploads");
  // Keys sorted, the attestation keys left out, the samples as records.
  EXPECT_EQ(Last().body, R"({"catalog":{},"catalog_dsse":)" + pkg_.envelope +
                             R"(,"consent_dsse":{"payloadType":"x"},"consent_text":"consent","samples":[)" +
                             json::Write(showcase_) + "]}");
  EXPECT_EQ(ticket->upload_id, pkg_.predicate.upload_id);
  EXPECT_EQ(ticket->state, "challenge");
  EXPECT_EQ(ticket->challenge_nonce.size(), 64u);

  // Only the status matters here; the call hands back no answer to read.
  ASSERT_TRUE(SendChallengeAnswers(client_, ctx_, ticket->upload_id, Answers()).has_value());
  const std::string upload = "/qx/v1/uploads/" + pkg_.predicate.upload_id;
  EXPECT_EQ(Last().target, upload + "/challenge");
  EXPECT_EQ(Last().body, R"({"samples":[{"kind":"challenge","record":{"city":"Oslo"},"proof":)" +
                             json::Write(pkg_.proof) + "}]}");

  std::string file = WriteFile("data.sealed", pkg_.ciphertext);
  auto stored = UploadSealedData(client_, ctx_, ticket->upload_id, file, pkg_.predicate.seal.ciphertext_sha256,
                                 pkg_.predicate.seal.ciphertext_size);
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().target, upload + "/ciphertext");
  EXPECT_EQ(stored->state, "listed");
  ASSERT_FALSE(stored->listing_id.empty());

  // The two sides alternate by client: the buyer offers, funds and collects, the seller accepts
  // and releases.
  auto offered = Offer(buyer_, ctx_, stored->listing_id, Bid());
  ASSERT_TRUE(offered.has_value()) << offered.error().text();
  EXPECT_EQ(Last().target, "/qx/v1/listings/" + stored->listing_id + "/offers");
  EXPECT_EQ(Last().body, R"({"buyer_wrap_key":")" + buyerKeys_.public_keys.wrap +
                             R"(","currency":"usd","exclusivity":"none","expires_at":1700086400,)"
                             R"("price_cents":500,"term_days":30,"use":" research "})");
  // Offer returns the raw JSON, so the id needed for the next step is read out of it here.
  const std::string offerID = json::ReadLenient<idsAnswer>(offered->text)->offer_id;
  ASSERT_FALSE(offerID.empty()) << offered->text;

  auto accepted = AcceptOffer(client_, ctx_, offerID);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_EQ(Last().target, "/qx/v1/offers/" + offerID + "/accept");
  EXPECT_EQ(Last().body, "{}");
  const std::string dealID = json::ReadLenient<idsAnswer>(accepted->text)->id;
  ASSERT_FALSE(dealID.empty()) << accepted->text;

  auto funded = FundDeal(buyer_, ctx_, dealID);
  ASSERT_TRUE(funded.has_value()) << funded.error().text();
  EXPECT_EQ(Last().target, "/qx/v1/deals/" + dealID + "/fund");
  EXPECT_EQ(Last().body, "{}");
  EXPECT_THAT(funded->text, HasSubstr(R"("state":"funded")"));

  // Built now and not earlier because the signed release names the deal, whose id exists only once
  // the offer is accepted.
  const ReleaseRequest request = Request(dealID);
  auto released = Release(client_, ctx_, dealID, request);
  ASSERT_TRUE(released.has_value()) << released.error().text();
  EXPECT_EQ(Last().target, "/qx/v1/deals/" + dealID + "/release");
  // The wrapped key in declaration order (purpose first), not canonical.
  EXPECT_EQ(Last().body, R"({"release_dsse":)" + request.release_dsse.text + R"(,"wrapped_key":{"purpose":)" +
                             R"("buyer-release","upload_id":")" + pkg_.predicate.upload_id + R"(","deal_id":")" +
                             dealID + R"(","recipient":")" + buyerKeys_.public_keys.wrap + R"(","enc":")" +
                             std::string(64, 'e') + R"(","ct":")" + std::string(96, 'c') + R"("}})");
  EXPECT_THAT(released->text, HasSubstr(R"("state":"funded")"));

  // The delivery is compared with what the seller put in earlier: the catalog envelope, the
  // sample, the listing and the wrapped key, which comes back in canonical form although it was
  // sent in declaration order.
  auto d = GetDelivery(buyer_, ctx_, dealID);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(Last().target, "/qx/v1/deals/" + dealID + "/delivery");
  EXPECT_EQ(d->wrapped_key.text, *format::Canonical(request.wrapped_key));
  EXPECT_EQ(d->catalog_dsse.text, pkg_.envelope);
  EXPECT_EQ(d->listing_id, stored->listing_id);
  ASSERT_EQ(d->samples.size(), 1u);
  EXPECT_EQ(d->samples[0].text, json::Write(showcase_));
  auto sealed = SealedDataPath(dealID);
  ASSERT_TRUE(sealed.has_value());
  // The path the server names must equal the one the client builds itself, which is the one used
  // for the download below.
  EXPECT_EQ(d->ciphertext_url, *sealed);
  ASSERT_TRUE(Download(buyer_, ctx_, *sealed, dir_ + "/got.sealed", pkg_.predicate.seal.ciphertext_sha256,
                       pkg_.predicate.seal.ciphertext_size)
                  .has_value());
  EXPECT_EQ(ReadFile(dir_ + "/got.sealed"), pkg_.ciphertext);
}

// The id is escaped by the same rule as in Segment: "d/1?x" becomes "d%2F1%3Fx", and ".." is
// refused rather than placed in the path.
TEST(SealedDataPath, OneSegment) {
  EXPECT_EQ(*SealedDataPath("d1"), "/qx/v1/deals/d1/ciphertext");
  EXPECT_EQ(*SealedDataPath("d/1?x"), "/qx/v1/deals/d%2F1%3Fx/ciphertext");
  auto bad = SealedDataPath("..");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kErrInvalidID));
}

// Every call against the answers it must refuse: each endpoint's status
// and malformed replies, and ids that would change the path.
TEST_F(TradeTest, CallsRefuseWhatTheyCannotUse) {
  std::string file = WriteFile("data.sealed", pkg_.ciphertext);
  using Call = std::function<Status(std::string_view id)>;
  // The calls return different types; this keeps the error or plain success, so that they fit one
  // function type in the table.
  auto status = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  struct Endpoint {
    const char* name;
    std::string method, path;  // the path for the id "x1"
    Call call;
  };
  // The entries capture by reference and must not outlive the test. Calls without an id ignore
  // their argument. The deal named in the Release request does not match "x1", which is harmless
  // because the injected reply answers by method and path.
  const Endpoint endpoints[] = {
      {"RegisterKeys", "POST", "/qx/v1/keys",
       [&](std::string_view) { return status(RegisterKeys(client_, ctx_, pkg_.keys.public_keys)); }},
      {"Offer", "POST", "/qx/v1/listings/x1/offers",
       [&](std::string_view id) { return status(Offer(buyer_, ctx_, id, Bid())); }},
      {"AcceptOffer", "POST", "/qx/v1/offers/x1/accept",
       [&](std::string_view id) { return status(AcceptOffer(client_, ctx_, id)); }},
      {"FundDeal", "POST", "/qx/v1/deals/x1/fund",
       [&](std::string_view id) { return status(FundDeal(buyer_, ctx_, id)); }},
      {"Upload", "POST", "/qx/v1/uploads", [&](std::string_view) { return status(Upload(client_, ctx_, Record())); }},
      {"SendChallengeAnswers", "POST", "/qx/v1/uploads/x1/challenge",
       [&](std::string_view id) { return SendChallengeAnswers(client_, ctx_, id, Answers()); }},
      {"UploadSealedData", "PUT", "/qx/v1/uploads/x1/ciphertext",
       [&](std::string_view id) {
         return status(UploadSealedData(client_, ctx_, id, file, pkg_.predicate.seal.ciphertext_sha256,
                                        pkg_.predicate.seal.ciphertext_size));
       }},
      {"Release", "POST", "/qx/v1/deals/x1/release",
       [&](std::string_view id) { return status(Release(client_, ctx_, id, Request("d0000000000000000000000001"))); }},
      {"GetDelivery", "GET", "/qx/v1/deals/x1/delivery",
       [&](std::string_view id) { return status(GetDelivery(buyer_, ctx_, id)); }},
  };
  struct Reply {
    Fault fault;
    std::string err;  // "" = accepted
    bool readsBody;   // false: only for the call that reads no answer
    const char* why;
  };
  // The last row shows that a reply may lack the members a call is interested in: an object with
  // an unrelated member is still accepted.
  const Reply replies[] = {
      {{.status = 404, .body = R"({"error":"no such thing"})"}, "client: HTTP 404", true, "not found"},
      {{.status = 409, .body = R"({"error":"conflict"})"}, "client: HTTP 409", true, "a state conflict"},
      {{.status = 302, .headers = {{"Location", "/qx/v1/me"}}}, "client: HTTP 302", true, "a redirect not followed"},
      {{.status = 200, .body = "not json"}, json::kErrSyntax.text, true, "a reply that is not JSON"},
      {{.status = 200}, json::kErrSyntax.text, true, "an empty reply is no JSON value"},
      {{.status = 200, .body = R"({"upload_id":"u"} {})"}, json::kErrSyntax.text, true, "trailing data"},
      {{.status = 200, .body = R"({"state":"listed"})"}, "", true, "any JSON object"},
  };
  // Nine calls times seven replies, 63 pairs, each with its method and path filled in from the
  // endpoint.
  for (const Endpoint& e : endpoints) {
    for (const Reply& r : replies) {
      SCOPED_TRACE(std::string(e.name) + ": " + r.why);
      standin::ClearFaults(market_);
      Fault f = r.fault;
      f.method = e.method;
      f.path = e.path;
      standin::Inject(market_, f);
      Status got = e.call("x1");
      // The last request must still be the call's own, which for the redirect row shows that its
      // target was not asked for.
      EXPECT_EQ(Last().target, e.path);
      // The challenge's answer is not read beyond its status.
      const bool bodyUnread = std::string(e.name) == "SendChallengeAnswers";
      // For the call that reads no body, the three rows with a syntax error turn into successes,
      // as their status is 200.
      if (r.err.empty() || (bodyUnread && r.err == json::kErrSyntax.text)) {
        EXPECT_TRUE(got.has_value()) << got.error().text();
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text(), r.err);
      }
    }
  }
  // An answer of the wrong shape for a typed record: the JSON reader's text.
  standin::ClearFaults(market_);
  // The JSON is well formed but a number stands where a string belongs. Only the "json: " prefix
  // is compared, as the rest of the text depends on the mismatch.
  standin::Inject(market_, {.path = "/qx/v1/uploads", .status = 200, .body = R"({"upload_id":7})"});
  auto ticket = Upload(client_, ctx_, Record());
  ASSERT_FALSE(ticket.has_value());
  EXPECT_THAT(ticket.error().text(), ::testing::StartsWith("json: "));
  standin::Inject(market_, {.path = "/qx/v1/deals/x1/delivery", .status = 200, .body = R"({"samples":{}})"});
  auto delivery = GetDelivery(buyer_, ctx_, "x1");
  ASSERT_FALSE(delivery.has_value());
  EXPECT_THAT(delivery.error().text(), ::testing::StartsWith("json: "));

  // The sealed data is sent only when it is what the package sealed, and
  // only 200 takes it.
  size_t before = Count();
  auto wrong = UploadSealedData(client_, ctx_, "x1", file, Sha256Hex("other"), pkg_.predicate.seal.ciphertext_size);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(kErrDigestMismatch));
  EXPECT_EQ(Count(), before);
  // A different id gives this reply a path of its own, apart from those injected above.
  standin::Inject(market_, {.method = "PUT", .path = "/qx/v1/uploads/x2/ciphertext", .status = 201, .body = "{}"});
  auto created = UploadSealedData(client_, ctx_, "x2", file, pkg_.predicate.seal.ciphertext_sha256,
                                  pkg_.predicate.seal.ciphertext_size);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "client: HTTP 201");

  // An id is one segment: a '/' is escaped, and one that would be a path
  // step of its own is refused before any request.
  for (const Endpoint& e : endpoints) {
    // RegisterKeys and Upload have no id in their paths, so there is nothing to escape or refuse.
    if (e.path.find("x1") == std::string::npos) continue;
    SCOPED_TRACE(e.name);
    standin::ClearFaults(market_);
    std::string escaped = e.path;
    // Replaces the two characters of "x1", giving for example "/qx/v1/deals/a%2Fb/fund" for the id
    // "a/b".
    escaped.replace(escaped.find("x1"), 2, "a%2Fb");
    standin::Inject(market_, {.method = e.method, .path = escaped, .status = 200, .body = "{}"});
    EXPECT_TRUE(e.call("a/b").has_value());
    EXPECT_EQ(Last().target, escaped);
    size_t sent = Count();
    for (const char* bad : {"", ".", ".."}) {
      Status refused = e.call(bad);
      ASSERT_FALSE(refused.has_value()) << bad;
      EXPECT_TRUE(refused.error().Is(kErrInvalidID)) << bad;
    }
    EXPECT_EQ(Count(), sent);
  }
}

// Each named refusal against every call: its meaning on the requests the
// marketplace sends it to, the bare status on every other one.
TEST_F(TradeTest, RefusalsNamedOnlyWhereTheyApply) {
  // The file has to match digest and size, or UploadSealedData would fail locally and its refusal
  // would not be tested.
  const std::string file = WriteFile("data.sealed", pkg_.ciphertext);
  const std::string& digest = pkg_.predicate.seal.ciphertext_sha256;
  const int64_t size = pkg_.predicate.seal.ciphertext_size;
  auto status = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  struct Call {
    const char* name;
    std::function<Status(const Client&)> run;
    std::vector<std::string_view> named;  // the codes it names
  };
  // The last column is the full list of codes a call may name, so a new named refusal needs its
  // entry here. Download first removes its target so that it starts with nothing held in each
  // round.
  const Call calls[] = {
      {"Me", [&](const Client& c) { return status(Me(c, ctx_)); }, {}},
      {"GetDeclarationIdentity", [&](const Client& c) { return status(GetDeclarationIdentity(c, ctx_)); }, {}},
      {"GetDeal", [&](const Client& c) { return status(GetDeal(c, ctx_, "d1")); }, {}},
      {"Deals", [&](const Client& c) { return status(Deals(c, ctx_)); }, {}},
      {"DeclarationStatus", [&](const Client& c) { return status(DeclarationStatus(c, ctx_)); }, {}},
      {"GetDeclarationText", [&](const Client& c) { return status(GetDeclarationText(c, ctx_)); }, {}},
      {"Declare", [&](const Client& c) { return status(Declare(c, ctx_, "text", "{}")); }, {}},
      {"RegisterKeys", [&](const Client& c) { return status(RegisterKeys(c, ctx_, pkg_.keys.public_keys)); }, {}},
      {"Offer", [&](const Client& c) { return status(Offer(c, ctx_, "l1", Bid())); }, {}},
      {"AcceptOffer", [&](const Client& c) { return status(AcceptOffer(c, ctx_, "o1")); }, {"offer_accepted"}},
      {"FundDeal", [&](const Client& c) { return status(FundDeal(c, ctx_, "d1")); }, {"deal_funded"}},
      {"Upload",
       [&](const Client& c) { return status(Upload(c, ctx_, Record())); },
       {"upload_listed", "keys_not_registered", "other_seller_keys"}},
      {"SendChallengeAnswers", [&](const Client& c) { return SendChallengeAnswers(c, ctx_, "u1", Answers()); },
       {"upload_listed"}},
      {"UploadSealedData",
       [&](const Client& c) { return status(UploadSealedData(c, ctx_, "u1", file, digest, size)); },
       {}},
      {"Release",
       [&](const Client& c) { return status(Release(c, ctx_, "d1", Request("d0000000000000000000000001"))); },
       {"other_package"}},
      {"GetDelivery", [&](const Client& c) { return status(GetDelivery(c, ctx_, "d1")); }, {"key_not_released"}},
      {"Download",
       [&](const Client& c) {
         std::filesystem::remove(dir_ + "/got");
         return Download(c, ctx_, "/qx/v1/deals/d1/ciphertext", dir_ + "/got", digest, size);
       },
       {}},
  };
  struct Code {
    int status;
    std::string_view code;
    const ErrorCode* meaning;
  };
  const Code codes[] = {
      {409, "deal_funded", &kErrDealFunded},
      {409, "offer_accepted", &kErrOfferAccepted},
      {409, "upload_listed", &kErrUploadListed},
      {409, "key_not_released", &kErrKeyNotReleased},
      {403, "keys_not_registered", &kErrKeysNotRegistered},
      {422, "other_seller_keys", &kErrOtherSellerKeys},
      {422, "other_package", &kErrOtherPackage},
  };
  // Seven codes against seventeen calls. "upload_listed", for instance, gives its own meaning to
  // Upload and SendChallengeAnswers, but "client: HTTP 409" to FundDeal.
  for (const Code& code : codes) {
    // Sends the whole body with the head, so that a missing name cannot be blamed on a body that
    // came late.
    SlowRefusalServer server(SlowRefusalServer::Body::kWhole,
                             R"({"error":"x","code":")" + std::string(code.code) + R"("})", code.status);
    auto c = New(server.Url(), key_);
    ASSERT_TRUE(c.has_value());
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(call.name) + " answered " + std::string(code.code));
      const bool named = std::find(call.named.begin(), call.named.end(), code.code) != call.named.end();
      Status got = call.run(*c);
      ASSERT_FALSE(got.has_value());
      const std::string bare = "client: HTTP " + std::to_string(code.status);
      EXPECT_EQ(got.error().text(), named ? std::string(code.meaning->text) : bare);
      // Holds for named and bare refusals alike, so general handling of HTTP errors does not
      // depend on the name.
      EXPECT_TRUE(got.error().Is(kErrHTTP));
    }
  }
}

// A body the writer cannot write is refused before anything is sent.
TEST_F(TradeTest, UnwritableBodiesNeverSent) {
  // Raw members are written into the body as they are, so text that is not JSON would spoil the
  // whole request. It has to be found while the body is written, before a connection is made.
  UploadRecord record = Record();
  record.catalog = {"{not json"};
  auto upload = Upload(client_, ctx_, record);
  ASSERT_FALSE(upload.has_value());
  EXPECT_TRUE(upload.error().Is(json::kErrInvalidRaw));
  ReleaseRequest request = Request("d0000000000000000000000001");
  // Cut off after the comma, so the array has no end. The rest of the request is valid, which
  // leaves this member as the cause.
  request.release_dsse = {"[1,"};
  auto release = Release(client_, ctx_, "d0000000000000000000000001", request);
  ASSERT_FALSE(release.has_value());
  EXPECT_TRUE(release.error().Is(json::kErrInvalidRaw));
  EXPECT_EQ(Count(), 0u);
}

}  // namespace
}  // namespace vemra::client
