// vemra-standin: runs the local stand-in marketplace until interrupted.
//
//   vemra-standin --state DIR [--port-file FILE] [--party ID=KEY]...
//                 [--body-timeout-ms N]
//
// Prints "listening on http://127.0.0.1:PORT" and, with --port-file, writes
// the port number to FILE. --body-timeout-ms shortens (or lengthens) the
// time a request body, or an answer, has before it must keep to the
// minimum rate.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/tidewell/standin/standin.h"

namespace {

int usage() {
  fputs("Usage: vemra-standin --state DIR [--port-file FILE] [--party ID=KEY]... [--body-timeout-ms N]\n", stderr);
  return 2;
}

// A whole positive number of milliseconds, or 0.
int millisecondsOf(const std::string& v) {
  int ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  return ec == std::errc{} && end == v.data() + v.size() && ms > 0 ? ms : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state, portFile;
  vemra::standin::Options options{.keep_requests = false};
  std::vector<std::pair<std::string, std::string>> parties;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--state") {
      state = v;
    } else if (a == "--port-file") {
      portFile = v;
    } else if (a == "--party") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      parties.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--body-timeout-ms") {
      options.body_timeout_ms = millisecondsOf(v);
      if (options.body_timeout_ms == 0) return usage();
    } else {
      return usage();
    }
  }
  if (state.empty()) return usage();
  // sendfile, which sends the downloads, cannot be told MSG_NOSIGNAL: a
  // client gone in the middle of one must end its connection (EPIPE),
  // not the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask
  // Each waiting connection holds a descriptor: take all the system allows.
  if (struct rlimit rl {}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  options.state_dir = state;
  auto s = vemra::standin::Start(options);
  if (!s) {
    fprintf(stderr, "vemra-standin: %s\n", s.error().text().c_str());
    return 1;
  }
  for (const auto& [id, key] : parties) {
    if (auto r = vemra::standin::AddPartyWithKey(*s, id, key); !r) {
      fprintf(stderr, "vemra-standin: %s\n", r.error().text().c_str());
      vemra::standin::Stop(*s);
      return 1;
    }
  }
  if (!portFile.empty()) {
    std::string text = std::to_string(s->port) + "\n";
    int fd = ::open(portFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      fputs("vemra-standin: cannot write the port file\n", stderr);
      vemra::standin::Stop(*s);
      return 1;
    }
    ::close(fd);
  }
  printf("listening on %s\n", s->url.c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  vemra::standin::Stop(*s);
  return 0;
}
