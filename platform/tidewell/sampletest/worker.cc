// The build entry and the isolated worker: a real-data build runs only in a
// child process, which this tool's build refuses at once.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest {
namespace detail {
namespace {

// The worker's one gate, fixed when the tool is built: this program links
// the marketplace client, so a real-data build may not run in it.
constexpr bool kNetworkCapableBuild = true;

// A reply is a report and an error text; anything near this size is no
// reply of ours, and the child is stopped rather than the memory spent.
constexpr size_t kMaxLocalReply = 64 << 20;
// How often the parent looks at the context while the child runs.
constexpr int kTickMs = 50;

Error workerFailed() {
  return Error(kErrNetworkBuild, std::string(kErrNetworkBuild.text) + ": isolated worker failed");
}

// Kills and reaps the child on every way out that has not reaped it.
struct child {
  pid_t pid = -1;
  int status = 0;
  ~child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }
  void reap() {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

// The request on `in` while the reply comes on `out`; false when the child
// must be stopped (cancelled, or a reply beyond the bound).
bool exchange(const Context& ctx, UniqueFd in, const UniqueFd& out, std::string_view request, std::string& reply) {
  size_t sent = 0;
  if (request.empty()) in.Reset();
  for (;;) {
    if (ctx.Done()) return false;
    struct pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.valid() ? in.get() : -1, POLLOUT, 0}};
    int n = ::poll(fds, 2, kTickMs);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (in.valid() && fds[1].revents != 0) {
      // A worker that stops reading (as this tool's does) is no failure:
      // a broken pipe only ends the request.
      ssize_t w = ::send(in.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == request.size()) in.Reset();
    }
    if (fds[0].revents != 0) {
      char buf[65536];
      ssize_t r = ::read(out.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return true;
      reply.append(buf, static_cast<size_t>(r));
      if (reply.size() > kMaxLocalReply) return false;
    }
  }
}

}  // namespace

WorkerLaunch workerLaunch() {
  WorkerLaunch launch;
  std::array<char, 4096> self;
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n > 0 && static_cast<size_t>(n) < self.size()) launch.executable.assign(self.data(), static_cast<size_t>(n));
  const char* tmp = std::getenv("TMPDIR");
  launch.environment = {std::string("TMPDIR=") + (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"),
                        std::string(kResolverSetting)};
  return launch;
}

localResponse closedGateReply() { return localResponse{Report{}, kErrNetworkBuild.text, 4}; }

Status replyError(const localResponse& reply) {
  if (reply.Error.empty()) return Ok();
  const auto list = localErrors();
  if (reply.Code >= 1 && reply.Code <= static_cast<int64_t>(list.size())) {
    const ErrorCode& code = *list[static_cast<size_t>(reply.Code - 1)];
    return Fail(Error(code, std::string(code.text) + ": " + reply.Error));
  }
  return Fail(Error::Text(reply.Error));
}

BuildResult buildLocal(const Context& ctx, const Options& options, const WorkerLaunch& launch) {
  if (!options.RealData) return {Report{}, Fail(kErrInvalidOptions)};
  if (launch.executable.empty()) return {Report{}, Fail(kErrNetworkBuild)};
  localRequest request{options, options.RealData && options.RealData->NetworkClient.value_or(false)};
  request.Options.RealData->NetworkClient.reset();
  Result<std::string> body = json::TryWrite(request);
  Cleanup clearRequest([&] {
    Cleanse(request.Options.Secret.data.data(), request.Options.Secret.data.size());
    if (body) Cleanse(body->data(), body->size());
  });
  if (!body) return {Report{}, Fail(kErrInvalidOptions)};

  auto failed = [&]() -> BuildResult {
    if (Status live = ctx.Err(); !live) return {Report{}, live};
    return {Report{}, Fail(workerFailed())};
  };
  int sv[2], outp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return failed();
  UniqueFd inParent(sv[0]), inChild(sv[1]);
  if (::pipe2(outp, O_CLOEXEC) != 0) return failed();
  UniqueFd outParent(outp[0]), outChild(outp[1]);

  // Ends with this thread, which reaps it (`c`) before it returns.
  ChildSpec spec;
  spec.argv = {launch.executable, std::string(kLocalWorkerArg)};
  spec.env = launch.environment;
  spec.in = inChild.get();
  spec.out = outChild.get();  // standard error: /dev/null
  child c;
  Result<pid_t> started = SpawnChild(spec);
  if (!started) return failed();
  c.pid = *started;
  inChild.Reset();
  outChild.Reset();

  std::string reply;
  if (!exchange(ctx, std::move(inParent), outParent, *body, reply)) return failed();  // the child is killed
  // The reply has ended; the child is about to. Keep listening to the
  // context while it does.
  for (;;) {
    pid_t got = ::waitpid(c.pid, &c.status, WNOHANG);
    if (got == c.pid) {
      c.pid = -1;
      break;
    }
    if (got < 0 && errno != EINTR) {
      c.pid = -1;
      return failed();
    }
    if (ctx.Done()) return failed();
    ::poll(nullptr, 0, 10);
  }
  if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) return failed();
  Result<localResponse> decoded = json::Read<localResponse>(reply);
  if (!decoded) return {Report{}, Fail(kErrNetworkBuild)};
  return {std::move(decoded->Report), replyError(*decoded)};
}

localResponse serveLocal(const Reader& in) {
  std::string body(kMaxLocalRequest, '\0');
  Result<size_t> n = ReadFull(in, std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
  localResponse reply;
  Status status;
  if (!n) {
    status = Fail(std::move(n).error());
  } else {
    body.resize(*n);
    Result<localRequest> request = json::Read<localRequest>(body);
    Cleanse(body.data(), body.size());
    if (!request) {
      status = Fail(std::move(request).error());
    } else if (!request->Options.RealData) {
      status = Fail(kErrInvalidOptions);
    } else {
      if (request->NetworkClient) request->Options.RealData->NetworkClient = true;
      BuildResult built = buildPrepared(Context::Background(), std::move(request->Options));
      reply.Report = std::move(built.report);
      status = built.status;
    }
  }
  if (!status) reply.Error = status.error().text();
  reply.Code = localErrorCode(status);
  return reply;
}

}  // namespace detail

BuildResult Build(const Context& ctx, const Options& options) {
  if (options.RealData) return detail::buildLocal(ctx, options, detail::workerLaunch());
  return detail::buildPrepared(ctx, options);
}

void RunLocalWorker(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], kLocalWorkerArg.data()) != 0) return;
  ::signal(SIGPIPE, SIG_IGN);  // a parent gone away is a failed write, not a signal
  detail::localResponse reply =
      detail::kNetworkCapableBuild ? detail::closedGateReply() : detail::serveLocal(FdReader(STDIN_FILENO));
  std::string line = json::Write(reply);
  line.push_back('\n');
  std::exit(WriteAll(STDOUT_FILENO, line) ? 0 : 1);
}

}  // namespace vemra::sampletest
