// The stand-in's HTTP layer. One acceptor thread accepts connections and
// gathers their request heads with poll, so that idle or slow clients cost
// a descriptor each and nothing more. It answers itself what the head
// alone settles (a malformed head, a missing or unknown key, a party with
// its share of requests taken) and drains such connections before it
// closes them; any other complete head goes to a fixed pool of workers
// through a bounded queue, which the workers take from fairly across
// parties. A worker reads the body and sends the answer within their
// deadlines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <set>
#include <system_error>

#include "platform/tidewell/standin/internal.h"
#include "platform/tidewell/standin/standin.h"

namespace vemra::standin {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxHead = 64 * 1024;
// Bodies held in memory (every request but the sealed data): far above any
// upload record the tool sends, far below what would hurt the process.
constexpr size_t kMaxBody = 32u * 1024 * 1024;
constexpr int kPollMs = 100;
// How long a client answered before its body was read may still send
// before the connection closes.
constexpr int kLingerMs = 1000;
// The pause before accepting again when accept fails for want of
// descriptors or memory: retrying at once would spin.
constexpr int kAcceptBackoffMs = 100;
constexpr int kAcceptBurst = 64;

constexpr ErrorCode kErrReadTimeout{"standin: read time-out"};

std::string_view headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

int fromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a target split at '/', each segment percent-decoded: an
// encoded "/" stays inside its segment.
std::optional<std::vector<std::string>> splitPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    std::string_view raw = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::string seg;
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '%') {
        if (k + 2 >= raw.size()) return std::nullopt;
        int hi = fromHex(raw[k + 1]), lo = fromHex(raw[k + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        seg.push_back(static_cast<char>(hi * 16 + lo));
        k += 2;
      } else {
        seg.push_back(raw[k]);
      }
    }
    out.push_back(std::move(seg));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// What of `data` the socket takes now, without waiting.
void sendNow(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string headOf(const detail::Response& r) {
  std::string head = Format("HTTP/1.1 %d %s\r\n", r.status, reason(r.status));
  bool hasLength = false;
  for (const auto& [k, v] : r.headers) {
    if (EqualFold(k, "Content-Length")) hasLength = true;
    head += k + ": " + v + "\r\n";
  }
  if (r.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!hasLength) {
    head += Format("Content-Length: %llu\r\n",
                   static_cast<unsigned long long>(r.file.valid() ? r.file_length : r.body.size()));
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

bool isStopping(Server& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  return s.stopping;
}

// --- the head ----------------------------------------------------------------

// Where a head ends: its length (without the line end of its last line)
// and where the body begins.
struct HeadEnd {
  size_t head;
  size_t body;
};

// The end of the head in `bytes`, looking at line feeds from `from` on.
// Lines end in CRLF or, as simple clients send them, in a bare LF: the
// head ends at the first empty line either way.
std::optional<HeadEnd> findHeadEnd(std::string_view bytes, size_t from) {
  for (size_t i = bytes.find('\n', from); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return HeadEnd{i, i + 2};
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return HeadEnd{i, i + 3};
  }
  return std::nullopt;
}

// The line of `head` from `at` (its CR, if any, dropped), moving `at` past
// it; npos once the head is used up.
std::string_view nextLine(std::string_view head, size_t& at) {
  size_t end = head.find('\n', at);
  std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  at = end == std::string_view::npos ? std::string_view::npos : end + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Parses the head; a refusal to send when it is malformed.
std::optional<detail::Response> parseHead(std::string_view head, detail::Request& req, uint64_t& length) {
  size_t at = 0;
  std::string_view line = nextLine(head, at);
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || a == b) return detail::ErrorAnswer(400, "bad request line");
  req.method = std::string(line.substr(0, a));
  req.target = std::string(line.substr(a + 1, b - a - 1));
  while (at != std::string_view::npos) {
    std::string_view h = nextLine(head, at);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
  }
  if (!headerValue(req.headers, "Transfer-Encoding").empty()) return detail::ErrorAnswer(411, "length required");
  length = 0;
  std::string_view cl = headerValue(req.headers, "Content-Length");
  if (cl.size() > 18) return detail::ErrorAnswer(413, "body too large");
  for (char c : cl) {
    if (c < '0' || c > '9') return detail::ErrorAnswer(400, "bad content length");
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  auto segments = splitPath(req.target);
  if (!segments) return detail::ErrorAnswer(400, "bad path");
  req.segments = std::move(*segments);
  return std::nullopt;
}

// The fault for a request, or s.faults.end(). Under the lock.
std::vector<Fault>::iterator faultFor(Server& s, const detail::Request& req) {
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  return std::find_if(s.faults.begin(), s.faults.end(), [&](const Fault& f) {
    return (f.method.empty() || f.method == req.method) && f.path == path;
  });
}

std::optional<Fault> takeFault(Server& s, const detail::Request& req) {
  auto it = faultFor(s, req);
  if (it == s.faults.end()) return std::nullopt;
  Fault f = *it;
  if (it->times > 0 && --it->times == 0) s.faults.erase(it);
  return f;
}

// The party of the request's API key, or nullptr.
detail::PartyRecord* partyOf(Server& s, const detail::Request& req) {
  std::string_view auth = headerValue(req.headers, "Authorization");
  if (!auth.starts_with("Bearer ")) return nullptr;
  return detail::PartyByKey(s.market, auth.substr(7));
}

// What the head alone settles: a path outside the API or a missing or
// unknown key. Under the lock.
std::optional<detail::Response> refuseOnHead(Server& s, const detail::Request& req) {
  const auto& seg = req.segments;
  if (seg.size() < 3 || seg[0] != "qx" || seg[1] != "v1") return detail::ErrorAnswer(404, "not found");
  if (partyOf(s, req) == nullptr) return detail::ErrorAnswer(401, "unauthorized");
  return std::nullopt;
}

void logRequest(Server& s, const detail::Request& req) {
  if (s.options.keep_requests) s.seen.push_back({req.method, req.target, req.headers, req.body});
}

// Wakes the acceptor from its poll.
void wakeAcceptor(const Server& s) {
  char c = 1;
  if (s.wake[1] >= 0) [[maybe_unused]] ssize_t n = ::write(s.wake[1], &c, 1);
}

// --- the acceptor ----------------------------------------------------------

// A connection still sending its request head.
struct Waiting {
  UniqueFd fd;
  std::string bytes;
  Steady::time_point since;
};

// A connection answered before its body was read. Closing it with unread
// bytes would reset it, which can destroy the answer before the client has
// read it: what the client still sends is read and dropped for a moment.
struct Draining {
  UniqueFd fd;
  Steady::time_point until;
};

// Connections the acceptor holds, each list in order of arrival and at
// most `bound` long: past it the one that came first goes, so that a flood
// costs its own oldest members, not new clients.
struct Held {
  size_t bound;
  std::vector<Waiting> waiting = {};
  std::vector<Draining> draining = {};
};

void drain(Held& h, UniqueFd fd) {
  ::shutdown(fd.get(), SHUT_WR);
  if (h.draining.size() >= h.bound) h.draining.erase(h.draining.begin());
  h.draining.push_back({std::move(fd), Steady::now() + milliseconds(kLingerMs)});
}

// Drops what came; true when the client is done sending (or gone).
bool drainSome(const Draining& d) {
  char buf[16384];
  ssize_t n = ::recv(d.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// An answer from the acceptor, which must never block: it goes into the
// socket's send buffer or not at all.
void refuseNow(Held& h, UniqueFd fd, const detail::Response& r) {
  sendNow(fd.get(), headOf(r) + r.body);
  drain(h, std::move(fd));
}

enum class Head { kMore, kDone, kDrop, kTooLarge };

Head readHead(Waiting& w) {
  char buf[16384];
  ssize_t n = ::recv(w.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Head::kMore;
  if (n <= 0) return Head::kDrop;
  size_t from = w.bytes.size() < 2 ? 0 : w.bytes.size() - 2;
  w.bytes.append(buf, static_cast<size_t>(n));
  if (findHeadEnd(w.bytes, from)) return Head::kDone;
  return w.bytes.size() > kMaxHead ? Head::kTooLarge : Head::kMore;
}

// Under the lock: what the head alone refuses, or nothing, the request
// then counting for its party until it ends. A fault's request goes on
// whatever its key. A party may have only so many requests queued or
// served, so that it cannot fill the queue.
std::optional<detail::Response> admit(Server& s, Arrived& a) {
  if (faultFor(s, a.req) == s.faults.end()) {
    if (auto refusal = refuseOnHead(s, a.req)) {
      logRequest(s, a.req);
      return refusal;
    }
  }
  if (const detail::PartyRecord* party = partyOf(s, a.req)) a.party = party->party_id;
  auto held = s.per_party.find(a.party);
  if (!a.party.empty() && held != s.per_party.end() && held->second >= std::max(s.options.party_connections, 1)) {
    return detail::ErrorAnswer(503, "busy");
  }
  if (s.arrived.size() >= static_cast<size_t>(std::max(s.options.queue, 0))) return detail::ErrorAnswer(503, "busy");
  if (!a.party.empty()) ++s.per_party[a.party];
  a.counted = !a.party.empty();
  return std::nullopt;
}

// Queues a connection whose head is complete for the workers, or answers
// it at once.
void handOver(Server& s, Held& h, Waiting& w) {
  const HeadEnd end = *findHeadEnd(w.bytes, 0);
  Arrived a;
  std::optional<detail::Response> refusal = parseHead(std::string_view(w.bytes).substr(0, end.head), a.req, a.length);
  if (!refusal) {
    std::lock_guard<std::mutex> lock(s.mu);
    refusal = admit(s, a);
    if (!refusal) {
      // The socket stays non-blocking: workers wait with poll, within
      // deadlines of their own.
      a.fd = std::move(w.fd);
      a.ahead = w.bytes.substr(end.body);
      a.serial = s.next_serial++;
      s.arrived.push_back(std::move(a));
      s.work.notify_one();
      return;
    }
  }
  refuseNow(h, std::move(w.fd), *refusal);
}

// One request fewer for `party` in a count by party; a party at none has
// no entry.
void countDown(std::map<std::string, int>& counts, const std::string& party) {
  auto it = counts.find(party);
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

// Under the lock: the party's request no longer counts.
void releaseParty(Server& s, Arrived& a) {
  if (!a.counted) return;
  a.counted = false;
  countDown(s.per_party, a.party);
}

// The queued requests still counted, to be watched for their clients
// going away: the serial of each and its descriptor.
void watchQueued(Server& s, std::vector<uint64_t>& serials, std::vector<pollfd>& fds) {
  std::lock_guard<std::mutex> lock(s.mu);
  for (const Arrived& a : s.arrived) {
    if (!a.counted) continue;
    serials.push_back(a.serial);
    // Only the client's end of sending wakes the poll, not body bytes
    // that wait for a worker.
    fds.push_back({a.fd.get(), POLLRDHUP, 0});
  }
}

// A queued request whose client stopped sending or went away no longer
// counts for its party: a client that gives up while it waits does not
// leave its party refused as busy. It stays queued, to be answered should
// the client still wait, at little cost: it has nothing more to read.
// Matched by serial: a worker may have taken and closed the descriptor
// since, and the number been reused.
void queuedEnded(Server& s, const std::vector<uint64_t>& serials, const std::vector<pollfd>& fds, size_t at) {
  std::lock_guard<std::mutex> lock(s.mu);
  for (size_t i = 0; i < serials.size(); ++i) {
    if (fds[at + i].revents == 0) continue;
    auto it = std::find_if(s.arrived.begin(), s.arrived.end(), [&](const Arrived& a) { return a.serial == serials[i]; });
    if (it != s.arrived.end()) releaseParty(s, *it);
  }
}

// Takes the connections workers answered early; false when the server
// stops.
bool takeAnswered(Server& s, Held& h) {
  char buf[64];
  while (::read(s.wake[0], buf, sizeof buf) > 0) {
  }
  std::vector<UniqueFd> answered;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping) return false;
    answered.swap(s.answered);
  }
  for (auto& fd : answered) drain(h, std::move(fd));
  return true;
}

// Reads what came on the waiting and the draining connections; `fds`
// holds theirs in that order, from `at` on.
void serveHeld(Server& s, Held& h, const std::vector<pollfd>& fds, size_t at) {
  const size_t waiting = h.waiting.size(), draining = h.draining.size();
  std::vector<bool> gone(draining, false);
  for (size_t i = 0; i < draining; ++i) gone[i] = fds[at + waiting + i].revents != 0 && drainSome(h.draining[i]);
  size_t k = 0;
  std::erase_if(h.draining, [&](const Draining&) { return gone[k++]; });
  // Handing over adds to the draining list, never to the waiting one.
  gone.assign(waiting, false);
  for (size_t i = 0; i < waiting; ++i) {
    if (fds[at + i].revents == 0) continue;
    Waiting& w = h.waiting[i];
    Head got = readHead(w);
    if (got == Head::kDone) handOver(s, h, w);
    if (got == Head::kTooLarge) refuseNow(h, std::move(w.fd), detail::ErrorAnswer(400, "header too large"));
    gone[i] = got != Head::kMore;
  }
  k = 0;
  std::erase_if(h.waiting, [&](const Waiting&) { return gone[k++]; });
}

void acceptLoop(Server& s) {
  const auto headTimeout = milliseconds(s.options.head_timeout_ms);
  Held h{.bound = static_cast<size_t>(std::max(s.options.max_waiting, 1))};
  std::vector<pollfd> fds;
  std::vector<uint64_t> queued;
  Steady::time_point backoffUntil{};
  for (;;) {
    Steady::time_point now = Steady::now();
    std::erase_if(h.waiting, [&](const Waiting& w) { return now - w.since > headTimeout; });
    std::erase_if(h.draining, [&](const Draining& d) { return now >= d.until; });
    const bool listening = now >= backoffUntil;
    fds.clear();
    fds.push_back({s.wake[0], POLLIN, 0});
    fds.push_back({listening ? s.listen_fd : -1, POLLIN, 0});
    for (const auto& w : h.waiting) fds.push_back({w.fd.get(), POLLIN, 0});
    for (const auto& d : h.draining) fds.push_back({d.fd.get(), POLLIN, 0});
    const size_t queuedAt = fds.size();
    queued.clear();
    watchQueued(s, queued, fds);
    int r = ::poll(fds.data(), fds.size(), kPollMs);
    if (r < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(milliseconds(kPollMs));
      continue;
    }
    // Before the heads that came: a new request of a party may count only
    // once the ones its client left are let go.
    queuedEnded(s, queued, fds, queuedAt);
    serveHeld(s, h, fds, 2);
    if (fds[0].revents != 0 && !takeAnswered(s, h)) return;
    if (!listening || (fds[1].revents & POLLIN) == 0) continue;
    for (int n = 0; n < kAcceptBurst; ++n) {
      int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) backoffUntil = Steady::now() + milliseconds(kAcceptBackoffMs);
        break;
      }
      if (h.waiting.size() >= h.bound) h.waiting.erase(h.waiting.begin());
      h.waiting.push_back({UniqueFd(fd), {}, Steady::now()});
    }
  }
}

// --- the workers -----------------------------------------------------------

// The connection a worker serves: its descriptor, the bytes received
// after the head, and what went of the answer.
struct Conn {
  Server& s;
  int fd;
  std::string ahead;
  size_t used = 0;  // of `ahead`, handed out as body
  uint64_t received = 0;  // body bytes handed out
  Steady::time_point begun = Steady::now();
  uint64_t sent = 0;  // bytes the socket took, interim answers included
  // Where the answer began: its clock and the bytes sent before it.
  Steady::time_point answering = begun;
  uint64_t answer_from = 0;
  bool cut = false;  // the answer missed its deadline
  Arrived* request = nullptr;  // its party's count ends before the answer's last bytes
};

// When byte `done + 1` of a body or an answer is due at the latest, the
// transfer having begun at `begun`: it has the grace, and past it must
// keep to the minimum rate, so that however it trickles it holds a worker
// no longer than the grace and its length at that rate.
Steady::time_point dueBy(const Options& o, Steady::time_point begun, uint64_t done) {
  const double atRate =
      static_cast<double>(done + 1) * 1000.0 / static_cast<double>(std::max<int64_t>(o.min_body_rate, 1));
  return begun + milliseconds(o.body_timeout_ms) + milliseconds(static_cast<int64_t>(std::min(atRate, 1e12)));
}

// The bytes of the answer the client has taken: those sent less those
// still in the socket's send queue, which a client that stops reading
// fills without taking anything.
uint64_t answerTaken(const Conn& c) {
  int queued = 0;
  if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const uint64_t taken = c.sent - std::min<uint64_t>(c.sent, static_cast<uint64_t>(queued));
  return taken - std::min(taken, c.answer_from);
}

// Sends all of `data`: false when the client is gone, or when it takes the
// answer too slowly (nothing sent within the read time-out, or the answer
// behind its deadline; `cut` then).
bool sendAll(Conn& c, std::string_view data) {
  Steady::time_point progress = Steady::now();
  while (!data.empty()) {
    ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<uint64_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
      progress = Steady::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const Steady::time_point deadline = std::min(progress + milliseconds(c.s.options.read_timeout_ms),
                                                 dueBy(c.s.options, c.answering, answerTaken(c)));
    auto left = std::chrono::ceil<milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) {
      c.cut = true;
      return false;
    }
    // The server stopping shuts the socket down, which wakes the poll.
    struct pollfd p{c.fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kPollMs))) < 0 && errno != EINTR) return false;
  }
  return true;
}

// Called before an answer's last bytes go: its client may be done with
// the request once they arrive and send the next before this worker runs
// again, which must not find the party still holding this one.
void lastBytesNext(Conn& c) {
  if (c.request == nullptr) return;
  std::lock_guard<std::mutex> lock(c.s.mu);
  releaseParty(c.s, *c.request);
}

// Sends `length` bytes of a file from `offset`, through a bounded buffer.
bool sendFile(Conn& c, int file, uint64_t offset, uint64_t length) {
  std::vector<char> buf(256 * 1024);
  while (length > 0) {
    ssize_t n = ::pread(file, buf.data(), static_cast<size_t>(std::min<uint64_t>(length, buf.size())),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (static_cast<uint64_t>(n) == length) lastBytesNext(c);
    if (!sendAll(c, std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// Sends an answer; its deadline runs from here.
void sendResponse(Conn& c, const detail::Response& r) {
  c.answering = Steady::now();
  c.answer_from = c.sent;
  if (r.file.valid() ? r.file_length == 0 : !r.chunked && r.body.empty()) lastBytesNext(c);
  if (!sendAll(c, headOf(r))) return;
  if (r.file.valid()) {
    sendFile(c, r.file.get(), r.file_offset, r.file_length);
    return;
  }
  if (!r.chunked) {
    lastBytesNext(c);
    sendAll(c, r.body);
    return;
  }
  constexpr size_t kChunk = 4096;
  for (size_t i = 0; i < r.body.size(); i += kChunk) {
    std::string_view part = std::string_view(r.body).substr(i, kChunk);
    if (!sendAll(c, Format("%zx\r\n", part.size())) || !sendAll(c, part) || !sendAll(c, "\r\n")) return;
  }
  lastBytesNext(c);
  sendAll(c, "0\r\n\r\n");
}

// Up to out.size() body bytes: first those that came with the head, then
// from the socket once it has something within the read time-out and
// before the body's next byte is due. 0 at the end; kErrReadTimeout when
// nothing came in time; kErrUnexpectedEof when the server stops.
Result<size_t> readBody(Conn& c, std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (c.used < c.ahead.size()) {
    size_t n = std::min(out.size(), c.ahead.size() - c.used);
    std::copy_n(c.ahead.data() + c.used, n, reinterpret_cast<char*>(out.data()));
    c.used += n;
    c.received += n;
    return n;
  }
  const Steady::time_point deadline =
      std::min(Steady::now() + milliseconds(c.s.options.read_timeout_ms), dueBy(c.s.options, c.begun, c.received));
  for (;;) {
    if (isStopping(c.s)) return Fail(kErrUnexpectedEof);
    // Rounded up: a time-out never comes before its deadline.
    auto left = std::chrono::ceil<milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return Fail(kErrReadTimeout);
    struct pollfd p{c.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kPollMs)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("poll", errno));
    if (r == 0) continue;
    ssize_t n = ::recv(c.fd, out.data(), out.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return Fail(SysError("recv", errno));
    c.received += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

// Reads a whole body of `length` bytes (at most kMaxBody) into `body`.
Status readWhole(Conn& c, uint64_t length, std::string& body) {
  body.resize(static_cast<size_t>(length));
  for (size_t have = 0; have < body.size();) {
    VEMRA_ASSIGN(size_t n, readBody(c, std::span(reinterpret_cast<uint8_t*>(body.data()) + have, body.size() - have)));
    if (n == 0) return Fail(kErrUnexpectedEof);
    have += n;
  }
  return Ok();
}

// Holds a stalled request until the client leaves or the server stops.
void stall(Server& s, int fd) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s.mu);
      if (s.cv.wait_for(lock, milliseconds(kPollMs), [&] { return s.stopping; })) return;
    }
    struct pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    }
  }
}

// Answers "Expect: 100-continue" once the body is wanted.
void continueIfAsked(Conn& c, const detail::Request& req) {
  if (EqualFold(headerValue(req.headers, "Expect"), "100-continue") && c.ahead.size() == c.used) {
    sendAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
  }
}

// The sealed data: admitted on the head, streamed to a file, then listed.
detail::Response serveSealed(Conn& c, const detail::Request& req, uint64_t length) {
  Server& s = c.s;
  detail::SealedUpload up;
  int folder;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    detail::PartyRecord* party = partyOf(s, req);
    if (party == nullptr) return detail::ErrorAnswer(401, "unauthorized");
    auto admitted = detail::AdmitSealed(s.market, *party, req, length);
    if (auto* refusal = std::get_if<detail::Response>(&admitted)) return std::move(*refusal);
    up = std::get<detail::SealedUpload>(std::move(admitted));
    folder = s.market.folder.get();  // held until the server goes
  }
  continueIfAsked(c, req);
  auto stored = detail::StoreSealed(folder, length, [&](std::span<uint8_t> out) { return readBody(c, out); });
  if (!stored) {
    if (stored.error().Is(kErrReadTimeout)) return detail::ErrorAnswer(408, "request timeout");
    if (stored.error().Is(kErrUnexpectedEof)) return detail::ErrorAnswer(400, "body ended early");
    return detail::ErrorAnswer(500, "ciphertext not stored");
  }
  std::lock_guard<std::mutex> lock(s.mu);
  detail::PartyRecord* party = partyOf(s, req);
  if (party == nullptr) {
    detail::DropStored(folder, *stored);
    return detail::ErrorAnswer(401, "unauthorized");
  }
  return detail::ListSealed(s.market, *party, up, *stored);
}

// How a served connection is let go.
enum class Ended {
  kClose,
  kDrain,  // answered before its body was read: drained before it closes
  kReset,  // its answer missed the deadline: reset, whatever it still queues
};

// Serves one request.
Ended serve(Server& s, Arrived& a) {
  const int fd = a.fd.get();
  detail::Request& req = a.req;
  const uint64_t length = a.length;
  Conn c{s, fd, std::move(a.ahead)};
  c.request = &a;
  auto answer = [&](const detail::Response& r) {
    sendResponse(c, r);
    return c.cut ? Ended::kReset : Ended::kClose;
  };
  // The whole body has been read (or there is none) once `received` is
  // `length`.
  auto answerEarly = [&](const detail::Response& r) {
    Ended e = answer(r);
    return e == Ended::kClose && c.received < length ? Ended::kDrain : e;
  };

  // A test's fault answers whatever the key, after the body as before.
  // The head was checked on arrival; the key may have changed since.
  std::optional<Fault> fault;
  std::optional<detail::Response> refusal;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    fault = takeFault(s, req);
    if (!fault) {
      refusal = refuseOnHead(s, req);
      if (refusal) logRequest(s, req);
    }
  }
  if (refusal) return answerEarly(*refusal);
  if (!fault && detail::IsSealedUpload(req)) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      logRequest(s, req);
    }
    return answerEarly(serveSealed(c, req, length));
  }
  if (length > kMaxBody) return answerEarly(detail::ErrorAnswer(413, "body too large"));
  continueIfAsked(c, req);
  if (auto read = readWhole(c, length, req.body); !read) {
    if (!read.error().Is(kErrReadTimeout)) return Ended::kClose;  // the client went, or the server stops
    return answerEarly(detail::ErrorAnswer(408, "request timeout"));
  }

  detail::Response res;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    logRequest(s, req);
    if (!fault) {
      if (auto late = refuseOnHead(s, req)) {
        res = std::move(*late);
      } else {
        res = detail::HandleAPI(s.market, *partyOf(s, req), req);
      }
    }
  }
  if (fault) {
    if (fault->stall) {
      stall(s, fd);
      return Ended::kClose;
    }
    res = {fault->status, fault->body, fault->headers, fault->chunked};
  }
  return answer(res);
}

