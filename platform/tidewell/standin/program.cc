// The stand-in run as its own process, for tests that measure it apart
// from themselves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/tidewell/standin/standin.h"

extern char** environ;

namespace vemra::standin {

// Returns once the child has printed its URL, which it does after adding the parties and writing
// any port file. Every failure gives kErrListen.
Result<Program> StartProgram(const std::string& program, const std::string& state_dir,
                             const std::vector<std::pair<std::string, std::string>>& parties,
                             const std::vector<std::string>& flags) {
  std::vector<std::string> args{program, "--state", state_dir};
  for (const auto& [id, key] : parties) {
    args.push_back("--party");
    args.push_back(id + "=" + key);
  }
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  // These pointers borrow the strings' own buffers, so args must be complete before this loop and
  // outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(kErrListen);
  UniqueFd readEnd(out[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 1 stays open across exec; the pipe's own two descriptors, being
  // O_CLOEXEC, do not.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  Program p;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) return Fail(kErrListen);
  p.pid = pid;
  // The program's one line: "listening on URL".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    struct pollfd pfd{readEnd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    // End of file means the child closed its output early, seen at once because the parent has
    // closed its own write end.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  constexpr std::string_view kPrefix = "listening on ";
  size_t colon = line.rfind(':');
  if (!line.starts_with(kPrefix) || line.find('\n') == std::string::npos || colon == std::string::npos) {
    StopProgram(p);
    return Fail(kErrListen);
  }
  p.url = line.substr(kPrefix.size(), line.find('\n') - kPrefix.size());
  p.port = std::atoi(line.c_str() + colon + 1);
  return p;
}

// True when there was nothing to stop or the child exited with status 0. Setting pid to -1 makes a
// second call harmless: it cannot signal a reused process id.
bool StopProgram(Program& p) {
  if (p.pid <= 0) return true;
  ::kill(p.pid, SIGTERM);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(p.pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  p.pid = -1;
  return got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vemra::standin
