/*
 * Starts real programs through SpawnChild and judges them by what the parent can observe: bytes on
 * pipes, the returned error and the wait status. A successful spawn hands back a pid that the test
 * itself must reap, while a failed one must leave nothing to reap. The tests change process-wide
 * state such as signal dispositions and children, so each puts it back before the assertions that
 * could end it early.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/base.h"

namespace vemra {
namespace {

// Everything a descriptor yields up to its end.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    // Blocks until each copy of the write end is closed, so the caller must close its own first.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// What the program gets: its streams and environment, and nothing else of
// the parent (no other descriptor, no ignored or blocked signal).
TEST(SpawnChild, TheProgramGetsItsStreamsAndEnvironmentOnly) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]);
  UniqueFd leaked(::open("/dev/null", O_RDONLY));  // no close-on-exec
  ASSERT_TRUE(leaked.valid());
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);

  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "read line; echo \"$line $WHO\"; echo to-err >&2; "
               "[ -e /proc/$$/fd/" + std::to_string(leaked.get()) + " ] && echo leaked; "
               // Read by the shell itself: a command it forked would see its mask
               // while it forks.
               "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done < /proc/$$/status"};
  spec.env = std::vector<std::string>{"WHO=child"};
  spec.in = inRead.get();
  spec.out = outWrite.get();
  spec.err = errWrite.get();
  Result<pid_t> pid = SpawnChild(spec);
  // Restored before the pid is checked, since a failed ASSERT returns and would leave SIGUSR1
  // blocked for later tests.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(pid) << pid.error().text();
  inRead.Reset();
  outWrite.Reset();
  errWrite.Reset();
  ASSERT_EQ(::write(inWrite.get(), "hello\n", 6), 6);
  inWrite.Reset();
  // Signal n is bit n-1 of these masks: an inherited block of SIGUSR1 (10) would read
  // 0000000000000200, an ignored SIGPIPE (13) 0000000000001000.
  EXPECT_EQ(drain(outRead.get()), "hello child\nSigBlk: 0000000000000000\nSigIgn: 0000000000000000\n");
  EXPECT_EQ(drain(errRead.get()), "to-err\n");
  const int status = reap(*pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SpawnChild, AProgramThatCannotRunIsAnErrorAndLeavesNoChild) {
  ChildSpec spec;
  spec.argv = {"/nonexistent/program"};
  Result<pid_t> pid = SpawnChild(spec);
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().Is(kErrNotExist)) << pid.error().text();
  EXPECT_EQ(pid.error().text(), "exec: No such file or directory");
  // With WNOHANG, a child still running would give 0 and a zombie its pid; only having no children
  // gives -1 with ECHILD.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the failed child is reaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(SpawnChild(ChildSpec{}));
}

// The child is killed when the thread that started it ends, though this
// process goes on.
TEST(SpawnChild, TheChildEndsWithTheThreadThatStartedIt) {
  Result<pid_t> pid = Fail(kErrSystem);
  std::thread starter([&pid] {
    ChildSpec spec;
    // The exec makes sleep take over the shell's pid, so the kill hits sleep itself and leaves no
    // orphan.
    spec.argv = {"/bin/sh", "-c", "exec sleep 600"};
    pid = SpawnChild(spec);
  });
  starter.join();
  ASSERT_TRUE(pid) << pid.error().text();
  int status = 0;
  pid_t got = 0;
  // Up to 2000 waits of 10 ms, about 20 s, far short of the 600 s sleep, so a normal exit cannot
  // pass for the kill.
  for (int i = 0; i < 2000 && got == 0; ++i) {
    got = ::waitpid(*pid, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (got == 0) {
    ::kill(*pid, SIGKILL);
    reap(*pid);
  }
  ASSERT_EQ(got, *pid) << "the child outlived its thread";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
}  // namespace vemra
