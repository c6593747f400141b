// The stand-in under hostile or heavy use: what it settles on a request's
// head alone, its time-outs, its bounded pool, the sealed data streamed to
// and from a file, and the program itself holding up under a thousand idle
// connections, huge unauthenticated bodies, a lack of descriptors, and one
// party trickling bodies beside heads without a key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // A seller with `pkg`'s keys whose upload waits for its sealed data.
  void Pending(const Package& pkg) {
    ASSERT_TRUE(SetKeys(s_, "seller", {pkg.keys.public_keys.sign, pkg.keys.public_keys.wrap}));
    ASSERT_EQ(StatusOf(Exchange(s_.port, Request("POST", "/qx/v1/uploads", key_, pkg.Upload()))), 200);
    ASSERT_EQ(StatusOf(Exchange(s_.port, Request("POST", Up(pkg) + "/challenge", key_, pkg.Challenge(pkg.proof)))),
              200);
  }
  static std::string Up(const Package& pkg) { return "/qx/v1/uploads/" + pkg.predicate.upload_id; }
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
  Package buyer;
  ASSERT_TRUE(SetKeys(s_, "buyer", {buyer.keys.public_keys.sign, buyer.keys.public_keys.wrap}));
  std::string offer = R"({"buyer_wrap_key":")" + buyer.keys.public_keys.wrap +
                      R"(","currency":"usd","exclusivity":"none","expires_at":1,"price_cents":500,"term_days":30,"use":"research"})";
  ASSERT_EQ(StatusOf(Exchange(s_.port, Request("POST", "/qx/v1/listings/l0000000000000000000000001/offers", buyerKey,
                                               offer))),
            200);
  ASSERT_EQ(StatusOf(Exchange(s_.port, Request("POST", "/qx/v1/offers/o0000000000000000000000002/accept", key_, "{}"))),
            200);
  const std::string deal = "/qx/v1/deals/d0000000000000000000000003";
  ASSERT_EQ(StatusOf(Exchange(s_.port, Request("POST", deal + "/fund", buyerKey, "{}"))), 200);
  format::WrappedKey wrapped{"buyer-release", pkg.predicate.upload_id, "d0000000000000000000000003",
                             buyer.keys.public_keys.wrap, std::string(64, 'e'), std::string(96, 'c')};
  std::string canonical = *format::Canonical(wrapped);
  format::KeyReleasePredicate release{"d0000000000000000000000003", pkg.predicate.upload_id, Sha256Hex(sealed),
                                      pkg.predicate.seal.key_commit, wrapped.recipient, Sha256Hex(canonical), 1};
  std::string releaseBody = R"({"release_dsse":)" +
                            *format::SignStatement(*HexDecode(pkg.keys.key_file.sign_priv), "wrapped-key.json",
                                                   Sha256Hex(canonical), format::kKeyReleasePredicateType, release) +
                            R"(,"wrapped_key":)" + canonical + "}";
  ASSERT_EQ(StatusOf(Exchange(s_.port, Request("POST", deal + "/release", key_, releaseBody))), 200);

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
  void Launch(const std::vector<std::string>& flags = {}) {
    auto p = StartProgram(VEMRA_STANDIN_BINARY, dir_ + "/m", {{"party-1", key_}, {"party-2", otherKey_}}, flags);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    p_ = *p;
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

}  // namespace
}  // namespace vemra::standin
