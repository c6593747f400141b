// Test support of the cli tests: runs the built vemra-data program with a
// chosen environment and standard input, and captures both output streams.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_TEST_SUPPORT_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_TEST_SUPPORT_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vemra::cli::testing {

struct Ran {
  int code = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Which program a child runs, and descriptors of the test's own that it
// gets as standard streams in place of the pipes (such as /dev/full, a
// terminal or a pipe); the captured text of a replaced output stays empty,
// and a replaced input is not fed.
struct Child {
  std::string program = VEMRA_DATA_BINARY;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  // The child's limit of open files (RLIMIT_NOFILE), when above 0: the
  // test's own for the moment of the spawn, which the child inherits.
  rlim_t open_files = 0;
};

// The argument and environment arrays of posix_spawn for `program` with
// `args` and exactly `env`.
struct SpawnArgs {
  SpawnArgs(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env)
      : arg_store{program} {
    arg_store.insert(arg_store.end(), args.begin(), args.end());
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;
  std::vector<std::string> arg_store, env_store;
  std::vector<char*> argv, envp;
};

// Runs `child.program` with `args`, exactly the environment `env` and
// `input` on standard input (closed after it, or with `hold_input` kept
// open, silent, until the child has exited).
inline Ran RunChild(const Child& child, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}, const std::string& input = "",
                    bool hold_input = false) {
  signal(SIGPIPE, SIG_IGN);  // a child that ignores its input must not kill the test
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, child.in_fd >= 0 ? child.in_fd : in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, child.out_fd >= 0 ? child.out_fd : out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, child.err_fd >= 0 ? child.err_fd : err[1], 2);
  SpawnArgs spawn(child.program, args, env);
  pid_t pid = -1;
  struct rlimit limit;
  const bool limited = child.open_files > 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0;
  if (limited) {
    struct rlimit low = {std::min(child.open_files, limit.rlim_cur), limit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &low);
  }
  int rc = posix_spawn(&pid, child.program.c_str(), &fa, nullptr, spawn.argv.data(), spawn.envp.data());
  if (limited) setrlimit(RLIMIT_NOFILE, &limit);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Ran ran;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return ran;
  }
  // Feed standard input while draining both outputs, so no pipe fills up.
  size_t fed = 0;
  int inFd = in[1];
  int held = -1;  // the input's write end, kept open without writing
  if (input.empty()) {
    if (hold_input) {
      held = inFd;
    } else {
      close(inFd);
    }
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
  int open = 2;
  while (open > 0 || inFd >= 0) {
    fds[2].fd = inFd;
    if (poll(fds, 3, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      } else {
        (k == 0 ? ran.out : ran.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (inFd >= 0 && fds[2].revents != 0) {
      ssize_t n = write(inFd, input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      if (n < 0 || fed == input.size()) {
        if (hold_input) {
          held = inFd;
        } else {
          close(inFd);
        }
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (held >= 0) close(held);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// Runs VEMRA_DATA_BINARY as RunChild does. With `err_fd` the child's
// standard error is that descriptor and `err` stays empty.
inline Ran RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                      const std::string& input = "", int err_fd = -1, bool hold_input = false) {
  return RunChild({.err_fd = err_fd}, args, env, input, hold_input);
}

// Starts `program` with `args` and exactly the environment `env`, its
// standard streams on /dev/null, for a test that kills it; -1 on failure.
inline pid_t StartQuiet(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  SpawnArgs spawn(program, args, env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, spawn.argv.data(), spawn.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits for the child `pid`: its exit status, or 128 + signal.
inline int WaitQuiet(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs as StartQuiet does and kills it (SIGKILL) `after` its start, unless
// it ended before; then waits for it. False when it could not be started.
inline bool RunKilledAfter(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, std::chrono::microseconds after) {
  pid_t pid = StartQuiet(program, args, env);
  if (pid < 0) return false;
  std::this_thread::sleep_for(after);
  ::kill(pid, SIGKILL);
  WaitQuiet(pid);
  return true;
}

// How long a whole run of `run` takes here (the median of three), so that
// kills at random moments within it spread over every step; zero when a
// run fails. `run` gets the run's number and returns its exit status.
inline std::chrono::microseconds MedianRunTime(const std::function<int(int)>& run) {
  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (run(i) != 0) return {};
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }
  std::sort(took.begin(), took.end());
  return took[1];
}

// The whole content of a file ("" when it cannot be read).
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `bytes` to the file `path`, its folders made where missing.
inline void Put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The path of every file below `dir`, relative to it, in ascending order.
inline std::vector<std::string> FilesBelow(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every file below `dir` by its path relative to `dir`: its bytes, or
// "link:" and its target for a symbolic link.
inline std::map<std::string, std::string> Tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      out[rel] = "link:" + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = Slurp(e.path().string());
    }
  }
  return out;
}

// Whether the tests run under the sanitizers (scripts/test.sh sets
// VEMRA_SANITIZED=1 there), where the program runs several times slower.
inline bool Sanitized() {
  const char* v = std::getenv("VEMRA_SANITIZED");
  return v != nullptr && std::string_view(v) == "1";
}

// Runs `run` on a thread of its own in a mount namespace of its own,
// private, once `mount` has made its mounts there: what the thread starts
// sees them, the rest of the test does not. False (and `run` not run) when
// this machine allows no such namespace or `mount` fails.
inline bool InMountNamespace(const std::function<bool()>& mount, const std::function<void()>& run) {
  bool mounted = false;
  std::thread t([&] {
    mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount();
    if (mounted) run();
  });
  t.join();
  return mounted;
}

// Makes a chain of `depth` folders named "d" below the folder `dir`, with
// `bottom` written as the file "bottom.csv" in the deepest one. Built one
// level at a time relative to the level above (openat, mkdirat): the full
// path soon exceeds what a path-based call accepts. False on a failure.
inline bool MakeFolderChain(const std::string& dir, int depth, const std::string& bottom) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    int next = ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  int f = ::openat(fd, "bottom.csv", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = f >= 0 && ::write(f, bottom.data(), bottom.size()) == static_cast<ssize_t>(bottom.size());
  if (f >= 0) ::close(f);
  ::close(fd);
  return ok;
}

// Removes what MakeFolderChain made below `dir`, deepest level first,
// climbing through "..", so no path is ever longer than one name.
inline bool RemoveFolderChain(const std::string& dir, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int levels = 0;
  while (fd >= 0 && levels < depth) {
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    ::close(fd);
    fd = next;
    ++levels;
  }
  if (fd < 0) return false;
  ::unlinkat(fd, "bottom.csv", 0);
  for (; levels > 0; --levels) {
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up < 0 || ::unlinkat(up, "d", AT_REMOVEDIR) != 0) {
      if (up >= 0) ::close(up);
      return false;
    }
    fd = up;
  }
  ::close(fd);
  return true;
}

// The running children of this test process whose command line is
// VEMRA_DATA_BINARY followed by `command`. Only our own children: other
// tests may be running the same command at the same time.
inline std::vector<pid_t> OurChildren(const std::string& command) {
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = Slurp(e.path().string() + "/cmdline");
    if (!cmd.starts_with(std::string(VEMRA_DATA_BINARY) + '\0' + command + '\0')) continue;
    std::string stat = Slurp(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != ::getpid()) continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

// Sends SIGINT to our children running `command` once `ready` holds (it is
// polled every 10 ms; the signal follows `after` later, by default 100 ms, so
// the child sits in its blocking step). Returns the thread; join it.
inline std::thread InterruptWhen(std::function<bool()> ready, std::string command,
                                 std::chrono::milliseconds after = std::chrono::milliseconds(100)) {
  return std::thread([ready = std::move(ready), command = std::move(command), after] {
    while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(after);
    for (pid_t pid : OurChildren(command)) ::kill(pid, SIGINT);
  });
}

// Kills (SIGKILL) our children running `command` that are still running
// `limit` after the start unless `finished` was set first, so a run that
// hangs fails its test instead of hanging it. Returns the thread; set
// `finished` when the run returned and join it.
inline std::thread KillWhenHung(std::string command, std::atomic<bool>& finished, std::chrono::milliseconds limit) {
  return std::thread([command = std::move(command), &finished, limit] {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!finished.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (finished.load()) return;
    for (pid_t pid : OurChildren(command)) ::kill(pid, SIGKILL);
  });
}

// True when the main thread of `pid` sleeps in one of the system calls
// `calls` (x86-64 numbers; when the kernel does not show the system call, a
// sleeping process counts).
inline bool SleepingIn(pid_t pid, std::initializer_list<long> calls) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = Slurp(proc + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
  std::string call = Slurp(proc + "/syscall");
  if (call.empty()) return true;
  // Woken between the two reads, the thread shows "running", which is no
  // system call: read as a number it would be read(2)'s 0.
  if (call[0] < '0' || call[0] > '9') return false;
  long nr = std::strtol(call.c_str(), nullptr, 10);
  return std::find(calls.begin(), calls.end(), nr) != calls.end();
}

// Whether `pid` has `sig` in the signal set `field` of its /proc status
// ("SigIgn": ignored, "SigCgt": caught by a handler).
inline bool SignalIn(pid_t pid, const std::string& field, int sig) {
  const std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return false;
  const uint64_t mask = std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// Waits until `pid` catches `sig` with a handler of its own, or has ended
// (a zombie not yet reaped), or a minute has gone by.
inline void WaitUntilCatching(pid_t pid, int sig) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!SignalIn(pid, "SigCgt", sig) && std::chrono::steady_clock::now() < until) {
    const std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
    if (status.empty() || status.find("\nState:\tZ") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits for input: sleeps in read(2), poll(2) or ppoll(2).
inline bool WaitingForInput(pid_t pid) { return SleepingIn(pid, {0, 7, 271}); }
// Waits for room to write: sleeps in write(2).
inline bool WaitingToWrite(pid_t pid) { return SleepingIn(pid, {1}); }

// Sends one `sig` (SIGINT unless said) to our child running `command` once
// `waiting` holds for it (it waits for input unless said), then waits for
// `finished`. A child still running 10 s after the signal is killed
// (SIGKILL), so a swallowed interrupt fails the test instead of hanging it.
// Returns the thread; set `finished` when the run returned and join it.
inline std::thread InterruptWhenWaiting(std::string command, std::atomic<bool>& finished, int sig = SIGINT,
                                        bool (*waiting)(pid_t) = WaitingForInput) {
  return std::thread([command = std::move(command), &finished, sig, waiting] {
    pid_t target = -1;
    while (target < 0 && !finished.load()) {
      for (pid_t pid : OurChildren(command)) {
        if (waiting(pid)) target = pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (target < 0) return;
    ::kill(target, sig);
    for (int i = 0; i < 1000 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished.load()) ::kill(target, SIGKILL);
  });
}

// A risk plan under which the contacts file of a generated corpus
// (crm/contacts_2024.csv) passes every gate of a sample-test build:
// identifying columns dropped, the rest declared, no card examples.
constexpr std::string_view kPlan =
    R"({"OmitExamples":true,"SubjectKeys":{"crm/contacts_2024.csv":"id"},"QI":["signup_date"],)"
    R"("Public":["plan","seat_band","industry"],"Drop":["id","first_name","last_name","email","phone","city","notes"]})";

}  // namespace vemra::cli::testing

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_TEST_SUPPORT_H_
