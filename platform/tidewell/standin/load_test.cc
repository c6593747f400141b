// The stand-in under hostile or heavy use: what it settles on a request's
// head alone, its time-outs, its bounded pool, the sealed data streamed to
// and from a file, and the program itself holding up under a thousand idle
// connections, huge unauthenticated bodies, a lack of descriptors, one
// party trickling bodies beside heads without a key, eight parties each
// reading a download slowly or trickling a body beside a ninth, downloads
// abandoned halfway, and sixteen parties keeping large bodies open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/files/files.h"
#include "base/files/tempdir_test.h"
#include "platform/tidewell/client/client.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/standin/standin.h"
#include "platform/tidewell/standin/test_http.h"
#include "platform/tidewell/standin/test_package.h"

namespace vemra::standin {
namespace {

using testing::BodyOf;
using testing::Connect;
using testing::Exchange;
using testing::Package;
using testing::ReadAll;
using testing::ReadAnswer;
using testing::Request;
using testing::StatusOf;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint64_t kHugeBody = 200ull * 1024 * 1024;
// The listing of the one upload a test makes.
constexpr std::string_view kListing = "l0000000000000000000000001";

std::string Up(const Package& pkg) { return "/qx/v1/uploads/" + pkg.predicate.upload_id; }

// The string field `name` of an answer's JSON body, or "".
std::string FieldOf(const std::string& answer, const std::string& name) {
  const std::string body = BodyOf(answer), key = "\"" + name + "\":\"";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

// Gives `seller` `pkg`'s keys and makes its upload wait for its sealed
// data.
void Pending(const Standin& s, std::string_view seller, const std::string& key, const Package& pkg) {
  ASSERT_TRUE(SetKeys(s, seller, {pkg.keys.public_keys.sign, pkg.keys.public_keys.wrap}));
  ASSERT_EQ(StatusOf(Exchange(s.port, Request("POST", "/qx/v1/uploads", key, pkg.Upload()))), 200);
  ASSERT_EQ(StatusOf(Exchange(s.port, Request("POST", Up(pkg) + "/challenge", key, pkg.Challenge(pkg.proof)))), 200);
}

// Opens a deal of `buyer` on the listing of `pkg` (its sealed data
// stored), funded and with the key released, and sets `deal` to its path.
void ReleasedDeal(const Standin& s, const Package& pkg, const std::string& sellerKey, std::string_view buyer,
                  const std::string& buyerKey, std::string& deal) {
  Package own;
  ASSERT_TRUE(SetKeys(s, buyer, {own.keys.public_keys.sign, own.keys.public_keys.wrap}));
  std::string offer = R"({"buyer_wrap_key":")" + own.keys.public_keys.wrap +
                      R"(","currency":"usd","exclusivity":"none","expires_at":1,"price_cents":500,"term_days":30,"use":"research"})";
  std::string offered =
      Exchange(s.port, Request("POST", "/qx/v1/listings/" + std::string(kListing) + "/offers", buyerKey, offer));
  ASSERT_EQ(StatusOf(offered), 200) << offered;
  std::string accepted =
      Exchange(s.port, Request("POST", "/qx/v1/offers/" + FieldOf(offered, "offer_id") + "/accept", sellerKey, "{}"));
  ASSERT_EQ(StatusOf(accepted), 200) << accepted;
  const std::string id = FieldOf(accepted, "id");
  deal = "/qx/v1/deals/" + id;
  ASSERT_EQ(StatusOf(Exchange(s.port, Request("POST", deal + "/fund", buyerKey, "{}"))), 200);
  format::WrappedKey wrapped{"buyer-release", pkg.predicate.upload_id, id, own.keys.public_keys.wrap,
                             std::string(64, 'e'), std::string(96, 'c')};
  std::string canonical = *format::Canonical(wrapped);
  format::KeyReleasePredicate release{id,
                                      pkg.predicate.upload_id,
                                      pkg.predicate.seal.ciphertext_sha256,
                                      pkg.predicate.seal.key_commit,
                                      wrapped.recipient,
                                      Sha256Hex(canonical),
                                      1};
  std::string releaseBody = R"({"release_dsse":)" +
                            *format::SignStatement(*HexDecode(pkg.keys.key_file.sign_priv), "wrapped-key.json",
                                                   Sha256Hex(canonical), format::kKeyReleasePredicateType, release) +
                            R"(,"wrapped_key":)" + canonical + "}";
  ASSERT_EQ(StatusOf(Exchange(s.port, Request("POST", deal + "/release", sellerKey, releaseBody))), 200);
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/standin_load.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    Stop(s_);
    fs::remove_all(dir_);
  }
  void StartWith(Options o) {
    o.state_dir = dir_ + "/m";
    auto s = Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    s_ = *s;
    key_ = *AddParty(s_, "seller");
  }
  void Pending(const Package& pkg) { ASSERT_NO_FATAL_FAILURE(standin::Pending(s_, "seller", key_, pkg)); }
  // Names in the state folder that are temporary sealed files.
  size_t Temporaries() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/m")) n += e.path().filename().string().starts_with(".sealed-");
    return n;
  }

  std::string dir_;
  Standin s_;
  std::string key_;
};

// Sends only a head announcing `length` body bytes and returns the answer:
// one that comes at all was decided without the body.
std::string HeadOnly(int port, const std::string& method, const std::string& path, const std::string& key,
                     uint64_t length) {
  int fd = Connect(port, 5);
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
  if (!key.empty()) head += "Authorization: Bearer " + key + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string answer = ReadAnswer(fd);
  ::close(fd);
  return answer;
}

