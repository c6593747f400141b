#include <cstdio>
#include "platform/cmd/vemra-data/network.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/standin/standin.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunChild;
using testing::RunProgram;

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected content instead of raising an error of its own.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives a test one marketplace, one party `party-7` with its key, and the name of a data directory
// that does not exist yet. Tests that need stored credentials or local keys create them by running
// the program.
class NetworkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/vemra-network-XXXXXX";
    // `mkdtemp` replaces the X's inside `dir_` itself, so the paths below must be put together
    // after this call.
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    // Only named here, not created: the refusal tests check that it still does not exist after a
    // login that failed.
    home_ = dir_ + "/home";
    auto s = standin::Start({.state_dir = dir_ + "/market"});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    market_ = *s;
    key_ = *standin::AddParty(market_, "party-7");
  }
  void TearDown() override {
    standin::Stop(market_);
    std::filesystem::remove_all(dir_);
  }

  // The data directory is passed through the environment, which keeps the runs of one test on the
  // same credentials and keys and away from those of the user running the tests.
  std::map<std::string, std::string> Env() const { return {{"VEMRA_DATA_HOME", home_}}; }
  testing::Ran Run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunProgram(args, Env(), input);
  }
  testing::Ran Login(const std::string& market, const std::string& input) {
    return Run({"login", "--market", market, "--key-stdin"}, input);
  }
  // The exact line that `login` and `whoami` print: compact JSON with `market` before `party_id`,
  // as the output record declares them, and the newline that `networkOutput` appends.
  std::string Identity(const std::string& market) const {
    return "{\"market\":\"" + market + "\",\"party_id\":\"party-7\"}\n";
  }
  // Where the program is expected to keep its credentials under `home_`; tests also replace, chmod
  // or remove this path directly.
  std::string CredentialsFile() const { return home_ + "/credentials.json"; }

  std::string dir_, home_, key_;
  standin::Standin market_;
};

TEST_F(NetworkCommands, LoginStoresTrimmedKeyPrivately) {
  // Blanks on both sides and a final newline surround the key; the file compared below must hold
  // it without them.
  auto ran = Login(market_.url, "  " + key_ + " \n");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, Identity(market_.url));
  EXPECT_EQ(ran.err, "");
  // Comparing the whole file also fixes the field order, the compact form and the absence of a
  // trailing newline.
  EXPECT_EQ(ReadAll(CredentialsFile()), "{\"market\":\"" + market_.url + "\",\"key\":\"" + key_ + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(CredentialsFile().c_str(), &st), 0);
  // The mask drops the file type bits of `st_mode`, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but credentials.json is left in the data directory.
  for (const auto& e : std::filesystem::directory_iterator(home_)) EXPECT_EQ(e.path().filename(), "credentials.json");
  // The last request is the identity check, which `login` makes before it stores anything.
  EXPECT_EQ(standin::Requests(market_).back().target, "/qx/v1/me");

  auto who = Run({"whoami"});
  EXPECT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(who.out, Identity(market_.url));
  auto json = Run({"whoami", "--json"});
  EXPECT_EQ(json.out, who.out);
  // Both streams of the three runs are searched, since an error text could give the key away as
  // well as a result.
  for (const auto& r : {ran, who, json}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(key_)));  // the key is never printed
  }
}

TEST_F(NetworkCommands, LoginKeepsTheMarketAsGiven) {
  // The added '/' has to survive in the file and in both outputs, while the request target must
  // not end up with a doubled slash.
  auto ran = Login(market_.url + "/", key_);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, Identity(market_.url + "/"));
  EXPECT_THAT(ReadAll(CredentialsFile()), HasSubstr("\"market\":\"" + market_.url + "/\""));
  EXPECT_EQ(standin::Requests(market_).back().target, "/qx/v1/me");  // requests go without the '/'
  EXPECT_EQ(Run({"whoami"}).out, Identity(market_.url + "/"));
}

