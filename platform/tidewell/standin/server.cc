// The stand-in's HTTP layer. One acceptor thread does every transfer with
// poll, so that a slow or idle client costs a descriptor and its buffer
// and never a thread: it accepts connections, gathers their request heads,
// reads their bodies and sends the answers, each within its deadlines. It
// answers itself what the head alone settles (a malformed head, a missing
// or unknown key, a party with its share of requests taken, sealed data
// the upload does not wait for) and drains such connections before it
// closes them. A request whose body is in goes to a fixed pool of workers
// through a bounded queue, which the workers take from fairly across
// parties; a worker only makes the answer and hands it back, so however
// slowly parties send or read, a worker is soon free for another.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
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
// What those bodies may hold at once, for requests admitted and not yet
// served, counted at their length from admission: 128 MiB in all (four of
// the largest) and one largest body's worth for a party, so that parties
// keeping large bodies coming neither grow the process nor take the room
// from the others; a body beyond it gets 503 on its head. A body of at most
// kSmallBody is not counted (the queue and each party's own room for a body
// bound those: 64 KiB for each), so that small requests are never refused
// for it.
constexpr uint64_t kBodyBudget = 4 * uint64_t{kMaxBody};
constexpr uint64_t kPartyBodyBudget = kMaxBody;
constexpr uint64_t kSmallBody = 64 * 1024;
constexpr int kPollMs = 100;
// How often the deadlines of bodies and answers are checked: they are
// seconds long, and checking an answer's asks the socket.
constexpr int kSweepMs = 50;
// How long a client answered before its body was read may still send
// before the connection closes.
constexpr int kLingerMs = 1000;
// The pause before accepting again when accept fails for want of
// descriptors or memory: retrying at once would spin.
constexpr int kAcceptBackoffMs = 100;
constexpr int kAcceptBurst = 64;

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

// --- deadlines ---------------------------------------------------------------