// Under the lock: the queued request a free worker serves next, or
// s.arrived.end(). Parties share the workers: the next request is one of
// the party with the fewest being served (the earliest of its), and a
// party's share leaves room for the others. It shrinks with the parties
// that have requests queued or served, so that one more always finds a
// worker free: a party already served takes another worker only while
// one more stays free, and not beyond its share. A request without a
// party (only a test's fault takes a worker without a key) is not held
// back.
std::deque<Arrived>::iterator nextToServe(Server& s) {
  const int free = s.pool - static_cast<int>(s.connections.size());
  if (free <= 0) return s.arrived.end();
  std::set<std::string_view> parties;
  for (const auto& [party, n] : s.serving) parties.insert(party);
  for (const Arrived& a : s.arrived) {
    if (!a.party.empty()) parties.insert(a.party);
  }
  const int share = std::max(
      1, std::min(s.options.party_connections, (s.pool - 1) / std::max(static_cast<int>(parties.size()), 1)));
  auto next = s.arrived.end();
  int fewest = INT_MAX;
  for (auto it = s.arrived.begin(); it != s.arrived.end(); ++it) {
    if (it->party.empty()) return it;
    auto served = s.serving.find(it->party);
    const int n = served == s.serving.end() ? 0 : served->second;
    if (n >= share || (n > 0 && free <= 1)) continue;
    if (n < fewest) {
      next = it;
      fewest = n;
    }
  }
  return next;
}

