// Starting, watching and ending the sidecar process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "platform/tidewell/duckprofile/internal.h"

namespace vemra::duckprofile::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How often a blocked read or the watcher looks at the context and the
// bound; exits are seen at once through the pidfd where there is one.
constexpr int kTickMs = 20;

UniqueFd pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  return UniqueFd();
}

// Reaps the child once it has exited; first, while its zombie still holds
// the group id, kills what it left running in its group.
void tryReapLocked(Watch& w) {
  if (w.reaped) return;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) {  // reaped elsewhere: nothing left to wait for, and a failure
      w.reaped = true;
      w.status = -1;
    }
    return;
  }
  if (info.si_pid == 0) return;
  kill(-w.pid, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(w.pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  w.reaped = true;
  w.status = got == w.pid ? status : -1;
}

// The watcher: starts the child, then drains its standard error, kills on
// cancellation or once the bound has passed, and reaps. It ends when the
// child is reaped and its standard error has ended or been given up. The
// child is started on this thread because its parent-death signal comes
// when the thread that started it ends: this one outlives it.
void watchChild(std::shared_ptr<Watch> w, Context ctx, ChildSpec spec, UniqueFd outWrite, UniqueFd errWrite,
                UniqueFd err, std::promise<Status> started) {
  spec.out = outWrite.get();
  spec.err = errWrite.get();
  Result<pid_t> pid = SpawnChild(spec);
  outWrite.Reset();
  errWrite.Reset();
  if (!pid) {
    started.set_value(Fail(pid.error()));
    return;
  }
  {
    std::lock_guard lock(w->mu);
    w->pid = *pid;
  }
  UniqueFd pidfd = pidfdOpen(*pid);
  started.set_value(Ok());
  char buf[16384];
  for (;;) {
    {
      std::lock_guard lock(w->mu);
      auto now = Clock::now();
      if (!ctx.Err()) {
        w->StartBoundLocked(now);
        w->KillLocked();
      }
      tryReapLocked(*w);
      if (w->reaped) w->StartBoundLocked(now);
      if (w->BoundPassedLocked(now)) {
        w->KillLocked();
        err.Reset();  // the streams are closed
      }
      if (w->reaped && !err.valid()) return;
      if (w->reaped && pidfd.valid()) pidfd.Reset();
    }
    struct pollfd fds[2] = {{err.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    int n = poll(fds, 2, kTickMs);
    if (n < 0 && errno != EINTR) {
      // Nothing to wait on safely any more: end the child.
      std::lock_guard lock(w->mu);
      w->StartBoundLocked(Clock::now() - kWaitBound);
      continue;
    }
    if (n > 0 && err.valid() && fds[0].revents != 0) {
      ssize_t got = read(err.get(), buf, sizeof buf);
      if (got > 0) {
        w->err.Write(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        err.Reset();
      }
    }
  }
}

}  // namespace

size_t CappedBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  size_t room = kMaxStderrBytes - kept_.size();
  if (bytes.size() > room) {
    overflow_ = true;
    kept_.append(bytes.substr(0, room));
  } else {
    kept_.append(bytes);
  }
  return bytes.size();
}

std::string CappedBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  return kept_;
}

bool CappedBuffer::Overflowed() const {
  std::lock_guard lock(mu_);
  return overflow_;
}

void Watch::KillLocked() {
  if (!reaped && pid > 0) kill(-pid, SIGKILL);
}

Result<size_t> Child::ReadOut(std::span<uint8_t> buf) {
  for (;;) {
    struct pollfd p = {out.get(), POLLIN, 0};
    int n = poll(&p, 1, kTickMs);
    if (n > 0) {
      ssize_t got = read(out.get(), buf.data(), buf.size());
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR && errno != EAGAIN) return Fail(SysError("read", errno));
      continue;
    }
    if (n < 0 && errno != EINTR) return Fail(SysError("poll", errno));
    std::lock_guard lock(watch->mu);
    if (watch->BoundPassedLocked(Clock::now())) return Fail(kErrUnexpectedEof);
  }
}

Result<std::unique_ptr<Child>> Start(const Context& ctx, std::string_view sidecar, std::string_view sub,
                                     std::string_view root, const std::vector<std::string>& files) {
  // A context already ended starts nothing.
  if (!Executable(sidecar) || !ctx.Err()) return Fail(kErrSidecarFailed);
  auto child = std::make_unique<Child>();
  child->ctx = ctx.WithCancel();
  child->done = true;  // until the process runs, there is nothing to finish
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    child->ctx.Cancel();
    return Fail(kErrSidecarFailed);
  }
  UniqueFd outRead(out[0]), outWrite(out[1]);
  if (pipe2(err, O_CLOEXEC) != 0) {
    child->ctx.Cancel();
    return Fail(kErrSidecarFailed);
  }
  UniqueFd errRead(err[0]), errWrite(err[1]);

  // A group of its own, so that a kill reaches what the sidecar starts.
  ChildSpec spec;
  spec.argv = {std::string(sidecar), std::string(sub), "--root", std::string(root), "--"};
  spec.own_group = true;
  spec.argv.insert(spec.argv.end(), files.begin(), files.end());
  child->watch = std::make_shared<Watch>();
  std::promise<Status> started;
  std::future<Status> running = started.get_future();
  try {
    child->watcher = std::thread(watchChild, child->watch, child->ctx, std::move(spec), std::move(outWrite),
                                 std::move(errWrite), std::move(errRead), std::move(started));
  } catch (const std::system_error&) {
    child->ctx.Cancel();
    return Fail(kErrSidecarFailed);
  }
  if (!running.get()) {
    child->watcher.join();
    child->ctx.Cancel();
    return Fail(kErrSidecarFailed);
  }
  child->out = std::move(outRead);
  child->done = false;
  Child* self = child.get();
  child->lines = std::make_unique<LineReader>([self](std::span<uint8_t> b) { return self->ReadOut(b); },
                                              kMaxLineBytes + 1, kErrInvalidOutput, LastLine::kRefuse);
  return child;
}

Status Finish(Child& child, bool kill) {
  if (child.done) return Fail(kErrSidecarFailed);
  child.done = true;
  {
    std::lock_guard lock(child.watch->mu);
    // Output ended or was given up: from here the child has one bound to exit.
    child.watch->StartBoundLocked(Clock::now());
    if (kill) child.watch->KillLocked();
  }
  if (kill) child.ctx.Cancel();
  child.out.Reset();
  if (child.watcher.joinable()) child.watcher.join();
  child.ctx.Cancel();
  std::lock_guard lock(child.watch->mu);
  const int st = child.watch->status;
  if (kill || !child.watch->reaped || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || child.watch->err.Overflowed()) {
    return Fail(kErrSidecarFailed);
  }
  return Ok();
}

Child::~Child() {
  if (!done) (void)Finish(*this, true);
  if (watcher.joinable()) watcher.join();
}

}  // namespace vemra::duckprofile::detail
