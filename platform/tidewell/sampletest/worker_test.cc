/*
 * Runs buildLocal, the parent side, against shell scripts that play the child process, and
 * serveLocal, the child side, in this process on strings. A script stands in through WorkerLaunch:
 * the launch keeps its real environment and only the executable is swapped, so spawning, the
 * exchange over the pipes and the reaping are the real ones. The scripts pass what they saw back
 * through files in the fixture's folder, which a test may read once buildLocal has returned, or
 * once a polled file appears.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/tidewell/sampletest/fixture_test.h"
#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

namespace fs = std::filesystem;

// A stand-in worker: a shell script that ignores its arguments.
class Worker : public testing::FolderFixture {
 protected:
  // The name becomes a file in the fixture's folder, so two scripts alive in one test need
  // different names. The script still gets kLocalWorkerArg as its argument, as a real worker
  // would.
  WorkerLaunch Script(const std::string& name, const std::string& body) {
    Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(Path(name).c_str(), 0700);
    WorkerLaunch l = workerLaunch();
    l.executable = Path(name);
    return l;
  }
  // The paths need not exist: buildLocal only sends them on, and the scripts do nothing with them.
  // NetworkClient is set so that a test can see buildLocal move the marker out of the options.
  static Options RealOptions() {
    Options o;
    o.Corpus = "/c";
    o.Out = "/o";
    o.Records = 1;
    o.Tasks = 1;
    o.Secret.data = std::string(32, 's');
    o.RealData = RealData{};
    o.RealData->Party = "seller-1";
    o.RealData->Consent.data = "receipt";
    o.RealData->NetworkClient = true;
    return o;
  }
};

// A reply's code is a one-based place in localErrors(): code 2 picks entry 1, whose text goes
// before the worker's own, joined by a colon. Codes outside the list, such as 0 and 12, keep the
// text alone.
TEST_F(Worker, RepliesBecomeErrorsByCode) {
  struct Case {
    std::string body;
    const ErrorCode* code;  // nullptr: a plain error
    std::string text;
    const char* why;
  } cases[] = {
      {R"(echo '{"Report":{},"Error":"why","Code":2}')", &kErrConsent,
       "sampletest: sample-test consent missing or invalid: why", "code 2: the consent error, wrapped"},
      {R"(echo '{"Error":"why","Code":7}')", &deid::kErrDisclosureRefused,
       "deid: released-view disclosure risk refused: why", "code 7: the disclosure refusal"},
      {R"(echo '{"Error":"why","Code":12}')", nullptr, "why", "code 12: past the list"},
      {R"(echo '{"Error":"why","Code":0}')", nullptr, "why", "code 0 with a text"},
      {"echo 'not json'", &kErrNetworkBuild, "sampletest: network-capable build dependency refused", "no JSON"},
      {"exit 0", &kErrNetworkBuild, "sampletest: network-capable build dependency refused", "no output at all"},
      {R"(echo '{"Error":"","Code":0}'; exit 3)", &kErrNetworkBuild,
       "sampletest: network-capable build dependency refused: isolated worker failed", "a non-zero exit"},
      {"kill -9 $$", &kErrNetworkBuild, "sampletest: network-capable build dependency refused: isolated worker failed",
       "killed"},
  };
  // Gives each script its own file: w0, w1 and so on.
  int k = 0;
  for (const Case& c : cases) {
    BuildResult b = buildLocal(Context::Background(), RealOptions(), Script("w" + std::to_string(k++), c.body));
    ASSERT_FALSE(b.status) << c.why;
    if (c.code != nullptr) {
      EXPECT_TRUE(b.status.error().Is(*c.code)) << c.why << ": " << b.status.error().text();
    } else {
      EXPECT_EQ(localErrorCode(b.status), 0) << c.why;
    }
    // The whole text is compared because the code alone cannot tell two paths apart: a clean exit
    // whose output does not decode gives the bare kErrNetworkBuild, while a bad exit or a signal
    // adds "isolated worker failed".
    EXPECT_EQ(b.status.error().text(), c.text) << c.why;
  }

  BuildResult ok = buildLocal(Context::Background(), RealOptions(),
                              Script("ok", R"(echo '{"Report":{"tasks":5,"title":"T"},"Error":"","Code":0}  ')"));
  ASSERT_TRUE(ok.status) << ok.status.error().text();
  EXPECT_EQ(ok.report.tasks, 5) << "white space after the reply is allowed";

  WorkerLaunch missing = workerLaunch();
  missing.executable = Path("absent");
  BuildResult gone = buildLocal(Context::Background(), RealOptions(), missing);
  ASSERT_FALSE(gone.status);
  EXPECT_EQ(gone.status.error().text(), "sampletest: network-capable build dependency refused: isolated worker failed");
  // An empty path is turned down before the request is encoded or a process started, hence the
  // bare error without the worker's suffix.
  missing.executable.clear();
  gone = buildLocal(Context::Background(), RealOptions(), missing);
  ASSERT_FALSE(gone.status);
  EXPECT_EQ(gone.status.error(), Error(kErrNetworkBuild)) << "no path of the program";
}

TEST_F(Worker, RequestAndEnvironment) {
  const std::string capture = Path("request.json"), env = Path("env");
  // cat ends only when the parent shuts its end after the last byte, so the script cannot answer
  // before it has the whole request. /proc/$$/environ holds the environment as it was at exec,
  // with a NUL after each entry, so variables the shell sets later do not show.
  WorkerLaunch l = Script("capture", "cat > " + capture + "; tr '\\0' '\\n' < /proc/$$/environ > " + env +
                                         R"(; echo '{"Error":"","Code":0}')");
  ASSERT_TRUE(buildLocal(Context::Background(), RealOptions(), l).status);
  auto request = json::Read<localRequest>(Content("request.json"));
  ASSERT_TRUE(request.has_value()) << request.error().text();
  EXPECT_TRUE(request->NetworkClient) << "the caller's marker travels beside the options";
  ASSERT_TRUE(request->Options.RealData.has_value());
  EXPECT_FALSE(request->Options.RealData->NetworkClient.has_value()) << "and is cleared in them";
  EXPECT_EQ(request->Options.RealData->Consent.data, "receipt");
  EXPECT_EQ(request->Options.Secret.data, std::string(32, 's'));
  // Three 's' bytes encode as "c3Nz", so the 32-byte secret starts that way.
  EXPECT_THAT(Content("request.json"), ::testing::HasSubstr("\"Secret\":\"c3Nz")) << "bytes as base64";
  const char* tmp = std::getenv("TMPDIR");
  EXPECT_EQ(Content("env"), "TMPDIR=" + std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "\n" +
                                std::string(kResolverSetting) + "\n")
      << "exactly two variables, nothing inherited";
}

// The reply's end decides, not the request's: exchange drops the unsent rest on a broken pipe and
// returns true once the reply closes. MSG_NOSIGNAL matters here, since a SIGPIPE would end the
// test program itself.
TEST_F(Worker, AWorkerThatNeverReadsIsNoFailure) {
  // Far more request than a pipe holds; the worker answers without reading
  // it, and the parent's writes meet a closed end.
  Options o = RealOptions();
  o.Notes = std::string(4 << 20, 'n');
  BuildResult b = buildLocal(Context::Background(), o, Script("deaf", R"(echo '{"Error":"","Code":0}')"));
  EXPECT_TRUE(b.status) << b.status.error().text();
}

TEST_F(Worker, CancellingKillsAndReapsTheChild) {
  const std::string pidfile = Path("pid");
  // The pid is written under another name and then renamed, so whoever sees the file sees it
  // complete. exec keeps the shell's pid for sleep, so the recorded pid is the process that must
  // die.
  WorkerLaunch l =
      Script("hang", "echo $$ > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile + "; exec sleep 60");
  Context ctx = Context::Background().WithCancel();
  // Written by the cancelling thread and read only after join(), which makes the plain variable
  // sound without a lock.
  std::chrono::steady_clock::time_point cancelled;
  std::thread cancel([&] {
    // Waits up to 60 s (6000 times 10 ms) for the script to be running, then cancels in any case,
    // so buildLocal cannot hang the test.
    for (int i = 0; i < 6000 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancelled = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  BuildResult b = buildLocal(ctx, RealOptions(), l);
  cancel.join();
  // From the cancellation on, far below the child's own minute however
  // long a loaded machine took to start it.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(30));
  ASSERT_FALSE(b.status);
  EXPECT_EQ(b.status.error(), Error(kErrCanceled)) << "the context's error, not the worker's";
  const pid_t pid = std::stoi(Content("pid"));
  // Signal 0 sends nothing and only asks whether the pid exists. A killed child that was not yet
  // reaped would still be found, so ESRCH shows that both steps happened.
  EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped: no such process is left";
  EXPECT_EQ(errno, ESRCH);
}

// A build killed (SIGKILL) while its worker runs: the worker ends with it,
// though the build had no chance to end it.
TEST_F(Worker, AKilledBuildTakesItsWorkerAlong) {
  const std::string pidfile = Path("pid");
  WorkerLaunch l =
      Script("hang", "echo $$ > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile + "; exec sleep 60");
  // The forked copy plays the build. SIGKILL lets no destructor run, so the child struct cannot
  // end the worker, and sleep touches neither pipe, so their closing does not end it either: the
  // way it is spawned has to.
  const pid_t build = ::fork();
  ASSERT_GE(build, 0);
  // _exit skips the exit handlers and buffered output that the copy inherited from the test
  // program.
  if (build == 0) {
    (void)buildLocal(Context::Background(), RealOptions(), l);
    ::_exit(0);
  }
  for (int i = 0; i < 2000 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(build, SIGKILL);
  // Once the build is reaped it is surely gone, and the wait for the worker below starts from
  // there.
  ASSERT_EQ(::waitpid(build, nullptr, 0), build);
  ASSERT_TRUE(fs::exists(pidfile)) << "the worker never ran";
  const pid_t worker = std::stoi(Content("pid"));
  // Gone, or a zombie that nobody of ours reaps.
  auto running = [worker] {
    std::ifstream in("/proc/" + std::to_string(worker) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the mark
    // and the state letter stands two places on: in "123 (sleep) S 1" the mark is at 10 and 'S' at
    // 12. A process that is gone gives an empty string, hence npos and false.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
  };
  for (int i = 0; i < 2000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running()) << "the worker outlived the build";
  // Keeps a failed run from leaving the sleeping process behind.
  if (running()) ::kill(worker, SIGKILL);
}

// serveLocal is called directly, because RunLocalWorker in this build answers with closedGateReply
// and does not reach it.
TEST_F(Worker, ClosedGateAndTheRequestBehindIt) {
  const localResponse closed = closedGateReply();
  EXPECT_EQ(json::Write(closed.Report), json::Write(Report{}));
  EXPECT_EQ(closed.Error, "sampletest: network-capable build dependency refused");
  EXPECT_EQ(closed.Code, 4);

  localRequest noReal;
  noReal.Options = RealOptions();
  noReal.Options.RealData.reset();
  const std::string body = json::Write(noReal);
  localResponse r = serveLocal(StringReader(body));
  EXPECT_EQ(r.Code, 6) << "a request without a real-data binding";
  EXPECT_EQ(r.Error, "sampletest: invalid options");

  // A decoding error has no place in the code list, so it travels as code 0 with a text;
  // replyError makes a plain error of that, since only an empty text means success.
  r = serveLocal(StringReader("{"));
  EXPECT_EQ(r.Code, 0) << "a request that does not decode";
  EXPECT_FALSE(r.Error.empty());

  localRequest real{RealOptions(), false};
  localRequest big = real;
  // The notes alone fill the limit, so with the JSON around them the body is longer. serveLocal
  // reads kMaxLocalRequest bytes and stops inside the string, which leaves JSON without an end.
  big.Options.Notes = std::string(kMaxLocalRequest, 'n');
  const std::string longBody = json::Write(big);
  r = serveLocal(StringReader(longBody));
  EXPECT_EQ(r.Code, 0) << "a request beyond the limit is cut and fails to decode";
  EXPECT_FALSE(r.Error.empty());

  const std::string realBody = json::Write(real);
  r = serveLocal(StringReader(realBody));
  EXPECT_EQ(r.Code, 1) << "the pipeline's first check: the switch";

  char arg0[] = "vemra-data", arg1[] = "--vemra-sampletest-local-worker-v1", arg2[] = "x";
  // With exactly two arguments and the right switch the call would leave through std::exit, so
  // reaching SUCCEED() is the check. An argument count of 1 is turned down before argv[1] is
  // looked at.
  char* argv[] = {arg0, arg1, arg2, nullptr};
  RunLocalWorker(3, argv);  // another argument: returns, the program goes on
  RunLocalWorker(1, argv);
  SUCCEED();
}

}  // namespace
}  // namespace vemra::sampletest::detail