void workLoop(Server& s) {
  for (;;) {
    Arrived a;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      auto next = s.arrived.end();
      s.work.wait(lock, [&] { return s.stopping || (next = nextToServe(s)) != s.arrived.end(); });
      if (s.stopping) return;
      a = std::move(*next);
      s.arrived.erase(next);
      s.connections.push_back(a.fd.get());
      if (!a.party.empty()) ++s.serving[a.party];
    }
    const Ended ended = serve(s, a);
    if (ended == Ended::kReset) {
      struct linger now {1, 0};
      ::setsockopt(a.fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
      ::shutdown(a.fd.get(), SHUT_WR);
    }
    // Closed or handed on under the lock, so Shutdown never acts on a
    // reused number.
    std::lock_guard<std::mutex> lock(s.mu);
    std::erase(s.connections, a.fd.get());
    if (!a.party.empty()) countDown(s.serving, a.party);
    releaseParty(s, a);
    if (ended == Ended::kDrain && !s.stopping) {
      s.answered.push_back(std::move(a.fd));
      wakeAcceptor(s);
    }
    a.fd.Reset();
    // A request ended: another may now be within its party's share.
    s.work.notify_all();
  }
}

}  // namespace

namespace detail {

Response JSONAnswer(int status, std::string body) {
  return Response{status, std::move(body), {{"Content-Type", "application/json"}}, false};
}

Response ErrorAnswer(int status, std::string_view text, std::string_view code) {
  std::string body = "{\"error\":";
  json::AppendString(body, text, json::Escape::kStandard);
  if (!code.empty()) {
    body += ",\"code\":";
    json::AppendString(body, code, json::Escape::kStandard);
  }
  body += "}";
  return JSONAnswer(status, std::move(body));
}

}  // namespace detail