TEST_F(Load, RefusedOnTheHeadAlone) {
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  Package pkg;
  ASSERT_NO_FATAL_FAILURE(Pending(pkg));
  struct Case {
    std::string method, path, key;
    uint64_t length;
    int status;
    const char* why;
  } cases[] = {
      {"PUT", Up(pkg) + "/ciphertext", "", kHugeBody, 401, "no key: nothing of the body is read"},
      {"POST", "/qx/v1/uploads", "fhk_0000", kHugeBody, 401, "an unknown key"},
      {"POST", "/qx/v1/keys", key_, kHugeBody, 413, "a JSON body beyond what is held in memory"},
      {"PUT", Up(pkg) + "/ciphertext", key_, kHugeBody, 422, "sealed data of another size than signed"},
      {"PUT", "/qx/v1/uploads/unknown/ciphertext", key_, 3000, 404, "no such upload"},
      {"POST", "/elsewhere", key_, kHugeBody, 404, "outside the API"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf(HeadOnly(s_.port, c.method, c.path, c.key, c.length)), c.status) << c.why;
  }
  EXPECT_EQ(Temporaries(), 0u);
  // The upload still takes its data afterwards.
  EXPECT_EQ(StatusOf(Exchange(s_.port, Request("PUT", Up(pkg) + "/ciphertext", key_, pkg.ciphertext))), 200);
}

