// Child processes that never outlive the thread that started them.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "base/base.h"

extern char** environ;

namespace vemra {
namespace {

// Where close_range cannot mark the descriptors, the child marks them one
// by one up to this bound.
constexpr int kMaxMarkedFd = 65536;

// Everything the child needs between fork and exec, made before the fork:
// in between it makes only async-signal-safe calls.
struct childPlan {
  char* const* argv;
  char* const* envp;
  std::array<int, 3> streams;  // each above 2, so no dup2 overwrites another's source
  int status;                  // the write end of the exec-status pipe
  pid_t parent;
  bool own_group;
  int last_fd;
};

[[noreturn]] void failChild(int status, int err) {
  ssize_t n;
  do {
    n = ::write(status, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void runChild(const childPlan& p) {
  // No handler of this process runs here, and what it ignores (SIGPIPE)
  // is not ignored by the program: every signal takes its default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(p.status, errno);
  // The parent may have ended before the request took effect.
  if (::getppid() != p.parent) ::_exit(127);
  if (p.own_group && ::setpgid(0, 0) != 0) failChild(p.status, errno);
  for (int k = 0; k < 3; ++k) {
    if (::dup2(p.streams[k], k) < 0) failChild(p.status, errno);
  }
  // Whatever else this process holds open goes at the exec; the status
  // pipe stays until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= p.last_fd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.argv[0], p.argv, p.envp);
  failChild(p.status, errno);
}

}  // namespace

Result<pid_t> SpawnChild(const ChildSpec& spec) {
  if (spec.argv.empty()) return Fail(SysError("exec", EINVAL));
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) return Fail(SysError("open", errno));
  std::array<UniqueFd, 3> moved;
  childPlan plan{.argv = argv.data(),
                 .envp = spec.env ? envp.data() : environ,
                 .streams = {spec.in, spec.out, spec.err},
                 .status = -1,
                 .parent = ::getpid(),
                 .own_group = spec.own_group,
                 .last_fd = kMaxMarkedFd};
  for (size_t k = 0; k < 3; ++k) {
    int& fd = plan.streams[k];
    if (fd < 0) fd = null.get();
    if (fd <= 2) {
      moved[k] = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
      if (!moved[k].valid()) return Fail(SysError("fcntl", errno));
      fd = moved[k].get();
    }
  }
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < static_cast<rlim_t>(kMaxMarkedFd)) {
    plan.last_fd = static_cast<int>(files.rlim_cur);
  }
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd statusRead(status[0]), statusWrite(status[1]);
  plan.status = statusWrite.get();

  // No signal is handled in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  statusWrite.Reset();
  if (pid < 0) return Fail(SysError("fork", forkErr));
  // The pipe ends with the exec (no bytes), or carries the errno of the
  // step that failed.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(statusRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return Fail(SysError("exec", n == static_cast<ssize_t>(sizeof childErr) ? childErr : ECHILD));
}

}  // namespace vemra