TEST_F(NetworkCommands, KeyInputLimit) {
  // 4,096 bytes of input, trailing newline included, are read whole.
  std::string longKey = "fhk_" + std::string(kMaxKeyInput - 5, 'k');
  // The key is 4 + 4091 = 4095 bytes, so one newline makes the input exactly `kMaxKeyInput`. It
  // must belong to a party, or the marketplace would refuse it and the limit would not be what is
  // tested.
  ASSERT_TRUE(standin::AddPartyWithKey(market_, "party-7", longKey).has_value());
  auto ran = Login(market_.url, longKey + "\n");
  EXPECT_EQ(ran.code, 0) << ran.err;
  // One more newline gives 4097 bytes. The limit applies to the raw input before trimming, so this
  // is refused although the trimmed key is the same; the reader's buffer has one byte more than
  // the limit in order to notice it.
  auto over = Login(market_.url, longKey + "\n\n");
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(over.err, "network command refused: invalid key input\n");
}

TEST_F(NetworkCommands, LoginRefusals) {
  struct Case {
    std::string market, input, err;
    const char* why;
  };
  // The cases cover input turned down by the client's own checks and, in the last one, a
  // well-formed key that the marketplace answers with 401. All must stop before `loginCommand`
  // creates the data directory.
  const Case cases[] = {
      {market_.url, "fhk_a b", "network command refused: client: invalid market or key\n", "inner space"},
      {market_.url, "", "network command refused: client: invalid market or key\n", "empty input"},
      {"http://example.com", key_, "network command refused: client: HTTPS required\n", "plain HTTP elsewhere"},
      {"https:///qx", key_, "network command refused: client: invalid market or key\n", "a market without a host"},
      {market_.url, "fhk_unknown", "network command refused: client: HTTP 401\n", "a key no party holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto ran = Login(c.market, c.input);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(home_));  // nothing created before the key is known good
  }
}

TEST_F(NetworkCommands, LoginUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // Tells which text to expect: true when the flag parser refuses the arguments and prints its
    // own report, false when they parse but `loginCommand` rejects the combination with its
    // one-line usage.
    bool flagReport;
    const char* why;
  };
  const Case cases[] = {
      {{"login", "--key-stdin"}, false, "no market"},
      {{"login", "--market", market_.url}, false, "no --key-stdin"},
      {{"login", "--market", market_.url, "--key-stdin", "extra"}, false, "a third word"},
      {{"login", "--market", market_.url, "--key", key_}, true, "the key on the command line"},
      {{"login", "--help"}, true, "help request"},
      {{"login", "--key-stdin=maybe"}, true, "bad boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A valid key is supplied on standard input in all these cases, so the refusal can only come
    // from the arguments.
    auto ran = Run(c.args, key_);
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    if (c.flagReport) {
      // Matched as a substring because the parser may print a line about the bad flag first. The
      // list shows `key-stdin` before `market`, although the command declares them the other way
      // round.
      EXPECT_THAT(ran.err, HasSubstr("Usage of login:\n  -key-stdin\n    \tread key from stdin\n"
                                     "  -market string\n    \tmarket HTTPS URL\n"));
    } else {
      EXPECT_EQ(ran.err, "Usage: vemra-data login --market URL --key-stdin\n");
    }
  }
  // Arguments are checked before the key is read or a client is built, so none of the cases may
  // reach the marketplace.
  EXPECT_TRUE(standin::Requests(market_).empty());
}

TEST_F(NetworkCommands, MissingIdentityStoresNothing) {
  ASSERT_EQ(Login(market_.url, key_).code, 0);
  const std::string before = ReadAll(CredentialsFile());
  // A second party with a key of its own: had the refused login stored it, the file would differ
  // from `before`.
  auto other = *standin::AddParty(market_, "other");
  // A 200 answer with an empty `party_id` shows that a successful status alone is not enough for
  // `login` to store the key.
  standin::Inject(market_, {.path = "/qx/v1/me", .status = 200, .body = R"({"party_id":""})"});
  auto ran = Login(market_.url, other);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "network command refused: client: missing identity\n");
  EXPECT_EQ(ReadAll(CredentialsFile()), before);  // an earlier file stays as it was
}