// When byte `done + 1` of a body or an answer is due at the latest, the
// transfer having begun at `begun`: it has the grace, and past it must
// keep to the minimum rate, so that however it trickles it is held no
// longer than the grace and its length at that rate.
Steady::time_point dueBy(const Options& o, Steady::time_point begun, uint64_t done) {
  const double atRate =
      static_cast<double>(done + 1) * 1000.0 / static_cast<double>(std::max<int64_t>(o.min_body_rate, 1));
  return begun + milliseconds(o.body_timeout_ms) + milliseconds(static_cast<int64_t>(std::min(atRate, 1e12)));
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

// An admitted request whose body is still coming.
struct Reading {
  Arrived a;
  uint64_t received = 0;  // body bytes taken
  Steady::time_point begun = {}, progress = {};
};

// An answer going out: `out` (its head and any body held in memory), then
// `left` bytes of `file` from `offset`.
struct Sending {
  Arrived a;
  std::string out;
  size_t at = 0;  // of `out`, sent
  UniqueFd file = {};
  uint64_t offset = 0, left = 0;
  uint64_t sent = 0;  // bytes the socket took, the interim answer's included
  Steady::time_point answering = {}, progress = {};
};

// Connections the acceptor holds. The waiting and draining lists are in
// order of arrival and at most `bound` long: past it the one that came
// first goes, so that a flood costs its own oldest members, not new
// clients. The admitted requests (reading and sending) count for their
// party, which bounds them.
struct Held {
  size_t bound;
  std::vector<Waiting> waiting = {};
  std::vector<Draining> draining = {};
  std::vector<Reading> reading = {};
  std::vector<Sending> sending = {};
  std::vector<char> buffer = std::vector<char>(256 * 1024);  // sealed data on its way to its file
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
// socket's send buffer or not at all. Only short refusals are sent so, on
// connections that have sent nothing but a head and some body: the buffer
// has room for them.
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

// The bodies still coming in: those on the room the parties share (all
// but each party's first), and those of `party`.
struct Coming {
  size_t shared = 0;
  size_t party = 0;
};

Coming bodiesComing(const Held& h, const std::string& party) {
  Coming c;
  std::set<std::string_view> first;
  for (const Reading& r : h.reading) {
    c.party += r.a.party == party;
    if (r.a.party.empty() || !first.insert(r.a.party).second) ++c.shared;
  }
  return c;
}

// Under the lock: what the head alone refuses, or nothing, the request
// then counting for its party until it ends. A fault's request goes on
// whatever its key. A party may have only so many requests admitted at
// once; the queue bounds the requests admitted and not yet served (those
// in `h.reading` still coming in). A party's first body still to come has
// room of its own, outside the queue, so that however many bodies other
// parties keep coming, a request whose body follows its head finds room;
// the others share at most half of the queue, and a party has at most half
// its share waiting for bodies, so that parties keeping bodies open cannot
// fill it: a request that came whole (`whole`) always finds room, and the
// workers take those by party.
std::optional<detail::Response> admit(Server& s, Arrived& a, const Held& h, bool whole) {
  if (faultFor(s, a.req) == s.faults.end()) {
    if (auto refusal = refuseOnHead(s, a.req)) {
      logRequest(s, a.req);
      return refusal;
    }
  }
  if (const detail::PartyRecord* party = partyOf(s, a.req)) a.party = party->party_id;
  const int share = std::max(s.options.party_connections, 1);
  auto held = s.per_party.find(a.party);
  if (!a.party.empty() && held != s.per_party.end() && held->second >= share) {
    return detail::ErrorAnswer(503, "busy");
  }
  const size_t queue = static_cast<size_t>(std::max(s.options.queue, 0));
  const Coming coming = bodiesComing(h, a.party);
  const bool ownRoom = !whole && !a.party.empty() && coming.party == 0;
  if (!ownRoom) {
    if (s.arrived.size() + coming.shared >= queue) return detail::ErrorAnswer(503, "busy");
    if (!whole && (coming.shared >= std::max<size_t>(queue / 2, 1) ||
                   (!a.party.empty() && coming.party >= static_cast<size_t>(std::max(share / 2, 1))))) {
      return detail::ErrorAnswer(503, "busy");
    }
  }
  if (!a.party.empty()) ++s.per_party[a.party];
  a.counted = !a.party.empty();
  return std::nullopt;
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

// Under the lock: counts the body `a` holds in memory against the budgets
// (see kBodyBudget); false when it does not fit.
bool holdBody(Server& s, Arrived& a) {
  if (a.length <= kSmallBody) return true;
  auto [party, added] = s.party_body_bytes.try_emplace(a.party, 0);
  if (s.body_bytes + a.length > kBodyBudget || party->second + a.length > kPartyBodyBudget) {
    if (added) s.party_body_bytes.erase(party);
    return false;
  }
  party->second += a.length;
  s.body_bytes += a.length;
  a.held = a.length;
  return true;
}

// Under the lock: the body no longer counts.
void releaseBody(Server& s, Arrived& a) {
  if (a.held == 0) return;
  s.body_bytes -= a.held;
  auto party = s.party_body_bytes.find(a.party);
  if (party != s.party_body_bytes.end() && (party->second -= a.held) == 0) s.party_body_bytes.erase(party);
  a.held = 0;
}

// A request ended: its sealed data (if any) dropped, its body and its
// party's count released, its connection closed.
void endRequest(Server& s, Arrived& a) {
  if (a.sealed) detail::DropStored(a.sealed->sink.folder, a.sealed->sink.body);
  a.sealed.reset();
  std::lock_guard<std::mutex> lock(s.mu);
  releaseParty(s, a);
  releaseBody(s, a);
  a.fd.Reset();
}

// Ends a request with a refusal before its body was all read.
void refuseRequest(Server& s, Held& h, Arrived& a, const detail::Response& r) {
  UniqueFd fd = std::move(a.fd);
  endRequest(s, a);
  refuseNow(h, std::move(fd), r);
}

// Takes body bytes; false when the sealed data cannot be written.
bool takeBody(Reading& r, std::string_view part) {
  part = part.substr(0, static_cast<size_t>(std::min<uint64_t>(part.size(), r.a.length - r.received)));
  r.received += part.size();
  if (r.a.sealed) return detail::WriteSealed(r.a.sealed->sink, part).has_value();
  r.a.req.body.append(part);
  return true;
}

// Queues a request whose body is in for the workers.
void queueForWorkers(Server& s, Arrived a) {
  std::lock_guard<std::mutex> lock(s.mu);
  a.serial = s.next_serial++;
  s.arrived.push_back(std::move(a));
  s.work.notify_one();
}

// Answers "Expect: 100-continue" when the body is wanted and none of it
// came yet.
void continueIfAsked(Arrived& a, bool bodyBegun) {
  if (bodyBegun || a.length == 0 || !EqualFold(headerValue(a.req.headers, "Expect"), "100-continue")) return;
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  sendNow(a.fd.get(), kContinue);
  a.interim = kContinue.size();
}

// A complete head: answered at once when it alone settles the request,
// else its body is read here, apart from the workers, so that however it
// trickles it holds none. The sealed data goes to a file as it comes; any
// other body into memory.
void handOver(Server& s, Held& h, Waiting& w) {
  const HeadEnd end = *findHeadEnd(w.bytes, 0);
  Reading r;
  Arrived& a = r.a;
  std::optional<detail::Response> refusal = parseHead(std::string_view(w.bytes).substr(0, end.head), a.req, a.length);
  const std::string_view ahead = std::string_view(w.bytes).substr(end.body);
  std::optional<detail::SealedUpload> up;
  int folder = -1;
  if (!refusal) {
    std::lock_guard<std::mutex> lock(s.mu);
    refusal = admit(s, a, h, ahead.size() >= a.length);
    if (!refusal) {
      a.fault = takeFault(s, a.req);
      if (!a.fault && detail::IsSealedUpload(a.req)) {
        logRequest(s, a.req);
        auto admitted = detail::AdmitSealed(s.market, *partyOf(s, a.req), a.req, a.length);
        if (auto* no = std::get_if<detail::Response>(&admitted)) {
          refusal = std::move(*no);
        } else {
          up = std::get<detail::SealedUpload>(std::move(admitted));
          folder = s.market.folder.get();  // held until the server goes
        }
      } else if (a.length > kMaxBody) {
        refusal = detail::ErrorAnswer(413, "body too large");
      } else if (!holdBody(s, a)) {
        refusal = detail::ErrorAnswer(503, "busy");
      }
    }
  }
  a.fd = std::move(w.fd);
  if (refusal) {
    refuseRequest(s, h, a, *refusal);
    return;
  }
  if (up) {
    auto sink = detail::BeginSealed(folder, a.length);
    if (!sink) {
      refuseRequest(s, h, a, detail::ErrorAnswer(500, "ciphertext not stored"));
      return;
    }
    a.sealed = Sealed{std::move(*up), std::move(*sink)};
  } else {
    // Room for the whole body, which the budgets allow: it is read into
    // place, neither copied nor moved as it grows.
    a.req.body.reserve(static_cast<size_t>(a.length));
  }
  r.begun = r.progress = Steady::now();
  if (!takeBody(r, ahead)) {
    refuseRequest(s, h, a, detail::ErrorAnswer(500, "ciphertext not stored"));
    return;
  }
  if (r.received == a.length) {
    queueForWorkers(s, std::move(a));
    return;
  }
  continueIfAsked(a, !ahead.empty());
  h.reading.push_back(std::move(r));
}

// Reads what came of a connection's head and hands it over once whole;
// true when the connection no longer waits for its head.
bool readHeadOf(Server& s, Held& h, Waiting& w) {
  const Head got = readHead(w);
  if (got == Head::kDone) handOver(s, h, w);
  if (got == Head::kTooLarge) refuseNow(h, std::move(w.fd), detail::ErrorAnswer(400, "header too large"));
  return got != Head::kMore;
}

enum class Body { kMore, kDone, kEnded };

// Reads what came of a body. A client that stops sending early is
// answered 400 for sealed data, whose upload it leaves waiting, and closed
// for any other body.
Body readSome(Server& s, Held& h, Reading& r) {
  const size_t want = static_cast<size_t>(r.a.length - r.received);
  ssize_t n = -1;
  if (!r.a.sealed) {
    // Straight into the body, all that has come.
    std::string& body = r.a.req.body;
    const size_t had = body.size();
    body.resize_and_overwrite(had + want, [&](char* p, size_t) {
      n = ::recv(r.a.fd.get(), p + had, want, MSG_DONTWAIT);
      return had + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n > 0) r.received += static_cast<uint64_t>(n);
  } else {
    n = ::recv(r.a.fd.get(), h.buffer.data(), std::min(h.buffer.size(), want), MSG_DONTWAIT);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Body::kMore;
  if (n == 0 && r.a.sealed) {
    refuseRequest(s, h, r.a, detail::ErrorAnswer(400, "body ended early"));
    return Body::kEnded;
  }
  if (n <= 0) {
    endRequest(s, r.a);
    return Body::kEnded;
  }
  r.progress = Steady::now();
  if (r.a.sealed && !takeBody(r, std::string_view(h.buffer.data(), static_cast<size_t>(n)))) {
    refuseRequest(s, h, r.a, detail::ErrorAnswer(500, "ciphertext not stored"));
    return Body::kEnded;
  }
  if (r.received < r.a.length) return Body::kMore;
  queueForWorkers(s, std::move(r.a));
  return Body::kDone;
}

// The bytes of the answer the client has taken: those sent less those
// still in the socket's send queue, which a client that stops reading
// fills without taking anything.
uint64_t answerTaken(const Sending& x) {
  int queued = 0;
  if (::ioctl(x.a.fd.get(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const uint64_t taken = x.sent - std::min<uint64_t>(x.sent, static_cast<uint64_t>(queued));
  return taken - std::min(taken, x.a.interim);
}

// The most of a file one answer sends at a turn, so that a fast reader
// of a large download does not keep the others waiting.
constexpr size_t kSendTurn = 1u << 20;

enum class Sent { kMore, kDone, kGone };

// Sends what the socket takes now, at most a turn of it.
Sent sendSome(Sending& x) {
  const int fd = x.a.fd.get();
  while (x.at < x.out.size()) {
    ssize_t n = ::send(fd, x.out.data() + x.at, x.out.size() - x.at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kMore;
    if (n <= 0) return Sent::kGone;
    x.at += static_cast<size_t>(n);
    x.sent += static_cast<uint64_t>(n);
    x.progress = Steady::now();
  }
  for (size_t turn = 0; x.left > 0 && turn < kSendTurn;) {
    off_t at = static_cast<off_t>(x.offset);
    ssize_t n = ::sendfile(fd, x.file.get(), &at, static_cast<size_t>(std::min<uint64_t>(x.left, kSendTurn - turn)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kMore;
    if (n <= 0) return Sent::kGone;  // the client went, or the file shrank
    turn += static_cast<size_t>(n);
    x.offset += static_cast<uint64_t>(n);
    x.left -= static_cast<uint64_t>(n);
    x.sent += static_cast<uint64_t>(n);
    x.progress = Steady::now();
  }
  return x.left == 0 ? Sent::kDone : Sent::kMore;
}

// The answer a worker made, rendered for sending.
Sending sendingOf(Answer& ans) {
  detail::Response& r = ans.r;
  Sending x{.a = std::move(ans.a), .out = headOf(r)};
  x.sent = x.a.interim;
  if (r.file.valid()) {
    x.file = std::move(r.file);
    x.offset = r.file_offset;
    x.left = r.file_length;
  } else if (!r.chunked) {
    x.out += r.body;
  } else {
    constexpr size_t kChunk = 4096;
    for (size_t i = 0; i < r.body.size(); i += kChunk) {
      std::string_view part = std::string_view(r.body).substr(i, kChunk);
      x.out += Format("%zx\r\n", part.size());
      x.out += part;
      x.out += "\r\n";
    }
    x.out += "0\r\n\r\n";
  }
  x.answering = x.progress = Steady::now();
  return x;
}

// The queued requests still counted, to be watched for their clients
// going away: the serial of each and its descriptor.
void watchQueued(Server& s, std::vector<uint64_t>& serials, std::vector<pollfd>& fds) {
  std::lock_guard<std::mutex> lock(s.mu);
  for (const Arrived& a : s.arrived) {
    if (!a.counted) continue;
    serials.push_back(a.serial);
    // Only the client's end of sending wakes the poll, not bytes beyond
    // the body.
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
  if (std::none_of(fds.begin() + static_cast<ptrdiff_t>(at), fds.end(), [](const pollfd& p) { return p.revents != 0; })) {
    return;
  }
  std::lock_guard<std::mutex> lock(s.mu);
  for (size_t i = 0; i < serials.size(); ++i) {
    if (fds[at + i].revents == 0) continue;
    auto it = std::find_if(s.arrived.begin(), s.arrived.end(), [&](const Arrived& a) { return a.serial == serials[i]; });
    if (it != s.arrived.end()) releaseParty(s, *it);
  }
}

// Sends what the socket takes of an answer (`ready`: the poll said it
// would take some; else only its deadline is looked at, on a sweep); true
// when the request ended. An answer that misses its deadline ends by a
// reset, whatever the client still queues; a client gone (a reset, a
// closed reader: EPIPE or ECONNRESET) ends only its own connection.
bool sendOn(Server& s, Sending& x, bool ready, bool sweep) {
  Sent got = ready ? sendSome(x) : Sent::kMore;
  if (got == Sent::kMore) {
    if (!sweep) return false;
    const Options& o = s.options;
    const Steady::time_point deadline =
        std::min(x.progress + milliseconds(o.read_timeout_ms), dueBy(o, x.answering, answerTaken(x)));
    if (Steady::now() < deadline) return false;
    struct linger now {1, 0};
    ::setsockopt(x.a.fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  } else if (got == Sent::kDone) {
    ::shutdown(x.a.fd.get(), SHUT_WR);
  }
  endRequest(s, x.a);
  return true;
}

// Takes the answers workers made and sends each at once what its socket
// takes, which for most is all of it; false when the server stops.
bool takeAnswered(Server& s, Held& h) {
  // Emptied before the answers are taken: a worker that adds one after
  // writes again (see wakeAcceptor's callers).
  char buf[64];
  while (::read(s.wake[0], buf, sizeof buf) > 0) {
  }
  std::vector<Answer> answered;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping) return false;
    answered.swap(s.answered);
  }
  for (auto& ans : answered) {
    Sending x = sendingOf(ans);
    if (!sendOn(s, x, true, false)) h.sending.push_back(std::move(x));
  }
  return true;
}

// Reads and sends what the held connections allow; `fds` holds theirs in
// the order of the lists (waiting, draining, reading, sending), from `at`
// on. On a sweep, a body or an answer that missed its deadline ends: a
// body with 408, an answer by a reset.
void serveHeld(Server& s, Held& h, const std::vector<pollfd>& fds, size_t at, bool sweep) {
  const size_t waiting = h.waiting.size(), draining = h.draining.size(), reading = h.reading.size(),
               sending = h.sending.size();
  const Options& o = s.options;
  std::vector<bool> gone(draining, false);
  for (size_t i = 0; i < draining; ++i) gone[i] = fds[at + waiting + i].revents != 0 && drainSome(h.draining[i]);
  size_t k = 0;
  std::erase_if(h.draining, [&](const Draining&) { return gone[k++]; });
  // Reading and handing over add to the draining list, never to the lists
  // before them.
  gone.assign(sending, false);
  for (size_t i = 0; i < sending; ++i) {
    gone[i] = sendOn(s, h.sending[i], fds[at + waiting + draining + reading + i].revents != 0, sweep);
  }
  k = 0;
  std::erase_if(h.sending, [&](const Sending&) { return gone[k++]; });
  gone.assign(reading, false);
  for (size_t i = 0; i < reading; ++i) {
    Reading& r = h.reading[i];
    if (fds[at + waiting + draining + i].revents != 0 && readSome(s, h, r) != Body::kMore) {
      gone[i] = true;
      continue;
    }
    if (!sweep) continue;
    const Steady::time_point deadline =
        std::min(r.progress + milliseconds(o.read_timeout_ms), dueBy(o, r.begun, r.received));
    if (Steady::now() < deadline) continue;
    refuseRequest(s, h, r.a, detail::ErrorAnswer(408, "request timeout"));
    gone[i] = true;
  }
  k = 0;
  std::erase_if(h.reading, [&](const Reading&) { return gone[k++]; });
  gone.assign(waiting, false);
  for (size_t i = 0; i < waiting; ++i) {
    if (fds[at + i].revents == 0) continue;
    gone[i] = readHeadOf(s, h, h.waiting[i]);
  }
  k = 0;
  std::erase_if(h.waiting, [&](const Waiting&) { return gone[k++]; });
}

void acceptLoop(Server& s) {
  const auto headTimeout = milliseconds(s.options.head_timeout_ms);
  Held h{.bound = static_cast<size_t>(std::max(s.options.max_waiting, 1))};
  // At the stop, what is held ends with the requests' sealed data.
  Cleanup ended([&] {
    for (Reading& r : h.reading) endRequest(s, r.a);
    for (Sending& x : h.sending) endRequest(s, x.a);
  });
  std::vector<pollfd> fds;
  std::vector<uint64_t> queued;
  Steady::time_point backoffUntil{}, sweepAt{};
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
    for (const auto& r : h.reading) fds.push_back({r.a.fd.get(), POLLIN, 0});
    for (const auto& x : h.sending) fds.push_back({x.a.fd.get(), POLLOUT, 0});
    const size_t queuedAt = fds.size();
    queued.clear();
    watchQueued(s, queued, fds);
    int r = ::poll(fds.data(), fds.size(), kPollMs);
    if (r < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(milliseconds(kPollMs));
      continue;
    }
    now = Steady::now();
    const bool sweep = now >= sweepAt;
    if (sweep) sweepAt = now + milliseconds(kSweepMs);
    // Before the heads that came: a new request of a party may count only
    // once the ones its client left are let go.
    queuedEnded(s, queued, fds, queuedAt);
    serveHeld(s, h, fds, 2, sweep);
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
      // Its head has most often come with it: read at once, not a poll
      // later.
      Waiting w{UniqueFd(fd), {}, Steady::now()};
      if (!readHeadOf(s, h, w)) h.waiting.push_back(std::move(w));
    }
  }
}

// --- the workers -----------------------------------------------------------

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

// The sealed data, all in its file: flushed, then listed.
detail::Response serveSealed(Server& s, Arrived& a) {
  Sealed sealed = std::move(*a.sealed);
  a.sealed.reset();
  auto stored = detail::FinishSealed(sealed.sink);  // its file gone on failure
  std::lock_guard<std::mutex> lock(s.mu);
  if (!stored) return detail::ErrorAnswer(500, "ciphertext not stored");
  detail::PartyRecord* party = partyOf(s, a.req);
  if (party == nullptr) {
    detail::DropStored(sealed.sink.folder, *stored);
    return detail::ErrorAnswer(401, "unauthorized");
  }
  return detail::ListSealed(s.market, *party, sealed.up, *stored);
}

// Serves a request whose body is in: its answer, or none for a stalled
// one, held until its client went. A test's fault answers whatever the
// key; the head was checked on arrival, but the key may have changed
// since.
std::optional<detail::Response> serve(Server& s, Arrived& a) {
  if (a.sealed) return serveSealed(s, a);
  if (a.fault) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      logRequest(s, a.req);
    }
    if (a.fault->stall) {
      stall(s, a.fd.get());
      return std::nullopt;
    }
    return detail::Response{a.fault->status, a.fault->body, a.fault->headers, a.fault->chunked};
  }
  std::lock_guard<std::mutex> lock(s.mu);
  logRequest(s, a.req);
  if (auto late = refuseOnHead(s, a.req)) return late;
  return detail::HandleAPI(s.market, *partyOf(s, a.req), a.req);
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
    std::optional<detail::Response> answer = serve(s, a);
    a.req.body = std::string();  // served: not held while the answer goes out
    // Handed on or closed under the lock, so Shutdown never acts on a
    // reused number.
    std::lock_guard<std::mutex> lock(s.mu);
    std::erase(s.connections, a.fd.get());
    if (!a.party.empty()) countDown(s.serving, a.party);
    releaseBody(s, a);
    if (answer && !s.stopping) {
      s.answered.push_back({std::move(a), std::move(*answer)});
      // The acceptor empties the pipe before it takes the answers: one
      // byte for the first answer since wakes it for them all.
      if (s.answered.size() == 1) wakeAcceptor(s);
    } else {
      releaseParty(s, a);
      a.fd.Reset();
    }
    // A worker is free: another request may now be within its party's
    // share.
    if (!s.arrived.empty()) s.work.notify_all();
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
  for (const Arrived& a : arrived) {
    if (a.sealed) detail::DropStored(a.sealed->sink.folder, a.sealed->sink.body);
  }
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
