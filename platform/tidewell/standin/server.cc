#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/tidewell/standin/internal.h"
#include "platform/tidewell/standin/standin.h"

namespace vemra::standin {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 256u * 1024 * 1024;
constexpr int kPollMs = 100;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

std::string_view headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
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
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 500: return "Internal Server Error";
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

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void sendResponse(int fd, const detail::Response& r) {
  std::string head = Format("HTTP/1.1 %d %s\r\n", r.status, reason(r.status));
  bool hasLength = false;
  for (const auto& [k, v] : r.headers) {
    if (equalFold(k, "Content-Length")) hasLength = true;
    head += k + ": " + v + "\r\n";
  }
  if (r.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!hasLength) {
    head += Format("Content-Length: %zu\r\n", r.body.size());
  }
  head += "Connection: close\r\n\r\n";
  if (!sendAll(fd, head)) return;
  if (!r.chunked) {
    sendAll(fd, r.body);
    return;
  }
  constexpr size_t kChunk = 4096;
  for (size_t i = 0; i < r.body.size(); i += kChunk) {
    std::string_view part = std::string_view(r.body).substr(i, kChunk);
    if (!sendAll(fd, Format("%zx\r\n", part.size())) || !sendAll(fd, part) || !sendAll(fd, "\r\n")) return;
  }
  sendAll(fd, "0\r\n\r\n");
}

// Reads with a poll so that a stopping server is noticed; false at the end,
// on an error or when stopping.
bool readSome(Server& s, int fd, std::string& buf) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.stopping) return false;
    }
    struct pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kPollMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

std::optional<detail::Request> readRequest(Server& s, int fd, detail::Response* refusal) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) {
      *refusal = detail::ErrorAnswer(400, "header too large");
      return std::nullopt;
    }
    if (!readSome(s, fd, buf)) return std::nullopt;
  }
  detail::Request req;
  std::string_view head(buf.data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || a == b) {
    *refusal = detail::ErrorAnswer(400, "bad request line");
    return std::nullopt;
  }
  req.method = std::string(line.substr(0, a));
  req.target = std::string(line.substr(a + 1, b - a - 1));
  while (lineEnd != std::string_view::npos) {
    size_t next = head.find("\r\n", lineEnd + 2);
    std::string_view h = head.substr(lineEnd + 2, next == std::string_view::npos ? std::string_view::npos
                                                                                 : next - lineEnd - 2);
    lineEnd = next;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
  }
  if (!headerValue(req.headers, "Transfer-Encoding").empty()) {
    *refusal = detail::ErrorAnswer(411, "length required");
    return std::nullopt;
  }
  size_t length = 0;
  std::string_view cl = headerValue(req.headers, "Content-Length");
  for (char c : cl) {
    if (c < '0' || c > '9' || length > kMaxBody) {
      *refusal = detail::ErrorAnswer(413, "body too large");
      return std::nullopt;
    }
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  if (length > kMaxBody) {
    *refusal = detail::ErrorAnswer(413, "body too large");
    return std::nullopt;
  }
  req.body = buf.substr(end + 4);
  while (req.body.size() < length) {
    if (!readSome(s, fd, req.body)) return std::nullopt;
  }
  req.body.resize(length);
  auto segments = splitPath(req.target);
  if (!segments) {
    *refusal = detail::ErrorAnswer(400, "bad path");
    return std::nullopt;
  }
  req.segments = std::move(*segments);
  return req;
}

// Holds a stalled request until the client leaves or the server stops.
void stall(Server& s, int fd) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s.mu);
      if (s.cv.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return s.stopping; })) return;
    }
    struct pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    }
  }
}

std::optional<Fault> takeFault(Server& s, const detail::Request& req) {
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (!it->method.empty() && it->method != req.method) continue;
    if (it->path != path) continue;
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) s.faults.erase(it);
    return f;
  }
  return std::nullopt;
}

detail::Response answer(Server& s, const detail::Request& req) {
  const auto& seg = req.segments;
  if (seg.size() < 3 || seg[0] != "qx" || seg[1] != "v1") return detail::ErrorAnswer(404, "not found");
  std::string_view auth = headerValue(req.headers, "Authorization");
  if (!auth.starts_with("Bearer ")) return detail::ErrorAnswer(401, "unauthorized");
  detail::PartyRecord* party = detail::PartyByKey(s.market, auth.substr(7));
  if (party == nullptr) return detail::ErrorAnswer(401, "unauthorized");
  return detail::HandleAPI(s.market, *party, req);
}

void serveConnection(Server& s, int fd) {
  detail::Response refusal = detail::ErrorAnswer(400, "bad request");
  auto req = readRequest(s, fd, &refusal);
  if (!req) {
    sendResponse(fd, refusal);
    return;
  }
  std::optional<Fault> fault;
  detail::Response res;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.seen.push_back({req->method, req->target, req->headers, req->body});
    fault = takeFault(s, *req);
    if (!fault) res = answer(s, *req);
  }
  if (fault) {
    if (fault->stall) {
      stall(s, fd);
      return;
    }
    res = {fault->status, fault->body, fault->headers, fault->chunked};
  }
  sendResponse(fd, res);
}

void acceptLoop(Server& s) {
  for (;;) {
    struct pollfd p[2] = {{s.listen_fd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) return;
    int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping) {
      ::close(fd);
      return;
    }
    // Join the workers that have finished, so a long run does not pile
    // them up. A finished worker no longer needs the lock held here.
    std::erase_if(s.workers, [&](std::thread& w) {
      auto it = std::find(s.finished.begin(), s.finished.end(), w.get_id());
      if (it == s.finished.end()) return false;
      s.finished.erase(it);
      w.join();
      return true;
    });
    s.connections.push_back(fd);
    s.workers.emplace_back([&s, fd] {
      serveConnection(s, fd);
      ::shutdown(fd, SHUT_WR);
      std::lock_guard<std::mutex> l(s.mu);
      s.connections.erase(std::find(s.connections.begin(), s.connections.end(), fd));
      ::close(fd);
      s.finished.push_back(std::this_thread::get_id());
    });
  }
}

}  // namespace

namespace detail {

Response JSONAnswer(int status, std::string body) {
  return Response{status, std::move(body), {{"Content-Type", "application/json"}}, false};
}

Response ErrorAnswer(int status, std::string_view text) {
  std::string body = "{\"error\":";
  json::AppendString(body, text, json::Escape::kStandard);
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
  char c = 1;
  if (wake[1] >= 0) [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    done.swap(workers);
  }
  for (auto& w : done) w.join();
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
  server->market.dir = options.state_dir;
  VEMRA_TRY(detail::LoadMarket(server->market));
  if (::pipe2(server->wake, O_CLOEXEC) != 0) return Fail(kErrListen);
  int fd = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (::bind(fd, addr, len) != 0 || ::listen(fd, 64) != 0 || ::getsockname(fd, addr, &len) != 0) {
    return Fail(kErrListen);
  }
  Standin s;
  s.port = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  s.url = Format(options.ipv6 ? "http://[::1]:%d" : "http://127.0.0.1:%d", s.port);
  Server* raw = server.get();
  server->acceptor = std::thread([raw] { acceptLoop(*raw); });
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