void Server::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
    for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
  }
  cv.notify_all();
  work.notify_all();
  wakeAcceptor(*this);
  if (acceptor.joinable()) acceptor.join();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
  std::lock_guard<std::mutex> lock(mu);
  arrived.clear();
  answered.clear();
}

// A server dropped without Stop (a test that failed early) still ends its
// threads.
Server::~Server() {
  Shutdown();
  if (listen_fd >= 0) ::close(listen_fd);
  if (wake[0] >= 0) ::close(wake[0]);
  if (wake[1] >= 0) ::close(wake[1]);
}

Result<Standin> Start(const Options& options) {
  auto server = std::make_shared<Server>();
  server->options = options;
  server->market.dir = options.state_dir;
  VEMRA_TRY(detail::LoadMarket(server->market));
  if (::pipe2(server->wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(kErrListen);
  int fd = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(kErrListen);
  server->listen_fd = fd;
  struct sockaddr_storage storage {};
  socklen_t len;
  if (options.ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  if (::bind(fd, addr, len) != 0 || ::listen(fd, SOMAXCONN) != 0 || ::getsockname(fd, addr, &len) != 0) {
    return Fail(kErrListen);
  }
  Standin s;
  s.port = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  s.url = Format(options.ipv6 ? "http://[::1]:%d" : "http://127.0.0.1:%d", s.port);
  // A thread that cannot be made is no reason to abort: the server runs
  // with the workers it got, and refuses to start only without any.
  Server* raw = server.get();
  for (int i = 0; i < std::max(options.workers, 1); ++i) {
    try {
      server->workers.emplace_back([raw] { workLoop(*raw); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (server->workers.empty()) return Fail(kErrThreads);
  {
    // Before the acceptor starts: no request reaches a worker before.
    std::lock_guard<std::mutex> lock(server->mu);
    server->pool = static_cast<int>(server->workers.size());
  }
  try {
    server->acceptor = std::thread([raw] { acceptLoop(*raw); });
  } catch (const std::system_error&) {
    return Fail(kErrThreads);  // the server's destructor ends the workers
  }
  s.server = std::move(server);
  return s;
}

void Stop(Standin& s) {
  if (!s.server) return;
  s.server->Shutdown();
  s.server.reset();
}

void Inject(const Standin& s, Fault fault) {
  std::lock_guard<std::mutex> lock(s.server->mu);
  s.server->faults.push_back(std::move(fault));
}

void ClearFaults(const Standin& s) {
  std::lock_guard<std::mutex> lock(s.server->mu);
  s.server->faults.clear();
}

std::vector<Seen> Requests(const Standin& s) {
  std::lock_guard<std::mutex> lock(s.server->mu);
  return s.server->seen;
}

std::string HeaderOf(const Seen& seen, std::string_view name) { return std::string(headerValue(seen.headers, name)); }

Result<std::string> AddParty(const Standin& s, std::string_view party_id) {
  std::array<uint8_t, 16> raw{};
  VEMRA_TRY(SystemRandom(raw));
  std::string key = "fhk_" + HexEncode(raw);
  VEMRA_TRY(AddPartyWithKey(s, party_id, key));
  return key;
}

Status AddPartyWithKey(const Standin& s, std::string_view party_id, std::string_view key) {
  std::lock_guard<std::mutex> lock(s.server->mu);
  detail::Market& m = s.server->market;
  detail::PartyRecord* p = detail::PartyByID(m, party_id);
  if (p == nullptr) {
    m.state.parties.push_back({});
    p = &m.state.parties.back();
    p->party_id = std::string(party_id);
  }
  p->key_sha256 = Sha256Hex(key);
  return detail::SaveMarket(m);
}

Registered KeysOf(const Standin& s, std::string_view party_id) {
  std::lock_guard<std::mutex> lock(s.server->mu);
  detail::PartyRecord* p = detail::PartyByID(s.server->market, party_id);
  if (p == nullptr) return {};
  return {p->sign, p->wrap};
}

}  // namespace vemra::standin
