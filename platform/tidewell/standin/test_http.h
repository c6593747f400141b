// Raw HTTP/1.1 exchanges for the stand-in's tests, so that they do not lean
// on the client and can send what no client would.
#ifndef VEMRA_PLATFORM_TIDEWELL_STANDIN_TEST_HTTP_H_
#define VEMRA_PLATFORM_TIDEWELL_STANDIN_TEST_HTTP_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vemra::standin::testing {

// A connected socket to 127.0.0.1:port whose reads give up after
// `timeout_s` seconds (so no test waits for ever), or -1.
inline int Connect(int port, int timeout_s = 20) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct timeval tv {};
  tv.tv_sec = timeout_s;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or the read time-out).
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One answer: its head and as many body bytes as its Content-Length says,
// without waiting for the server to close.
inline std::string ReadAnswer(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = out.find("Content-Length: ");
      if (at != std::string::npos && at < end &&
          out.size() - end - 4 >= std::strtoull(out.c_str() + at + 16, nullptr, 10)) {
        return out;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One exchange: sends `request` whole, returns the whole answer ("" when
// the connection failed or was closed without one).
inline std::string Exchange(int port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = ReadAll(fd);
  ::close(fd);
  return out;
}

// A request of `method` on `path` with a bearer key (none when empty) and
// a body.
inline std::string Request(const std::string& method, const std::string& path, const std::string& key,
                           const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
  if (!key.empty()) r += "Authorization: Bearer " + key + "\r\n";
  if (!body.empty() || method != "GET") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// The status of an answer (0 when there is none) and its body.
inline int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}
inline std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace vemra::standin::testing

#endif  // VEMRA_PLATFORM_TIDEWELL_STANDIN_TEST_HTTP_H_
