// standin_load: a load driver for a running vemra-standin on 127.0.0.1.
//
//   standin_load PORT KEY short CLIENTS SECONDS
//     CLIENTS threads each asking GET /qx/v1/me, one connection a request,
//     for SECONDS; prints the answers a second and the latency's p50, p99.
//   standin_load PORT KEY bodies COUNT MIB
//     COUNT connections at once each sending a POST /qx/v1/keys body of
//     MIB MiB as fast as it is taken; prints the seconds until every one is
//     answered and the MB/s taken in.
//
// Client (or connection) i uses the API key KEY followed by i in two
// digits, one party each, so that no party's share of requests limits the
// load: the stand-in is started with those parties.
//
// Scripted by scripts/bench_standin.sh; a request that fails or is not
// answered 200 (short) or at all (bodies) is counted and printed.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/tidewell/standin/test_http.h"

namespace {

using vemra::standin::testing::Connect;
using vemra::standin::testing::ReadAll;
using vemra::standin::testing::StatusOf;

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// The API key of client `i`.
std::string keyOf(const std::string& prefix, int i) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%02d", i % 100);
  return prefix + digits;
}

int shortRequests(int port, const std::string& key, int clients, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(clients));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string req =
          "GET /qx/v1/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + keyOf(key, c) + "\r\n\r\n";
      while (Clock::now() < until) {
        const auto s = Clock::now();
        int fd = Connect(port);
        int status = fd < 0 || !sendAll(fd, req.data(), req.size()) ? 0 : StatusOf(ReadAll(fd));
        if (fd >= 0) ::close(fd);
        if (status != 200) {
          ++failed;
          continue;
        }
        lat[static_cast<size_t>(c)].push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::printf("short: no request answered (%d failed)\n", failed.load());
    return 1;
  }
  std::printf("short: %d clients, %.0f answers/s, p50 %lld us, p99 %lld us, %d failed\n", clients,
              static_cast<double>(all.size()) / took, static_cast<long long>(all[all.size() / 2]),
              static_cast<long long>(all[all.size() * 99 / 100]), failed.load());
  return 0;
}

int bodies(int port, const std::string& key, int count, int mib) {
  const size_t length = static_cast<size_t>(mib) << 20;
  const std::string chunk(1u << 20, ' ');
  std::atomic<int> unanswered{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      const std::string head = "POST /qx/v1/keys HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + keyOf(key, i) +
                               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
      int fd = Connect(port);
      bool sent = fd >= 0 && sendAll(fd, head.data(), head.size());
      for (size_t left = length; sent && left > 0;) {
        const size_t n = std::min(left, chunk.size());
        sent = sendAll(fd, chunk.data(), n);
        left -= n;
      }
      if (!sent || StatusOf(ReadAll(fd)) == 0) ++unanswered;
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("bodies: %d x %d MiB in %.3f s, %.0f MB/s, %d unanswered\n", count, mib, took,
              static_cast<double>(length) * count / took / 1e6, unanswered.load());
  return unanswered == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: standin_load PORT KEY short CLIENTS SECONDS | PORT KEY bodies COUNT MIB\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[1]), a = std::atoi(argv[4]), b = std::atoi(argv[5]);
  const std::string key = argv[2], mode = argv[3];
  if (port <= 0 || a <= 0 || b <= 0) return 2;
  if (mode == "short") return shortRequests(port, key, a, b);
  if (mode == "bodies") return bodies(port, key, a, b);
  return 2;
}