TEST_F(Load, SlowClientsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(StartWith({.head_timeout_ms = 300, .read_timeout_ms = 300}));
  auto closedWithin = [](int fd, milliseconds bound) {
    auto t0 = steady_clock::now();
    std::string got = ReadAll(fd);
    ::close(fd);
    return std::pair{got, steady_clock::now() - t0 < bound};
  };
  // A head that never ends is dropped, and so is one that trickles in.
  int partial = Connect(s_.port, 5);
  ::send(partial, "GET /qx/v1/me HTTP/1.1\r\n", 24, MSG_NOSIGNAL);
  auto [partialGot, partialQuick] = closedWithin(partial, milliseconds(3000));
  EXPECT_EQ(partialGot, "");
  EXPECT_TRUE(partialQuick);
  int trickle = Connect(s_.port, 5);
  const std::string head = "GET /qx/v1/me HTTP/1.1\r\nAuthorization: Bearer " + key_ + "\r\n\r\n";
  bool refused = false;
  for (size_t i = 0; i < head.size() && !refused; ++i) {
    refused = ::send(trickle, &head[i], 1, MSG_NOSIGNAL) != 1;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(refused || ReadAll(trickle).empty()) << "a head trickled over seconds is never served";
  ::close(trickle);
  // A body that stops coming ends the request with 408.
  int stalled = Connect(s_.port, 5);
  std::string body = "POST /qx/v1/keys HTTP/1.1\r\nAuthorization: Bearer " + key_ + "\r\nContent-Length: 100\r\n\r\n{";
  ::send(stalled, body.data(), body.size(), MSG_NOSIGNAL);
  auto [stalledGot, stalledQuick] = closedWithin(stalled, milliseconds(3000));
  EXPECT_EQ(StatusOf(stalledGot), 408);
  EXPECT_TRUE(stalledQuick);
  EXPECT_EQ(StatusOf(Exchange(s_.port, Request("GET", "/qx/v1/me", key_))), 200);
}

TEST_F(Load, FullPoolAnswers503) {
  ASSERT_NO_FATAL_FAILURE(StartWith({.workers = 1, .queue = 1}));
  Inject(s_, {.path = "/qx/v1/me", .stall = true});
  auto held = std::async(std::launch::async, [&] { return Exchange(s_.port, Request("GET", "/qx/v1/me", key_)); });
  while (Requests(s_).empty()) std::this_thread::sleep_for(milliseconds(5));
  // The one worker is held: one more request waits in the queue, the next
  // is refused at once.
  auto second = std::async(std::launch::async, [&] { return Exchange(s_.port, Request("GET", "/qx/v1/deals", key_)); });
  auto third = std::async(std::launch::async, [&] { return Exchange(s_.port, Request("GET", "/qx/v1/deals", key_)); });
  bool oneRefused = false;
  for (int i = 0; i < 500 && !oneRefused; ++i) {
    oneRefused = second.wait_for(milliseconds(10)) == std::future_status::ready ||
                 third.wait_for(milliseconds(10)) == std::future_status::ready;
  }
  ASSERT_TRUE(oneRefused);
  Stop(s_);
  std::string a = second.get(), b = third.get();
  EXPECT_EQ(StatusOf(a) + StatusOf(b), 503) << a << b;  // one 503, one closed unanswered at the stop
  EXPECT_EQ(held.get(), "");
}

// A head whose lines end in a bare line feed, as simple clients send it,
// is answered as one ending them in CRLF.
TEST_F(Load, BareLineFeedHeadsAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  const std::string auth = "Authorization: Bearer " + key_;
  struct Case {
    std::string request;
    int status;
    const char* why;
  } cases[] = {
      {"GET /qx/v1/me HTTP/1.1\n" + auth + "\n\n", 200, "every line ends in LF"},
      {"GET /qx/v1/me HTTP/1.1\r\n" + auth + "\n\r\n", 200, "a header line ends in LF, the head in CRLF"},
      {"GET /qx/v1/me HTTP/1.1\n" + auth + "\r\n\n", 200, "the head ends in LF after a CRLF line"},
      {"POST /qx/v1/keys HTTP/1.1\n" + auth + "\nContent-Length: 2\n\n{}", 400, "the body follows the LF head"},
      {"GET /qx/v1/me HTTP/1.1\nHost: x\n\n", 401, "settled on the head alone: no key"},
      {"GET /elsewhere HTTP/1.1\n\n", 404, "a request line alone"},
  };
  for (const Case& c : cases) {
    std::string got = Exchange(s_.port, c.request);
    EXPECT_EQ(StatusOf(got), c.status) << c.why << ": " << got;
  }
}

// A party's first body still coming has room of its own; the others take
// at most half the queue, and half a party's share of requests: beyond
// either, a body that did not come with its head is refused as busy on the
// head, while a party's first body and a request that came whole are still
// admitted. Each head asks to continue, so that the program's decision
// comes at once: 100 for a body it waits for, 503 for one it refuses.
TEST_F(Load, BodiesStillComingTakeHalfTheQueue) {
  ASSERT_NO_FATAL_FAILURE(StartWith({.queue = 8, .party_connections = 4}));
  std::vector<std::string> keys{key_};
  for (int i = 1; i < 5; ++i) keys.push_back(*AddParty(s_, "party-" + std::to_string(i)));
  struct Case {
    size_t party;
    int status;
    const char* why;
  } cases[] = {
      {0, 100, "a party's first body: its own room"},
      {0, 100, "its second: the first of the shared half"},
      {0, 503, "its third: beyond half its share"},
      {1, 100, "another party's first"},
      {1, 100, "its second"},
      {2, 100, "a third party's first"},
      {2, 100, "its second"},
      {3, 100, "a fourth party's first"},
      {3, 100, "its second: half the queue now waits for bodies"},
      {4, 100, "a fifth party's first, while half the queue waits"},
      {4, 503, "its second: beyond half the queue"},
  };
  std::vector<int> open;
  for (const Case& c : cases) {
    int fd = Connect(s_.port, 10);
    const std::string head = "POST /qx/v1/keys HTTP/1.1\r\nAuthorization: Bearer " + keys[c.party] +
                             "\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const std::string got(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(StatusOf(got), c.status) << c.why << ": " << got;
    open.push_back(fd);
  }
  const std::string me = Exchange(s_.port, Request("GET", "/qx/v1/me", keys[4]));
  EXPECT_EQ(StatusOf(me), 200) << "a request that came whole, while half the queue waits: " << me;
  for (int fd : open) ::close(fd);
}

// A party asking one request after another, as the client does, is never
// told it is busy: the worker that answered one may run again only after
// the next has come, with busy threads beside it.
TEST_F(Load, OneRequestAfterAnotherIsNeverBusy) {
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  const std::string me = Request("GET", "/qx/v1/me", key_);
  int busy = 0, asked = 0;
  {
    files::testing::BusyThreads load(2 * static_cast<int>(std::thread::hardware_concurrency()));
    for (; asked < 10000 && busy == 0; ++asked) {
      int fd = Connect(s_.port);
      ::send(fd, me.data(), me.size(), MSG_NOSIGNAL);
      busy += StatusOf(ReadAnswer(fd)) == 503;  // done at the answer's last byte, not at the close
      ::close(fd);
    }
  }
  EXPECT_EQ(busy, 0) << "refused as busy at request " << asked;
}

// A request whose client went away while it waited for a worker no longer
// counts against its party's share: the party is served again rather than
// told it is busy.
TEST_F(Load, AbandonedRequestsNoLongerCount) {
  ASSERT_NO_FATAL_FAILURE(StartWith({.workers = 1}));
  const std::string holderKey = *AddParty(s_, "holder");
  Inject(s_, {.path = "/qx/v1/me", .stall = true});
  int held = Connect(s_.port);
  const std::string stalled = Request("GET", "/qx/v1/me", holderKey);
  ::send(held, stalled.data(), stalled.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 1000 && Requests(s_).empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_FALSE(Requests(s_).empty());
  // As many requests as the seller's share wait behind it, and their
  // clients give up.
  const std::string deals = Request("GET", "/qx/v1/deals", key_);
  std::vector<int> abandoned;
  for (int i = 0; i < Options{}.party_connections; ++i) {
    abandoned.push_back(Connect(s_.port));
    ::send(abandoned.back(), deals.data(), deals.size(), MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(milliseconds(300));  // their heads taken
  for (int fd : abandoned) ::close(fd);
  std::this_thread::sleep_for(milliseconds(300));
  auto next = std::async(std::launch::async, [&] { return Exchange(s_.port, deals); });
  const bool atOnce = next.wait_for(milliseconds(500)) == std::future_status::ready;
  ::close(held);  // the worker is free again
  std::string got = next.get();
  EXPECT_FALSE(atOnce) << "answered before a worker was free";
  EXPECT_EQ(StatusOf(got), 200) << got;
}

// Sealed data above what a body in memory may hold goes to a file as it
// arrives, and comes back from it whole or by ranges.
TEST_F(Load, SealedDataStreamsThroughAFile) {
  ASSERT_NO_FATAL_FAILURE(StartWith({}));
  std::string sealed(40u * 1024 * 1024, '\0');
  for (size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<char>((i * 2654435761u) >> 13);
  Package pkg(sealed);
  ASSERT_NO_FATAL_FAILURE(Pending(pkg));

  // A wrong body of the right size, and bodies that end early: refused, no
  // temporary file left, the upload still waiting for its data.
  std::string wrong = sealed;
  wrong[wrong.size() / 2] ^= 1;
  EXPECT_EQ(StatusOf(Exchange(s_.port, Request("PUT", Up(pkg) + "/ciphertext", key_, wrong))), 422);
  EXPECT_EQ(Temporaries(), 0u);
  // A cut client stops sending, which the server meets as the end of the
  // stream, as when it closes. The server answers only once it has let the
  // upload go, so the client waits for that answer: after a plain close
  // there is nothing to wait for, and a folder the server has not written
  // to yet looks the same as one it has cleaned.
  const std::string whole = Request("PUT", Up(pkg) + "/ciphertext", key_, sealed);
  const size_t head = whole.size() - sealed.size();
  struct Cut {
    size_t body;  // bytes of it sent
    const char* why;
  } cuts[] = {
      {0, "the head alone"},
      {1000, "within the bytes that come with the head"},
      {1u << 20, "past them"},
      {sealed.size() - 1, "one byte short"},
  };
  for (const Cut& c : cuts) {
    int fd = Connect(s_.port);
    EXPECT_EQ(::send(fd, whole.data(), head + c.body, MSG_NOSIGNAL), static_cast<ssize_t>(head + c.body)) << c.why;
    ::shutdown(fd, SHUT_WR);
    std::string answer = ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(StatusOf(answer), 400) << c.why << ": " << answer;
    EXPECT_EQ(Temporaries(), 0u) << c.why;
  }

  Context ctx = Context::Background();
  auto seller = *client::New(s_.url, key_);
  const std::string file = dir_ + "/data.sealed";
  ASSERT_TRUE(files::WritePrivateFile(file, sealed).has_value());
  auto listed = client::UploadFile(seller, ctx, Up(pkg) + "/ciphertext", file, Sha256Hex(sealed), sealed.size());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(HeaderOf(Requests(s_).back(), "Content-Length"), std::to_string(sealed.size()));
  EXPECT_EQ(Requests(s_).back().body, "");  // never held
  EXPECT_EQ(Temporaries(), 0u);

  // A deal to download it.
  auto buyerKey = *AddParty(s_, "buyer");
  std::string deal;
  ASSERT_NO_FATAL_FAILURE(ReleasedDeal(s_, pkg, key_, "buyer", buyerKey, deal));

  auto buyerClient = *client::New(s_.url, buyerKey);
  ASSERT_TRUE(client::Download(buyerClient, ctx, deal + "/ciphertext", dir_ + "/got", Sha256Hex(sealed), sealed.size())
                  .has_value());
  const std::string size = std::to_string(sealed.size());
  struct Range {
    std::string header;
    int status;
    std::string content_range;  // "" for none
    size_t from, count;
    const char* why;
  } ranges[] = {
      {"bytes=0-", 206, "bytes 0-" + std::to_string(sealed.size() - 1) + "/" + size, 0, sealed.size(), "all"},
      {"bytes=10-19", 206, "bytes 10-19/" + size, 10, 10, "a middle part"},
      {"bytes=" + std::to_string(sealed.size() - 1) + "-", 206,
       "bytes " + std::to_string(sealed.size() - 1) + "-" + std::to_string(sealed.size() - 1) + "/" + size,
       sealed.size() - 1, 1, "the last byte"},
      {"bytes=5-" + std::to_string(sealed.size() + 100), 206,
       "bytes 5-" + std::to_string(sealed.size() - 1) + "/" + size, 5, sealed.size() - 5, "an end past the file"},
      {"bytes=" + size + "-", 416, "bytes */" + size, 0, 0, "starts at the end"},
      {"bytes=9-3", 416, "bytes */" + size, 0, 0, "backwards"},
      {"bytes=-5", 416, "bytes */" + size, 0, 0, "a suffix range is not offered"},
      {"lines=1-", 416, "bytes */" + size, 0, 0, "another unit"},
  };
  for (const Range& r : ranges) {
    std::string req = "GET " + deal + "/ciphertext HTTP/1.1\r\nAuthorization: Bearer " + buyerKey +
                      "\r\nRange: " + r.header + "\r\n\r\n";
    std::string got = Exchange(s_.port, req);
    EXPECT_EQ(StatusOf(got), r.status) << r.why;
    EXPECT_NE(got.find("Content-Range: " + r.content_range + "\r\n"), std::string::npos) << r.why;
    if (r.status == 206) {
      EXPECT_TRUE(BodyOf(got) == sealed.substr(r.from, r.count)) << r.why;
    }
  }
}

// --- the program -------------------------------------------------------------

// The memory a process has at most used, and its threads, from /proc.
struct Usage {
  uint64_t peak_kib = 0;  // VmHWM
  uint64_t rss_kib = 0;   // VmRSS
  int threads = 0;
  double cpu_s = 0;       // user and system time so far
};
Usage UsageOf(int pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") status >> u.peak_kib;
    if (key == "VmRSS:") status >> u.rss_kib;
    if (key == "Threads:") status >> u.threads;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::vector<std::string> fields;
    std::string f;
    for (char c : text.substr(close + 2)) {
      if (c == ' ') {
        fields.push_back(f);
        f.clear();
      } else {
        f += c;
      }
    }
    if (fields.size() > 12) u.cpu_s = (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
  }
  return u;
}

bool Sanitized() {
  const char* v = std::getenv("VEMRA_SANITIZED");
  return v != nullptr && std::string_view(v) == "1";
}

// `n` parties with fresh keys, "holder-1" on.
std::vector<std::pair<std::string, std::string>> Holders(int n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 1; i <= n; ++i) {
    std::array<uint8_t, 16> raw{};
    EXPECT_TRUE(SystemRandom(raw));
    out.emplace_back("holder-" + std::to_string(i), "fhk_" + HexEncode(raw));
  }
  return out;
}

// A connection a party holds: a slow reader of a download, or a body
// trickling in.
struct Holding {
  int fd;
  bool reader;
  std::string got = {};  // the answer's first bytes (a trickler's whole answer)
  size_t bytes = 0;
  bool ended = false;
  bool before = false;  // ended before another party's last answer
  steady_clock::duration took = {};  // from the start until it ended
};

// Whether the program has ended a held request: a reader's connection
// reset or closed, a trickler's answer come.
bool EndedNow(Holding& h) {
  struct pollfd p{h.fd, static_cast<short>(h.reader ? POLLRDHUP : POLLIN), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (!h.reader) {
    h.got = ReadAnswer(h.fd);
    return true;
  }
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// One round of a held request: a reader takes up to `readEach` bytes of its
// answer, a trickler sends a byte of its body.
void Step(Holding& h, size_t readEach) {
  if (!h.reader) {
    h.ended = EndedNow(h);
    if (!h.ended) ::send(h.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  std::vector<char> buf(readEach);
  ssize_t n = ::recv(h.fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n > 0) {
    h.bytes += static_cast<size_t>(n);
    if (h.got.size() < 64) h.got.append(buf.data(), static_cast<size_t>(n));
  }
  h.ended = n == 0 || (n < 0 && errno != EAGAIN) || EndedNow(h);
}

// Drives `held` a round every 50 ms (each reader takes `readEach` bytes of
// its answer, each trickler sends a byte of its body) while `party` asks
// for its identity once every reader has its answer begun, and expects it
// answered (its client gives up after a minute) before the program ended
// any held request (`why` otherwise).
void ExpectAnsweredWhileHeld(int port, const std::pair<std::string, std::string>& party, std::vector<Holding>& held,
                             size_t readEach, const char* why) {
  constexpr auto kEvery = milliseconds(50);
  constexpr int kSettle = 5, kRounds = 2400;  // two minutes at most
  std::future<std::pair<std::string, steady_clock::duration>> asked;
  for (int round = 0; round < kRounds; ++round) {
    for (Holding& h : held) {
      if (!h.ended) Step(h, readEach);
    }
    // Asking before the program has taken every held head could overtake
    // them.
    const bool begun = std::all_of(held.begin(), held.end(), [](const Holding& h) { return !h.reader || h.bytes > 0; });
    if (!asked.valid() && round >= kSettle && begun) {
      asked = std::async(std::launch::async, [port, key = party.second] {
        const auto t0 = steady_clock::now();
        int fd = Connect(port, 60);
        const std::string me = Request("GET", "/qx/v1/me", key);
        ::send(fd, me.data(), me.size(), MSG_NOSIGNAL);
        std::string got = ReadAll(fd);
        ::close(fd);
        return std::pair{got, steady_clock::now() - t0};
      });
    }
    if (asked.valid() && asked.wait_for(milliseconds(0)) == std::future_status::ready) break;
    std::this_thread::sleep_for(kEvery);
  }
  ASSERT_TRUE(asked.valid()) << "the held requests never began";
  auto [got, took] = asked.get();
  int endedBefore = 0;
  for (Holding& h : held) {
    h.ended = h.ended || EndedNow(h);
    endedBefore += h.ended;
  }
  ::testing::Test::RecordProperty(
      "other_party_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  EXPECT_EQ(StatusOf(got), 200) << got;
  EXPECT_NE(got.find(R"("party_id":")" + party.first + "\""), std::string::npos) << got;
  EXPECT_EQ(endedBefore, 0) << why;
}

class ProgramLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/standin_program.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    for (std::string* key : {&key_, &otherKey_}) {
      std::array<uint8_t, 16> raw{};
      ASSERT_TRUE(SystemRandom(raw));
      *key = "fhk_" + HexEncode(raw);
    }
  }
  void TearDown() override {
    EXPECT_TRUE(StopProgram(p_)) << "the program ends cleanly at SIGTERM";
    fs::remove_all(dir_);
  }
  void Launch(const std::vector<std::string>& flags = {},
              const std::vector<std::pair<std::string, std::string>>& more = {}) {
    std::vector<std::pair<std::string, std::string>> parties = {{"party-1", key_}, {"party-2", otherKey_}};
    parties.insert(parties.end(), more.begin(), more.end());
    auto p = StartProgram(VEMRA_STANDIN_BINARY, dir_ + "/m", parties, flags);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    p_ = *p;
  }
  // Makes the deals beforehand on the program's state folder: `seller`
  // lists sealed data of `size` bytes and each buyer gets a released deal
  // on it, its path in `deals`.
  void SeedDeals(const std::string& sellerKey, const std::vector<std::pair<std::string, std::string>>& buyers,
                 size_t size, std::vector<std::string>& deals) {
    auto s = Start({.state_dir = dir_ + "/m"});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    ASSERT_TRUE(AddPartyWithKey(*s, "seller", sellerKey));
    Package pkg(std::string(size, 's'));
    ASSERT_NO_FATAL_FAILURE(Pending(*s, "seller", sellerKey, pkg));
    ASSERT_EQ(StatusOf(Exchange(s->port, Request("PUT", Up(pkg) + "/ciphertext", sellerKey, pkg.ciphertext))), 200);
    deals.resize(buyers.size());
    for (size_t i = 0; i < buyers.size(); ++i) {
      ASSERT_TRUE(AddPartyWithKey(*s, buyers[i].first, buyers[i].second));
      ASSERT_NO_FATAL_FAILURE(ReleasedDeal(*s, pkg, sellerKey, buyers[i].first, buyers[i].second, deals[i]));
    }
    Stop(*s);
  }
  std::string dir_, key_, otherKey_;
  Program p_;
};

TEST_F(ProgramLoad, AnswersWhileIdleConnectionsAndHugeBodiesAreHeld) {
  // A thousand connections of the test's own: raise the soft descriptor
  // limit to the hard one before the program inherits it.
  constexpr int kIdle = 1000;
  struct rlimit rl {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < kIdle + 200) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " too low for the test";
  ASSERT_NO_FATAL_FAILURE(Launch());
  const uint64_t startPeak = UsageOf(p_.pid).peak_kib;

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = Connect(p_.port, 5);
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 1) ::send(fd, "GET /qx/v1/me HTTP/1.1\r\n", 24, MSG_NOSIGNAL);  // half of them start a head
    idle.push_back(fd);
  }
  // Unauthenticated 200 MiB bodies, pushed as fast as the program takes
  // them, on two connections held open beside the idle ones.
  std::atomic<bool> done{false};
  auto push = [&](std::string head) {
    int fd = Connect(p_.port, 5);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string chunk(1 << 20, 'x');
    uint64_t sent = 0;
    auto until = steady_clock::now() + std::chrono::seconds(20);
    while (!done && sent < kHugeBody && steady_clock::now() < until) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<uint64_t>(n);
      if (n < 0 && errno != EAGAIN) break;
      if (n < 0) std::this_thread::sleep_for(milliseconds(1));
    }
    while (!done) std::this_thread::sleep_for(milliseconds(10));
    ::close(fd);
  };
  const std::string length = "Content-Length: " + std::to_string(kHugeBody) + "\r\n\r\n";
  std::thread noKey(push, "PUT /qx/v1/uploads/u1/ciphertext HTTP/1.1\r\nHost: x\r\n" + length);
  std::thread badKey(push, "POST /qx/v1/uploads HTTP/1.1\r\nAuthorization: Bearer fhk_0\r\n" + length);
  std::this_thread::sleep_for(milliseconds(500));

  auto t0 = steady_clock::now();
  std::string me = Exchange(p_.port, Request("GET", "/qx/v1/me", key_));
  EXPECT_EQ(StatusOf(me), 200) << me;
  EXPECT_NE(me.find(R"("party_id":"party-1")"), std::string::npos);
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(5));
  Usage u = UsageOf(p_.pid);
  done = true;
  noKey.join();
  badKey.join();
  for (int fd : idle) ::close(fd);

  // Without a body in memory the program stays near its starting size (an
  // instrumented build carries its shadow memory besides).
  const uint64_t bound = (Sanitized() ? 160u : 48u) * 1024;
  RecordProperty("vmhwm_kib", std::to_string(u.peak_kib));
  RecordProperty("vmrss_kib", std::to_string(u.rss_kib));
  RecordProperty("threads", std::to_string(u.threads));
  EXPECT_LT(u.peak_kib, bound) << "VmHWM " << u.peak_kib << " KiB, VmRSS " << u.rss_kib << " KiB, at start "
                               << startPeak << " KiB";
  EXPECT_LE(u.threads, 8 + 2) << "a fixed pool: the workers, the acceptor and the main thread";
}

TEST_F(ProgramLoad, BacksOffWhenDescriptorsRunOut) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  // Leave the program a few descriptors more than it holds now.
  auto fds = fs::directory_iterator("/proc/" + std::to_string(p_.pid) + "/fd");
  const auto open = std::distance(fs::begin(fds), fs::end(fds));
  struct rlimit usual {};
  ASSERT_EQ(::prlimit(p_.pid, RLIMIT_NOFILE, nullptr, &usual), 0);
  struct rlimit tight = usual;
  tight.rlim_cur = static_cast<rlim_t>(open + 4);  // the soft limit only: it can be raised again
  ASSERT_EQ(::prlimit(p_.pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 12; ++i) held.push_back(Connect(p_.port, 5));  // more than it can accept
  std::this_thread::sleep_for(milliseconds(300));
  const double before = UsageOf(p_.pid).cpu_s;
  std::this_thread::sleep_for(milliseconds(1500));
  const double spent = UsageOf(p_.pid).cpu_s - before;
  RecordProperty("cpu_ms_in_1500ms", std::to_string(static_cast<int>(spent * 1000)));
  EXPECT_LT(spent, 0.5) << "accept failing for want of descriptors must not spin";
  // With descriptors to be had again, it accepts and serves again. (The
  // usual limit comes back first: a sanitizer's runtime needs descriptors
  // of its own for its checks, down to the threads' ends.)
  ASSERT_EQ(::prlimit(p_.pid, RLIMIT_NOFILE, &usual, nullptr), 0);
  for (int fd : held) ::close(fd);
  std::string me;
  for (int i = 0; i < 50 && StatusOf(me) != 200; ++i) {
    me = Exchange(p_.port, Request("GET", "/qx/v1/me", key_));
    if (StatusOf(me) != 200) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(StatusOf(me), 200) << me;
}

// One party trickling bodies into many connections, and heads without a
// key, hold no worker another party needs: its request is answered while
// the trickling bodies are still held, and those are cut off at their
// deadline rather than whenever their party pleases.
TEST_F(ProgramLoad, OnePartyCannotStallTheOthers) {
  constexpr int kDeadlineMs = 5000, kTrickling = 12, kNoKey = 50;
  constexpr size_t kBody = 1000;
  constexpr auto kEvery = milliseconds(50);  // one byte each: the body would take 50 s
  ASSERT_NO_FATAL_FAILURE(Launch({"--body-timeout-ms", std::to_string(kDeadlineMs)}));
  struct Trickling {
    int fd;
    steady_clock::time_point since;
    std::string answer = {};
    steady_clock::duration took = {};
    bool ended = false;
  };
  std::vector<Trickling> trickling;
  const std::string head = "POST /qx/v1/keys HTTP/1.1\r\nAuthorization: Bearer " + key_ +
                           "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n{";
  for (int i = 0; i < kTrickling; ++i) {
    int fd = Connect(p_.port, 5);
    ASSERT_GE(fd, 0) << i;
    trickling.push_back({fd, steady_clock::now()});
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  }
  std::vector<int> noKey;
  const std::string bare = "POST /qx/v1/uploads HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{";
  for (int i = 0; i < kNoKey; ++i) {
    int fd = Connect(p_.port, 5);
    ASSERT_GE(fd, 0) << i;
    ::send(fd, bare.data(), bare.size(), MSG_NOSIGNAL);
    noKey.push_back(fd);
  }
  std::atomic<int> cut{0};  // trickling bodies ended with 408 so far
  std::thread trickle([&] {
    size_t open = trickling.size();
    for (size_t round = 0; round < kBody && open > 0; ++round) {
      for (Trickling& t : trickling) {
        if (t.ended) continue;
        struct pollfd p{t.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          t.answer = ReadAnswer(t.fd);
          t.took = steady_clock::now() - t.since;
          t.ended = true;
          --open;
          cut += StatusOf(t.answer) == 408;
          continue;
        }
        ::send(t.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(kEvery);
    }
  });
  // Time for the program to take every head before the other party asks;
  // asking sooner could overtake them.
  std::this_thread::sleep_for(milliseconds(500));
  std::string me = Exchange(p_.port, Request("GET", "/qx/v1/me", otherKey_));
  const int cutBefore = cut;
  trickle.join();
  for (int fd : noKey) ::close(fd);
  EXPECT_EQ(StatusOf(me), 200) << me;
  EXPECT_NE(me.find(R"("party_id":"party-2")"), std::string::npos);
  EXPECT_EQ(cutBefore, 0) << "the other party was answered only once the trickling bodies were cut off";
  // Beyond its share the party is refused at once; within it each body
  // runs until its deadline, not until it is complete.
  int timedOut = 0;
  for (const Trickling& t : trickling) {
    ::close(t.fd);
    const int status = StatusOf(t.answer);
    EXPECT_TRUE(status == 408 || status == 503) << t.answer;
    if (status != 408) continue;
    ++timedOut;
    EXPECT_GE(t.took, milliseconds(kDeadlineMs));
  }
  EXPECT_GT(timedOut, 0) << "some trickling bodies are held up to their deadline";
}

// Two parties holding what workers they can with slow readers of a
// download and trickling bodies leave room for a third: its requests are
// answered while theirs are still held, and the slow readers are cut off
// at the answer's deadline rather than served for as long as they read.
TEST_F(ProgramLoad, TwoPartiesCannotStallAThird) {
  constexpr int kDeadlineMs = 4000, kEach = 4, kAsks = 12;
  constexpr size_t kSealed = 8u << 20, kBody = 1000, kReadEach = 200;
  constexpr auto kEvery = milliseconds(100);  // 2 KB/s read, 10 B/s sent
  constexpr int kRounds = 400;                // 40 s at most
  std::array<uint8_t, 16> raw{};
  ASSERT_TRUE(SystemRandom(raw));
  const std::string sellerKey = "fhk_" + HexEncode(raw);
  const std::vector<std::pair<std::string, std::string>> buyers = {{"party-1", key_}, {"party-2", otherKey_}};
  std::vector<std::string> deals;
  ASSERT_NO_FATAL_FAILURE(SeedDeals(sellerKey, buyers, kSealed, deals));
  ASSERT_NO_FATAL_FAILURE(Launch({"--body-timeout-ms", std::to_string(kDeadlineMs)}));

  std::vector<Holding> held;
  for (size_t b = 0; b < buyers.size(); ++b) {
    const std::string read = Request("GET", deals[b] + "/ciphertext", buyers[b].second);
    const std::string trickle = "POST /qx/v1/keys HTTP/1.1\r\nAuthorization: Bearer " + buyers[b].second +
                                "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n{";
    for (int i = 0; i < kEach; ++i) {
      for (const std::string* r : {&read, &trickle}) {
        int fd = Connect(p_.port, 5);
        ASSERT_GE(fd, 0);
        ::send(fd, r->data(), r->size(), MSG_NOSIGNAL);
        held.push_back({fd, r == &read});
      }
    }
  }
  const auto t0 = steady_clock::now();
  // The third party asks once the program has taken every head (asking
  // sooner could overtake them), between two rounds, so that what ended
  // before its last answer is known without a race.
  constexpr int kAskAt = 5;
  int answered = 0;
  std::string last;
  steady_clock::duration asking = {};
  size_t open = held.size();
  for (int round = 0; round < kRounds && open > 0; ++round) {
    if (round == kAskAt) {
      const auto asked = steady_clock::now();
      for (int i = 0; i < kAsks; ++i) {
        int fd = Connect(p_.port, 10);
        const std::string me = Request("GET", "/qx/v1/me", sellerKey);
        ::send(fd, me.data(), me.size(), MSG_NOSIGNAL);
        last = ReadAll(fd);
        ::close(fd);
        if (StatusOf(last) != 200) break;
        ++answered;
      }
      asking = steady_clock::now() - asked;
      for (Holding& h : held) {
        if (!h.ended && EndedNow(h)) {
          h.ended = true;
          h.took = steady_clock::now() - t0;
          --open;
        }
        h.before = h.ended;
      }
    }
    for (Holding& h : held) {
      if (h.ended) continue;
      Step(h, kReadEach);
      if (h.ended) h.took = steady_clock::now() - t0;
      open -= h.ended;
    }
    std::this_thread::sleep_for(kEvery);
  }
  EXPECT_EQ(answered, kAsks) << last;

  auto ms = [](steady_clock::duration d) { return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()); };
  RecordProperty("third_party_ms", ms(asking));
  int readers = 0, tricklers = 0;
  steady_clock::duration lastCut = {};
  for (const Holding& h : held) {
    ::close(h.fd);
    const int status = StatusOf(h.got);
    if (status == 503) continue;  // beyond its party's share: refused at once
    EXPECT_FALSE(h.before) << "the third party was answered only after a held request ended: " << h.got;
    EXPECT_TRUE(h.ended) << (h.reader ? "a slow reader" : "a trickling body") << " held for the whole test";
    if (!h.ended) continue;
    if (h.reader) {
      ++readers;
      lastCut = std::max(lastCut, h.took);
      EXPECT_EQ(status, 200) << h.got;
      EXPECT_LT(h.bytes, kSealed) << "a slow reader is cut off, not served to the end";
    } else {
      ++tricklers;
      EXPECT_EQ(status, 408) << h.got;
    }
  }
  RecordProperty("last_reader_cut_ms", ms(lastCut));
  EXPECT_GT(readers, 0);
  EXPECT_GT(tricklers, 0);
}

// Eight parties each reading a download above the minimum rate leave a
// ninth answered while they still read: a download holds no worker that
// another party's request needs.
TEST_F(ProgramLoad, SlowDownloadsLeaveAnotherPartyAnswered) {
  // Far more than the sockets' buffers hold; read at 80 KiB/s, above the
  // minimum rate, it would take seven minutes.
  constexpr size_t kSealed = 36u << 20, kReadEach = 4096;
  std::array<uint8_t, 16> raw{};
  ASSERT_TRUE(SystemRandom(raw));
  const std::string sellerKey = "fhk_" + HexEncode(raw);
  const auto buyers = Holders(8);
  std::vector<std::string> deals;
  ASSERT_NO_FATAL_FAILURE(SeedDeals(sellerKey, buyers, kSealed, deals));
  ASSERT_NO_FATAL_FAILURE(Launch());
  std::vector<Holding> held;
  for (size_t b = 0; b < buyers.size(); ++b) {
    int fd = Connect(p_.port, 5);
    ASSERT_GE(fd, 0) << b;
    const std::string read = Request("GET", deals[b] + "/ciphertext", buyers[b].second);
    ::send(fd, read.data(), read.size(), MSG_NOSIGNAL);
    held.push_back({fd, true});
  }
  ExpectAnsweredWhileHeld(p_.port, {"party-1", key_}, held, kReadEach,
                          "the other party was answered only once a download ended");
  for (const Holding& h : held) {
    ::close(h.fd);
    EXPECT_EQ(StatusOf(h.got), 200) << h.got;
    EXPECT_LT(h.bytes, kSealed) << "a download finished before the other party was answered";
  }
}

// Eight parties each trickling a body leave a ninth answered while their
// bodies still come in: a body on its way holds no worker either.
TEST_F(ProgramLoad, TricklingBodiesLeaveAnotherPartyAnswered) {
  const auto holders = Holders(8);
  ASSERT_NO_FATAL_FAILURE(Launch({}, holders));
  std::vector<Holding> held;
  for (const auto& [id, key] : holders) {
    int fd = Connect(p_.port, 5);
    ASSERT_GE(fd, 0) << id;
    // A byte every 50 ms: the body would take 50 s, past its deadline.
    const std::string head =
        "POST /qx/v1/keys HTTP/1.1\r\nAuthorization: Bearer " + key + "\r\nContent-Length: 1000\r\n\r\n{";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    held.push_back({fd, false});
  }
  ExpectAnsweredWhileHeld(p_.port, {"party-1", key_}, held, 0,
                          "the other party was answered only once a trickling body was cut off");
  for (const Holding& h : held) ::close(h.fd);
}

// Eight sellers each trickling their sealed data leave a ninth party
// answered while it still comes in: sealed data on its way to its file
// holds no worker.
TEST_F(ProgramLoad, TricklingSealedDataLeavesAnotherPartyAnswered) {
  const auto sellers = Holders(8);
  std::vector<Package> pkgs;
  {
    auto s = Start({.state_dir = dir_ + "/m"});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    for (size_t i = 0; i < sellers.size(); ++i) {
      ASSERT_TRUE(AddPartyWithKey(*s, sellers[i].first, sellers[i].second));
      pkgs.emplace_back(std::string(3000, 's'), Format("u%025zu", i + 1));
      ASSERT_NO_FATAL_FAILURE(Pending(*s, sellers[i].first, sellers[i].second, pkgs.back()));
    }
    Stop(*s);
  }
  ASSERT_NO_FATAL_FAILURE(Launch());
  std::vector<Holding> held;
  for (size_t i = 0; i < sellers.size(); ++i) {
    int fd = Connect(p_.port, 5);
    ASSERT_GE(fd, 0) << i;
    // A byte every 50 ms: the data would take 150 s, past its deadline.
    const std::string head = "PUT " + Up(pkgs[i]) + "/ciphertext HTTP/1.1\r\nAuthorization: Bearer " +
                             sellers[i].second + "\r\nContent-Length: 3000\r\n\r\ns";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    held.push_back({fd, false});
  }
  ExpectAnsweredWhileHeld(p_.port, {"party-1", key_}, held, 0,
                          "the other party was answered only once trickling sealed data was cut off");
  for (const Holding& h : held) ::close(h.fd);
}

// Buyers that go away in the middle of a download, closing with the
// answer unread or resetting, leave the program serving: a send to a
// client gone ends that connection, not the process (which the fixture
// then stops cleanly).
TEST_F(ProgramLoad, AbandonedDownloadsLeaveItServing) {
  constexpr size_t kSealed = 12u << 20;  // far more than the sockets' buffers hold
  constexpr int kAbandoned = 100;
  std::array<uint8_t, 16> raw{};
  ASSERT_TRUE(SystemRandom(raw));
  const std::string sellerKey = "fhk_" + HexEncode(raw);
  std::vector<std::string> deals;
  ASSERT_NO_FATAL_FAILURE(SeedDeals(sellerKey, {{"party-1", key_}}, kSealed, deals));
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string read = Request("GET", deals[0] + "/ciphertext", key_);
  int begun = 0;
  for (int i = 0; i < kAbandoned; ++i) {
    int fd = Connect(p_.port, 10);
    ASSERT_GE(fd, 0) << "no longer accepting after " << i << " abandoned downloads";
    ::send(fd, read.data(), read.size(), MSG_NOSIGNAL);
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    begun += n > 0 && StatusOf(std::string(buf, static_cast<size_t>(n))) == 200;
    if (i % 2 == 1) {
      struct linger now {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
  }
  EXPECT_GT(begun, 0) << "no download begun";
  const std::string me = Exchange(p_.port, Request("GET", "/qx/v1/me", key_));
  EXPECT_EQ(StatusOf(me), 200) << me;
}

// Sixteen parties each keeping four large bodies nearly whole and open
// leave another party answered while they hold them, and the program
// holds a bounded part of what they send: beyond the bodies it holds in
// memory, theirs are refused as busy on their heads.
TEST_F(ProgramLoad, LargeBodiesKeptOpenLeaveAnotherPartyAnswered) {
  constexpr size_t kBody = 32u << 20, kShort = 4096;  // each sent but its last 4 KiB
  constexpr int kEach = 4;
  const auto holders = Holders(16);
  ASSERT_NO_FATAL_FAILURE(Launch({}, holders));
  struct Pushing {
    int fd;
    size_t sent = 0;
    std::string answer = {};
    bool done = false;
  };
  std::vector<Pushing> pushing;
  for (const auto& [id, key] : holders) {
    const std::string head = "POST /qx/v1/keys HTTP/1.1\r\nAuthorization: Bearer " + key +
                             "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    for (int i = 0; i < kEach; ++i) {
      int fd = Connect(p_.port, 5);
      ASSERT_GE(fd, 0) << id;
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      pushing.push_back({fd});
    }
  }
  // As fast as the program takes them, up to the body's last bytes, or
  // until it answers (a refusal); a safety net of two minutes.
  const std::string chunk(1u << 20, ' ');
  const auto until = steady_clock::now() + std::chrono::minutes(2);
  for (size_t open = pushing.size(); open > 0 && steady_clock::now() < until;) {
    bool moved = false;
    for (Pushing& p : pushing) {
      if (p.done) continue;
      struct pollfd pfd{p.fd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) > 0) {
        p.answer = ReadAnswer(p.fd);
        p.done = true;
      } else {
        ssize_t n = ::send(p.fd, chunk.data(), std::min(chunk.size(), kBody - kShort - p.sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) p.sent += static_cast<size_t>(n);
        moved = moved || n > 0;
        p.done = p.sent == kBody - kShort || (n < 0 && errno != EAGAIN);
      }
      open -= p.done;
    }
    if (!moved) std::this_thread::sleep_for(milliseconds(1));
  }
  std::vector<Holding> held;
  int refused = 0;
  for (const Pushing& p : pushing) {
    if (p.answer.empty()) {
      EXPECT_EQ(p.sent, kBody - kShort) << "a held body not sent";
      held.push_back({p.fd, false});
      continue;
    }
    ++refused;
    EXPECT_EQ(StatusOf(p.answer), 503) << p.answer;
    ::close(p.fd);
  }
  ASSERT_FALSE(held.empty()) << "no body held at all";
  EXPECT_GT(refused, 0);
  RecordProperty("bodies_held", std::to_string(held.size()));
  ExpectAnsweredWhileHeld(p_.port, {"party-1", key_}, held, 0,
                          "the other party was answered only once a held body ended");
  const Usage u = UsageOf(p_.pid);
  for (const Holding& h : held) ::close(h.fd);
  // The bodies held in memory are bounded whatever is sent (an instrumented
  // build carries its shadow memory besides): a few hundred MiB, not the
  // 2 GiB of every body.
  const uint64_t bound = (Sanitized() ? 512u : 256u) * 1024;
  RecordProperty("vmhwm_kib", std::to_string(u.peak_kib));
  EXPECT_LT(u.peak_kib, bound) << "VmHWM " << u.peak_kib << " KiB with " << held.size() << " bodies held";
}

}  // namespace
}  // namespace vemra::standin