TEST_F(NetworkCommands, WhoamiUsage) {
  // `whoami` accepts no argument or exactly `--json`; an unknown flag, a word after `--json` and a
  // lone word are all usage errors, found before credentials are read.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"whoami", "-j"},
                                               std::vector<std::string>{"whoami", "--json", "x"},
                                               std::vector<std::string>{"whoami", "x"}}) {
    auto ran = Run(args);
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "Usage: vemra-data whoami [--json]\n");
  }
}

TEST_F(NetworkCommands, CredentialsFileRefusals) {
  // No login has happened yet, so this is the refusal for a missing file.
  auto none = Run({"whoami"});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, ::testing::StartsWith("network command refused: "));
  EXPECT_THAT(none.err, Not(HasSubstr(dir_)));  // no path in the text

  ASSERT_EQ(Login(market_.url, key_).code, 0);
  // Read permission for group and others is enough for `ReadCredentials` to refuse the file,
  // whatever it contains.
  ASSERT_EQ(::chmod(CredentialsFile().c_str(), 0644), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"whoami"}, std::vector<std::string>{"keys", "register"}}) {
    auto ran = Run(args);
    EXPECT_EQ(ran.code, 1);
    // Only `whoami` has its text checked. No local keys exist in this test, and `keys register`
    // looks for those first, so it is refused before it gets to the credentials.
    if (args[0] == "whoami") {
      EXPECT_EQ(ran.err, "network command refused: credentials must be private (0600)\n");
    }
  }
  // login replaces such a file with a private one.
  EXPECT_EQ(Login(market_.url, key_).code, 0);
  // `login` never reads the old file, it publishes a new one over it, so the wrong mode does not
  // get in its way.
  EXPECT_EQ(Run({"whoami"}).code, 0);

  std::filesystem::remove(CredentialsFile());
  // The link's target does not exist, yet the answer must be the privacy refusal and not "not
  // logged in": the link itself is judged, without being followed.
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), CredentialsFile().c_str()), 0);
  EXPECT_EQ(Run({"whoami"}).err, "network command refused: credentials must be private (0600)\n");
  std::filesystem::remove(CredentialsFile());
  // A folder in the file's place is likewise of the wrong kind and gets the same refusal.
  std::filesystem::create_directory(CredentialsFile());
  EXPECT_EQ(Run({"whoami"}).err, "network command refused: credentials must be private (0600)\n");
  std::filesystem::remove(CredentialsFile());

  struct Case {
    std::string content, err;
  };
  // Text that is not JSON and a field of the wrong type both fail to decode. An empty object
  // decodes to empty fields, so there the refusal comes from the client instead. The undeclared
  // `more` is ignored and the command succeeds.
  const Case cases[] = {
      {"not json", "network command refused: invalid credentials\n"},
      {R"({"market":1,"key":"x"})", "network command refused: invalid credentials\n"},
      {"{}", "network command refused: client: invalid market or key\n"},
      {R"({"market":")" + market_.url + R"(","key":")" + key_ + R"(","more":true})", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(CredentialsFile());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the run. Its mode follows the umask and is then narrowed to 0600; otherwise a case could end
    // at the privacy refusal and never reach the decoder.
    std::ofstream(CredentialsFile()) << c.content;
    ::chmod(CredentialsFile().c_str(), 0600);
    auto ran = Run({"whoami"});
    EXPECT_EQ(ran.err, c.err) << c.content;
    // An empty expected error marks the case that must succeed.
    EXPECT_EQ(ran.code, c.err.empty() ? 0 : 1);
  }
}

