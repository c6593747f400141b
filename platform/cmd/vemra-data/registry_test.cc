/*
 * Checks how a command line becomes a handler call, an exit code and text on the two output
 * streams. The Program tests use the real command table through RunProgram or RunChild, while most
 * Registry tests fill tables of their own and call dispatch, routeKeys and writeUsage on them
 * directly. The real table is shared by the whole process and is filled by RegisterAll, which
 * usage, Lookup and run call themselves; a test that reads commandRegistry directly has to go
 * through one of these first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/cmd/vemra-data/cli.h"
#include "platform/cmd/vemra-data/registry.h"
#include "platform/cmd/vemra-data/test_support.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RunProgram;

// Calling this also leaves the shared registry filled. The check is an EXPECT because a gtest
// ASSERT needs a function that returns void.
std::string UsageText() {
  std::string text;
  EXPECT_TRUE(usage(StringWriter(&text)));
  return text;
}

TEST(Program, UsageStreamsAndCodes) {
  const std::string listing = UsageText();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    const char* why;
  };
  // A refused first word gives its quoted form and then the listing, both on standard error with
  // code 2. For {"--version", "x"} dispatch swaps only the name for version, so the handler gets
  // {"x"} and refuses it just as in the row before.
  const Case cases[] = {
      {{}, 2, "", listing, "no arguments: usage is an error"},
      {{"help"}, 0, listing, "", "help asked for"},
      {{"help", "extra", "words"}, 0, listing, "", "words after help are ignored"},
      {{"--help"}, 0, listing, "", "long help"},
      {{"-h"}, 0, listing, "", "short help"},
      {{"version", "x"}, 2, "", listing, "version takes no argument"},
      {{"--version", "x"}, 2, "", listing, "--version keeps the words after it"},
      {{"Pack"}, 2, "", "unknown subcommand \"Pack\"\n" + listing, "names are case-sensitive"},
      {{"a\"b\n"}, 2, "", "unknown subcommand \"a\\\"b\\n\"\n" + listing, "the word is quoted with escapes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto ran = RunProgram(c.args);
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
}

TEST(Program, VersionLine) {
  auto plain = RunProgram({"version"});
  auto flag = RunProgram({"--version"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_THAT(plain.out, StartsWith("vemra-data 0.1.0 ("));
  EXPECT_THAT(plain.out, HasSubstr(")\n"));
  EXPECT_EQ(plain.out, VersionLine());
  EXPECT_EQ(flag.code, 0);
  EXPECT_EQ(flag.out, plain.out);
}

// Output that cannot be written fails the run, whichever command wrote it,
// and one line on standard error says so: into a full device and into a
// pipe that nobody reads any more.
TEST(Program, FailedOutputWriteExitsOne) {
  // mkdtemp writes the final name over the six X characters, so the template has to be a writable
  // array.
  char tmpl[] = "/tmp/vemra-output-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::map<std::string, std::string> env = {{"VEMRA_DATA_HOME", root + "/home"}};
  ASSERT_EQ(RunProgram({"keys", "init"}, env).code, 0);

  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int closed[2];
  // With the read end closed below, a write to closed[1] fails with EPIPE. The expected exit code
  // 1 also shows that the child is not killed by SIGPIPE, which would end it before it could
  // report anything.
  ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
  ::close(closed[0]);
  const struct {
    int fd;
    std::string line;
  } streams[] = {
      {full, "vemra-data: standard output: write: No space left on device\n"},
      {closed[1], "vemra-data: standard output: write: Broken pipe\n"},
  };
  // The rows mix text written by dispatch with text written by handlers. For `help` dispatch
  // returns 0 whatever became of the write, so the expected 1 can come only from the failure that
  // Main's writer recorded.
  const std::vector<std::string> cases[] = {
      {"help"},         {"--help"},          {"sanitize", "--help"},
      {"version"},      {"keys", "show"},    {"keys", "show", "--json"},
      {"scan", std::string(VEMRA_SOURCE_DIR) + "/testdata/sample"},
  };
  for (const auto& stream : streams) {
    for (const auto& args : cases) {
      SCOPED_TRACE(stream.line + args[0]);
      auto ran = testing::RunChild({.out_fd = stream.fd}, args, env);
      EXPECT_EQ(ran.code, 1);
      EXPECT_EQ(ran.err, stream.line) << "the cause in one line, nothing else";
    }
  }
  ::close(full);
  ::close(closed[1]);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// A help request alone after any command word prints that command's usage
// on standard output and exits 0: never a refusal (accept and fund once
// took it for a missing identifier, verify for a folder) nor a usage error.
// Apart: `version` takes no word at all (below), and `login` and `declare`
// answer with the flag parser's report of every flag (their own tests).
TEST(Program, EveryCommandAnswersAHelpRequest) {
  struct Case {
    std::string command;
    std::string usage;  // the whole text, or its first words (`prefix`)
    bool prefix;
  };
  // A new command needs a row here or a place in the apart list below, or the comparison with the
  // registry fails.
  const Case cases[] = {
      {"accept", "Usage: vemra-data accept OFFER [--json]\n", false},
      {"fund", "Usage: vemra-data fund DEAL [--json]\n", false},
      {"verify", "usage: vemra-data verify DIR [--json]\n", false},
      {"deals", "Usage: vemra-data deals [--json]\n", false},
      {"whoami", "Usage: vemra-data whoami [--json]\n", false},
      {"release", "Usage: vemra-data release DEAL PKG [--json]\n", false},
      {"fetch", "Usage: vemra-data fetch DEAL --out DIR [--json]\n", false},
      {"offer", "Usage: vemra-data offer LISTING ", true},
      {"upload", "Usage: vemra-data upload DIR --title T ", true},
      {"keys", "Usage: vemra-data keys init ", true},
      {"consent", "Usage: vemra-data consent OUT ", true},
      {"pack", "Usage: vemra-data pack DIR ", true},
      {"package", "Usage: vemra-data pack DIR ", true},
      {"recover", "Usage: vemra-data recover ", true},
      {"sanitize", "Usage: vemra-data sanitize DIR ", true},
      {"scan", "Usage: vemra-data scan DIR ", true},
      {"sample-test", "Usage: sample-test generate ", true},
      {"sampletest", "Usage: sample-test generate ", true},
  };
  // No data directory: a help request reads nothing.
  const std::map<std::string, std::string> env = {{"VEMRA_DATA_HOME", "/nonexistent/vemra-data-home"}};
  std::vector<std::string> rows;
  for (const Case& c : cases) rows.push_back(c.command);
  for (const char* apart : {"version", "login", "declare"}) rows.push_back(apart);
  // The registry is a std::map and yields its names in byte order, so the expected names are
  // sorted the same way. Comparing whole vectors then catches a command without a row, a row
  // without a command and a name listed twice.
  std::sort(rows.begin(), rows.end());
  (void)UsageText();  // the registry filled
  std::vector<std::string> registered;
  for (const auto& [name, row] : detail::commandRegistry()) registered.push_back(name);
  EXPECT_EQ(rows, registered) << "a row for every command";
  for (const Case& c : cases) {
    for (const char* word : {"--help", "-h"}) {
      SCOPED_TRACE(c.command + " " + word);
      auto ran = RunProgram({c.command, word}, env);
      EXPECT_EQ(ran.code, 0);
      EXPECT_EQ(ran.err, "");
      if (c.prefix) {
        EXPECT_THAT(ran.out, StartsWith(c.usage));
      } else {
        EXPECT_EQ(ran.out, c.usage);
      }
    }
  }
  // This reaches the handler behind the keys router: dispatch drops `keys`, the router drops
  // `register`, and the handler is left with {"--help"} alone. The `keys` row above covers only
  // the local handler.
  auto network = RunProgram({"keys", "register", "--help"}, env);
  EXPECT_EQ(network.code, 0);
  EXPECT_EQ(network.out, "Usage: vemra-data keys register [--json]\n");
}

// The same after a sub-command word: the family's usage on standard
// output, never taken for a folder or a usage error.
TEST(Program, EverySubCommandAnswersAHelpRequest) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"verify", "package"}, "usage: verify package DIR "},
      {{"verify", "delivery"}, "usage: verify package DIR "},
      {{"sampletest", "build"}, "Usage: sample-test generate "},
      {{"sampletest", "grade"}, "Usage: sample-test generate "},
      {{"sampletest", "generate"}, "Usage: sample-test generate "},
      {{"sampletest", "review-queue"}, "Usage: sample-test generate "},
      {{"sample-test", "review-import"}, "Usage: sample-test generate "},
  };
  const std::map<std::string, std::string> env = {{"VEMRA_DATA_HOME", "/nonexistent/vemra-data-home"}};
  for (const auto& [words, usage] : cases) {
    for (const char* word : {"--help", "-h"}) {
      std::vector<std::string> args = words;
      args.push_back(word);
      SCOPED_TRACE(args[0] + " " + args[1] + " " + word);
      auto ran = RunProgram(args, env);
      EXPECT_EQ(ran.code, 0);
      EXPECT_EQ(ran.err, "");
      EXPECT_THAT(ran.out, StartsWith(usage));
    }
  }
}

// dispatch looks for a help word only in args[0]. Here that is `version`, so `--help` is passed on
// as an ordinary argument and the handler decides.
TEST(Program, LaterHelpWordsBelongToTheCommand) {
  auto ran = RunProgram({"version", "--help"});
  EXPECT_EQ(ran.code, 2);  // version refuses any argument, --help included
  EXPECT_EQ(ran.out, "");
}

TEST(Usage, RowsInByteOrderThenHelp) {
  const std::string text = UsageText();
  std::vector<std::string> lines;
  // Splits at newlines without keeping them. Text after the last newline would be dropped, so the
  // check of lines.back() also needs the help row to end in one.
  for (size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1) lines.push_back(text.substr(i, j - i));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Usage: vemra-data <command> [args]");
  EXPECT_EQ(lines.back(), "  help             show this usage");
  std::vector<std::string> names;
  // Leaves out the heading and the help row, which writeUsage adds itself and which have no entry
  // in the registry.
  for (size_t k = 1; k + 1 < lines.size(); ++k) {
    ASSERT_THAT(lines[k], StartsWith("  "));
    // A name runs from index 2 to the next space. For `version` that space is at index 9, so 9 - 2
    // = 7 characters are taken.
    names.push_back(lines[k].substr(2, lines[k].find(' ', 2) - 2));
    ASSERT_NE(Lookup(names.back()), nullptr) << names.back();
    EXPECT_EQ(lines[k], Format("  %-16s %s", names.back().c_str(), Lookup(names.back())->Summary.c_str()));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// Notes in one flat list which handler ran and with which words, then returns the code given for
// that handler. A local handler called with {"show"} leaves {"local", "show"}.
int Recorder(std::vector<std::string>* seen, const char* tag, int code, const std::vector<std::string>& args) {
  seen->push_back(tag);
  for (const auto& a : args) seen->push_back(a);
  return code;
}

TEST(Registry, LayoutOfOwnRegistry) {
  detail::Registry reg;
  Handler none = [](const Context&, const std::vector<std::string>&, const Env&) { return 0; };
  // The later name in byte order goes in first, so the expected text shows that the map's order
  // decides and not the order of registration.
  detail::registerInto(reg, {"sampletest", "b", none});
  detail::registerInto(reg, {"sample-test", "a", none});
  detail::registerInto(reg, {"a-very-long-command-name", "long", none});
  std::string text;
  ASSERT_TRUE(detail::writeUsage(reg, StringWriter(&text)));
  EXPECT_EQ(text,
            "Usage: vemra-data <command> [args]\n"
            "  a-very-long-command-name long\n"  // a longer name is not cut
            "  sample-test      a\n"             // '-' sorts before 't'
            "  sampletest       b\n"
            "  help             show this usage\n");
}

TEST(Registry, KeysRouterRoutesOnlyRegister) {
  detail::Registry reg;
  std::vector<std::string> seen;
  detail::registerInto(reg, {"keys", "initialize or show local keys (keys --help)",
                             [&](const Context&, const std::vector<std::string>& a, const Env&) {
                               return Recorder(&seen, "local", 3, a);
                             }});
  // routeKeys needs the `keys` entry to exist, since it builds the router from that entry's
  // handler and summary before replacing it; on a registry without one the process would abort.
  detail::routeKeys(reg, [&](const Context&, const std::vector<std::string>& a, const Env&) {
    return Recorder(&seen, "register", 4, a);
  });
  EXPECT_EQ(reg.at("keys").Summary, "initialize or show local keys (keys --help); register uploads public keys");
  Env env{DiscardWriter(), DiscardWriter(), ProcessGetenv(), SystemClock()};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> seen;
  };
  // Codes 3 and 4 tell the handlers apart. `keys register --json` reaches the router as
  // {"register", "--json"}; it strips the first word, so the leading "register" in seen is the
  // Recorder's tag and not an argument. Words for the local handler arrive unstripped.
  const Case cases[] = {
      {{"keys", "register", "--json"}, 4, {"register", "--json"}},
      {{"keys", "register"}, 4, {"register"}},
      {{"keys"}, 3, {"local"}},
      {{"keys", "show"}, 3, {"local", "show"}},
      {{"keys", "init", "--force"}, 3, {"local", "init", "--force"}},
      {{"keys", "--json", "register"}, 3, {"local", "--json", "register"}},  // only the first word routes
      {{"keys", "Register"}, 3, {"local", "Register"}},
  };
  for (const Case& c : cases) {
    seen.clear();
    EXPECT_EQ(detail::dispatch(reg, Context::Background(), c.args, env), c.code);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(Registry, HandlerGetsContextEnvAndRest) {
  detail::Registry reg;
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the call: dispatch does not look at the context, so the handler still runs
  // and is the one to see that it is done.
  ctx.Cancel();
  bool called = false;
  detail::registerInto(reg, {"probe", "p", [&](const Context& c, const std::vector<std::string>& a, const Env& e) {
                               called = true;
                               EXPECT_TRUE(c.Done());
                               EXPECT_EQ(a, (std::vector<std::string>{"--help", "x"}));
                               EXPECT_EQ(e.Getenv("NAME"), "value");
                               e.Stdout("o");
                               e.Stderr("e");
                               return 7;
                             }});
  std::string out, err;
  Env env{StringWriter(&out), StringWriter(&err), [](std::string_view k) { return std::string(k == "NAME" ? "value" : ""); },
          SystemClock()};
  EXPECT_EQ(detail::dispatch(reg, ctx, {"probe", "--help", "x"}, env), 7);
  // The expectations inside the handler check nothing if it is never called; this flag rules that
  // out.
  EXPECT_TRUE(called);
  EXPECT_EQ(out, "o");
  EXPECT_EQ(err, "e");
}

TEST(Registry, RunFillsMissingParts) {
  // Missing writers discard; the result still comes from the command.
  EXPECT_EQ(run(Context::Background(), {"version"}, nullptr, nullptr, nullptr, nullptr), 0);
  std::string out;
  EXPECT_EQ(run(Context::Background(), {"version"}, StringWriter(&out), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(out, VersionLine());
  // run keeps no record of failed writes as Main does, so the 1 here has to come from the version
  // handler, which must report its own failed write.
  Writer broken = [](std::string_view) -> Status { return Fail(kErrShortWrite); };
  EXPECT_EQ(run(Context::Background(), {"version"}, broken, nullptr, nullptr, nullptr), 1);
}

using RegistryDeathTest = ::testing::Test;

TEST(RegistryDeathTest, RegistrationFaultsStopTheProgram) {
  // The threadsafe style runs the test binary afresh for each death statement instead of only
  // forking, so threads started earlier do not affect the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Handler none = [](const Context&, const std::vector<std::string>&, const Env&) { return 0; };
  // RegisterAll comes first so that `version` is already taken. The extra parentheses keep the
  // comma expression a single macro argument.
  EXPECT_DEATH((RegisterAll(), Register({"version", "again", none})), "^vemra-data: duplicate command\n");
  EXPECT_DEATH(Register({"", "nameless", none}), "^vemra-data: invalid command\n");
  detail::Registry reg;
  detail::registerInto(reg, {"scan", "s", none});
  EXPECT_DEATH(detail::registerInto(reg, {"scan", "second", none}), "^vemra-data: duplicate command\n");
}

}  // namespace
}  // namespace vemra::cli