TEST_F(NetworkCommands, KeysRegisterPostsThePublicKeys) {
  ASSERT_EQ(Login(market_.url, key_).code, 0);
  ASSERT_EQ(Run({"keys", "init"}).code, 0);
  // The expected public keys are taken from the program's own `keys show`, because `keys init`
  // makes fresh ones on each run.
  auto show = Run({"keys", "show", "--json"});
  ASSERT_EQ(show.code, 0);
  auto pub = json::ReadLenient<format::PublicKeys>(show.out);
  ASSERT_TRUE(pub.has_value());

  auto ran = Run({"keys", "register"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  auto seen = standin::Requests(market_).back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/qx/v1/keys");
  // The exact body shows that nothing but the two public keys is sent.
  EXPECT_EQ(seen.body, "{\"sign\":\"" + pub->sign + "\",\"wrap\":\"" + pub->wrap + "\"}");
  EXPECT_EQ(standin::KeysOf(market_, "party-7").sign, pub->sign);
  EXPECT_EQ(standin::KeysOf(market_, "party-7").wrap, pub->wrap);
  EXPECT_THAT(ran.out, HasSubstr("\"status\":\"registered\""));
  EXPECT_EQ(ran.out.back(), '\n');
  // Together with the check above, this makes the answer exactly one line.
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1);
  // Registering the same keys again must succeed with the same answer, and `--json` must change
  // nothing.
  EXPECT_EQ(Run({"keys", "register", "--json"}).out, ran.out);

  // The answer is printed compactly, with the standard escapes.
  standin::Inject(market_, {.path = "/qx/v1/keys", .status = 200, .body = "{ \"note\" : \"<a&b>\" ,\n \"n\": [1, 2] }", .times = 1});
  EXPECT_EQ(Run({"keys", "register"}).out, "{\"note\":\"\\u003ca\\u0026b\\u003e\",\"n\":[1,2]}\n");
  standin::Inject(market_, {.path = "/qx/v1/keys", .status = 409, .body = "{}"});
  auto conflict = Run({"keys", "register"});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_EQ(conflict.err, "network command refused: client: HTTP 409\n");
}

TEST_F(NetworkCommands, KeysRegisterRefusals) {
  auto extra = Run({"keys", "register", "extra"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err, "Usage: vemra-data keys register [--json]\n");
  // Without a key file the refusal names the key file, before credentials
  // (there are none) are read.
  auto nokeys = Run({"keys", "register"});
  EXPECT_EQ(nokeys.code, 1);
  EXPECT_THAT(nokeys.err, ::testing::StartsWith("network command refused: "));
  // Neither keys nor credentials exist here, so the text reveals which is looked for first.
  EXPECT_THAT(nokeys.err, Not(HasSubstr("credentials")));
  auto local = Run({"keys"});
  EXPECT_EQ(local.code, 2);  // plain `keys` still reaches the local key command
  EXPECT_THAT(local.err, HasSubstr("Usage: vemra-data keys init"));
  EXPECT_TRUE(standin::Requests(market_).empty());
}

TEST_F(NetworkCommands, ProxyInTheEnvironmentNotUsedForLoopback) {
  auto proxy = standin::Start({.state_dir = dir_ + "/proxy"});
  ASSERT_TRUE(proxy.has_value());
  auto env = Env();
  // The variable is set in both spellings, plus the catch-all, so that the result does not depend
  // on which one an HTTP library reads.
  env["http_proxy"] = proxy->url;
  env["HTTP_PROXY"] = proxy->url;
  env["ALL_PROXY"] = proxy->url;
  auto ran = RunProgram({"login", "--market", market_.url, "--key-stdin"}, env, key_);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(standin::Requests(*proxy).empty());
  standin::Stop(*proxy);
}

TEST_F(NetworkCommands, InterruptEndsAStalledRequest) {
  ASSERT_EQ(Login(market_.url, key_).code, 0);
  // The login above already made one request, so the count of two awaited below is reached only
  // when the stalled request of `whoami` has arrived.
  standin::Inject(market_, {.path = "/qx/v1/me", .stall = true});
  // The program gets SIGINT once its request is waiting.
  std::thread interrupt = testing::InterruptWhen([&] { return standin::Requests(market_).size() >= 2; }, "whoami");
  auto ran = Run({"whoami"});
  interrupt.join();
  EXPECT_EQ(ran.code, 1);
  // The interrupt surfaces as an ordinary transport failure with exit code 1, not as death by
  // signal.
  EXPECT_EQ(ran.err, "network command refused: client: transport failed\n");
}

// SIGINT while login waits for its key on an input that stays open and
// silent: the read ends, nothing is sent or stored, exit 1.
TEST_F(NetworkCommands, InterruptWhileLoginWaitsForTheKey) {
  // The helper thread uses this flag by reference, so it is declared before the thread and
  // outlives the join.
  std::atomic<bool> finished{false};
  std::thread interrupt = testing::InterruptWhenWaiting("login", finished);
  auto ran = RunProgram({"login", "--market", market_.url, "--key-stdin"}, Env(), "", -1, /*hold_input=*/true);
  finished = true;
  interrupt.join();
  EXPECT_EQ(ran.code, 1) << "137: the interrupt was swallowed and the run killed";
  // A read cut short gets the same error as an input that is too long, since `readKeyInput` maps
  // both to one code.
  EXPECT_EQ(ran.err, "network command refused: invalid key input\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(standin::Requests(market_).empty());
  EXPECT_FALSE(std::filesystem::exists(home_));
}

// Run as a shell's background job, with SIGINT ignored from the start: the
// Ctrl-C meant for the foreground job stays ignored, while SIGTERM still
// ends the wait as an interrupt.
TEST_F(NetworkCommands, SignalIgnoredAtStartStaysIgnored) {
  struct sigaction ignore {}, was {};
  ignore.sa_handler = SIG_IGN;
  // This changes the whole test process, so the old action is kept in `was` and put back after the
  // run.
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &was), 0);  // inherited across exec
  std::atomic<bool> finished{false};
  // Written by the signalling thread and read only after it is joined. Both start false, so a
  // child that was never found fails the `ignored` check.
  std::atomic<bool> ignored{false}, caught{false};
  std::thread signals([&] {
    pid_t target = -1;
    while (target < 0 && !finished.load()) {
      for (pid_t pid : testing::OurChildren("login")) {
        // Waiting for input is not enough: until the child catches SIGTERM, that signal would
        // simply kill it and the test would see the wrong exit.
        if (testing::WaitingForInput(pid) && testing::SignalIn(pid, "SigCgt", SIGTERM)) target = pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (target < 0) return;
    // Both dispositions are sampled before any signal is sent, while the child is certainly still
    // waiting.
    ignored = testing::SignalIn(target, "SigIgn", SIGINT);
    caught = testing::SignalIn(target, "SigCgt", SIGINT);
    ::kill(target, SIGINT);
    ::kill(target, SIGTERM);
    // Allows about ten seconds (1000 waits of 10 ms) for the child to end by itself. After that
    // SIGKILL frees the main thread, and the run shows up as 137, which is 128 + 9.
    for (int i = 0; i < 1000 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished.load()) ::kill(target, SIGKILL);
  });
  auto ran = RunProgram({"login", "--market", market_.url, "--key-stdin"}, Env(), "", -1, /*hold_input=*/true);
  finished = true;
  signals.join();
  ::sigaction(SIGINT, &was, nullptr);
  EXPECT_TRUE(ignored) << "SIGINT no longer ignored";
  EXPECT_FALSE(caught) << "SIGINT caught by the program";
  EXPECT_EQ(ran.code, 1) << "137: the interrupt was swallowed and the run killed";
  EXPECT_EQ(ran.err, "network command refused: invalid key input\n");
}

// A key typed on a terminal: login hides it while it is typed and gives the
// terminal back as it was.
TEST_F(NetworkCommands, KeyTypedOnATerminalIsNotShown) {
  // `typist` is the master side, where the test writes keystrokes and reads what would appear on
  // screen; `terminal` is the side the child gets as standard input.
  int typist = -1, terminal = -1;
  ASSERT_EQ(::openpty(&typist, &terminal, nullptr, nullptr, nullptr), 0);
  // Echo is a setting of the terminal, not of a descriptor, so the test sees through its own
  // descriptor what the child has changed.
  auto echoing = [&] {
    struct termios t;
    return ::tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
  };
  // Without echo to begin with, the later checks would pass or fail for the wrong reason.
  ASSERT_TRUE(echoing());
  std::atomic<bool> finished{false};
  // The key is typed once echo is off, or once login waits for it anyway.
  std::thread type([&] {
    // The way out if echo is never turned off: the key is then typed all the same, and the test
    // fails on the echoed text instead of hanging.
    auto waiting = [] {
      for (pid_t pid : testing::OurChildren("login")) {
        if (testing::WaitingForInput(pid)) return true;
      }
      return false;
    };
    while (!finished.load() && echoing() && !waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Byte 4 is the terminal's end-of-input character. Sent on an empty line, it makes the next
    // read return nothing, which ends the child's read to the end of input.
    const std::string typed = key_ + "\n\x04";  // the line, then end of input
    EXPECT_EQ(::write(typist, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  });
  auto ran = RunChild({.in_fd = terminal}, {"login", "--market", market_.url, "--key-stdin"}, Env());
  finished = true;
  type.join();
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, Identity(market_.url));
  std::string shown;
  ::fcntl(typist, F_SETFL, O_NONBLOCK);
  char buf[4096];
  // The master side was made non-blocking above, so this collects what the terminal has shown and
  // stops when nothing is left, instead of waiting for more.
  for (ssize_t n; (n = ::read(typist, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  EXPECT_THAT(shown, Not(HasSubstr(key_))) << "the key was echoed";
  // Checked after the child has exited, so `login` itself must have restored the setting.
  EXPECT_TRUE(echoing()) << "echo was not turned back on";
  ::close(typist);
  ::close(terminal);
}

// A new user's first network command: without credentials.json (or
// without any data directory) the refusal says to log in, without local
// keys it says to create them, never only "No such file or directory".
TEST_F(NetworkCommands, MissingFilesSayWhatToDo) {
  const std::string notLoggedIn = "network command refused: not logged in: run vemra-data login --market URL --key-stdin\n";
  const std::string noKeys = "network command refused: no local keys: run vemra-data keys init\n";
  struct Case {
    std::vector<std::string> args;
    bool withKeys;  // keys init first, so only the credentials are missing
    std::string err;
  };
  // The expected text shows the order of checks. `keys register` and `offer` name the missing keys
  // first and the login only once keys exist; the other commands are expected to ask for the
  // login. `fund` and `fetch` run with keys, so that only the credentials are missing.
  const Case cases[] = {
      {{"whoami"}, false, notLoggedIn},
      {{"deals"}, false, notLoggedIn},
      {{"accept", "O1"}, false, notLoggedIn},
      {{"fund", "D1"}, true, notLoggedIn},
      {{"declare", "--status"}, false, notLoggedIn},
      {{"fetch", "D1", "--out", dir_ + "/delivery"}, true, notLoggedIn},
      {{"keys", "register"}, false, noKeys},
      {{"offer", "L1", "--price-cents", "5", "--exclusive", "--use", "u"}, false, noKeys},
      {{"keys", "register"}, true, notLoggedIn},
      {{"offer", "L1", "--price-cents", "5", "--exclusive", "--use", "u"}, true, notLoggedIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.withKeys ? " with keys" : " without a data directory"));
    // Removes what the previous case left, so a case without keys really starts without a data
    // directory.
    std::filesystem::remove_all(home_);
    if (c.withKeys) {
      ASSERT_EQ(Run({"keys", "init"}).code, 0);
    }
    auto ran = Run(c.args);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.out, "");
    // Matters for the `fetch` case: a refused command must not leave its output folder behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/delivery"));
  }
  EXPECT_TRUE(standin::Requests(market_).empty());
}

// Looks the commands up in the table without running them. The `keys` row belongs to the whole
// family, so its summary has to mention `register` although that subcommand is attached separately
// through `keysRouter`.
TEST(NetworkUsage, FamilyRowsAndRouter) {
  const Command* keys = Lookup("keys");
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->Summary, "initialize or show local keys (keys --help); register uploads public keys");
  ASSERT_NE(Lookup("login"), nullptr);
  EXPECT_EQ(Lookup("login")->Summary, "login --market URL --key-stdin (key on stdin only)");
  ASSERT_NE(Lookup("whoami"), nullptr);
  EXPECT_EQ(Lookup("whoami")->Summary, "show authenticated party (--json)");
}

}  // namespace
}  // namespace vemra::cli
