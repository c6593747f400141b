#include <errno.h>
#include <signal.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/local.h"
#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/format/format.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using testing::RunProgram;
namespace fs = std::filesystem;

class LocalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-local-XXXXXX";
    root_ = mkdtemp(tmpl);
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"}};
    sample_ = std::string(VEMRA_SOURCE_DIR) + "/testdata/sample";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, sample_;
  std::map<std::string, std::string> env_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of one CSV file with `rows` people (names, e-mail addresses,
// phone numbers, postal codes, diagnosis codes), about 65 bytes a row.
void writePeople(const std::string& dir, int rows) {
  fs::create_directory(dir);
  std::ofstream f(dir + "/people.csv");
  f << "id,name,email,phone,zip,code\n";
  for (int i = 0; i < rows; ++i) {
    f << i << ",Person " << i << ",p" << i << "@example.org,+1 415 555 " << 1000 + i % 9000 << ","
      << 10000 + i % 89999 << ",E" << 10 + i % 90 << "." << i % 10 << "\n";
  }
}

// Packs started together in a home without keys: one makes the key file,
// and the others, whose key creation may lose to it, pack with that key
// instead of refusing.
TEST_F(LocalCommands, PacksSharingAHomeWithoutKeys) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string base = root_ + "/round" + std::to_string(round);
    const std::map<std::string, std::string> env = {{"VEMRA_DATA_HOME", base + "/home"}};
    std::vector<testing::Ran> ran(4);
    std::vector<std::thread> runs;
    for (size_t k = 0; k < ran.size(); ++k) {
      runs.emplace_back([&, k] {
        ran[k] = RunProgram({"pack", sample_, "--out", base + "/pkg" + std::to_string(k), "--yes-i-agree", "--json"},
                            env);
      });
    }
    for (auto& t : runs) t.join();
    int made = 0;
    for (const auto& r : ran) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("keys:")));
      if (r.err.find("pack: created private local keys (0600)\n") != std::string::npos) ++made;
    }
    EXPECT_EQ(made, 1) << "one run made the key file";
    for (size_t k = 0; k < ran.size(); ++k) {
      auto verified = RunProgram({"verify", base + "/pkg" + std::to_string(k)}, env);
      EXPECT_EQ(verified.code, 0) << verified.out;
    }
  }
}

// Consents of one package started together: each signs in its turn, and
// the package verifies afterwards.
TEST_F(LocalCommands, ConsentsOfOnePackageAtOnce) {
  const std::string out = root_ + "/pkg";
  ASSERT_EQ(RunProgram({"pack", sample_, "--out", out, "--yes-i-agree"}, env_).code, 0);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<testing::Ran> ran(4);
    std::vector<std::thread> runs;
    for (auto& r : ran) runs.emplace_back([&] { r = RunProgram({"consent", out, "--yes-i-agree"}, env_); });
    for (auto& t : runs) t.join();
    for (const auto& r : ran) EXPECT_EQ(r.code, 0) << r.err;
    auto verified = RunProgram({"verify", out}, env_);
    EXPECT_EQ(verified.code, 0) << verified.out;
  }
}

TEST_F(LocalCommands, PackVerifyConsentVerify) {
  const std::string out = root_ + "/pkg";
  auto packed = RunProgram({"pack", sample_, "--out", out, "--yes-i-agree"}, env_);
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_THAT(packed.err, HasSubstr("pack: created private local keys (0600)\n"));
  EXPECT_THAT(packed.err, HasSubstr(std::string(packageConsentText)));
  EXPECT_THAT(packed.out, HasSubstr("dataset_id  "));
  EXPECT_THAT(packed.out, ::testing::Not(HasSubstr(root_)));  // no input path
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(out + "/manifest.json"));

  auto verified = RunProgram({"verify", out}, env_);
  EXPECT_EQ(verified.code, 0) << verified.out;
  EXPECT_THAT(verified.out, ::testing::Not(HasSubstr("fail")));
  EXPECT_THAT(verified.out, HasSubstr("samples_in_data: pass\n"));

  auto consented = RunProgram({"consent", out, "--json"}, env_, "I AGREE\r\n");
  EXPECT_EQ(consented.code, 0) << consented.err;
  EXPECT_THAT(consented.out, HasSubstr("\"schema\":\"vemra-data-consent-v1\""));
  EXPECT_THAT(consented.err, HasSubstr("Type I AGREE to consent:\n"));

  auto again = RunProgram({"verify", out, "--json"}, env_);
  EXPECT_EQ(again.code, 0);
  EXPECT_THAT(again.out, HasSubstr("{\"ok\":true,"));
}

// The default rules redact or drop these direct identifiers of the sample:
// none may reach a shipped package file (the private work folder aside).
TEST_F(LocalCommands, NoRedactedValueInPackage) {
  const std::string out = root_ + "/pkg";
  ASSERT_EQ(RunProgram({"pack", sample_, "--out", out, "--yes-i-agree"}, env_).code, 0);
  const char* values[] = {"alva.brennick@example.org", "+1 415 555 0132", "corwin.d@example.net",
                          "555 0187", "t.arkwright@example.org"};
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().string().find("/work") != std::string::npos || !entry.is_regular_file()) continue;
    std::string bytes = slurp(entry.path());
    for (const char* v : values) EXPECT_EQ(bytes.find(v), std::string::npos) << entry.path() << " holds " << v;
  }
}

TEST_F(LocalCommands, PackRefusals) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  const std::string out = root_ + "/pkg";
  fs::create_directory(root_ + "/taken");
  fs::create_symlink(root_ + "/nowhere", root_ + "/dangling");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
    const char* why;
  } cases[] = {
      {{"pack"}, "", 2, "Usage: vemra-data pack DIR", "no arguments"},
      {{"pack", sample_}, "", 2, "Usage:", "no --out"},
      {{"pack", sample_, "--out", out, "extra"}, "", 2, "Usage:", "word after the flags"},
      {{"pack", "--out", out, sample_}, "", 2, "Usage:", "flag before DIR"},
      {{"pack", sample_, "--bogus"}, "", 2, "Usage:", "unknown flag"},
      {{"pack", sample_, "--help"}, "", 2, "Usage:", "help after DIR is a flag error"},
      {{"pack", sample_, "--out="}, "", 2, "Usage:", "empty --out"},
      {{"pack", sample_, "--out", out, "--keys="}, "", 2, "Usage:", "empty --keys"},
      {{"pack", sample_, "--out", out, "--seed", "010"}, "", 2, "Usage:", "seed with a leading zero (not octal 8)"},
      {{"pack", sample_, "--out", out, "--seed", "0x7"}, "", 2, "Usage:", "seed with a hex prefix"},
      {{"pack", sample_, "--out", out, "--seed", "1_0"}, "", 2, "Usage:", "seed with an underscore"},
      {{"pack", sample_, "--out", root_ + "/dangling", "--yes-i-agree"}, "", 1, kPackRefused.data(),
       "OUT a dangling link"},
      {{"pack", sample_, "--out", root_ + "/taken", "--yes-i-agree"}, "", 1, kPackRefused.data(), "existing OUT"},
      {{"pack", root_ + "/missing", "--out", out, "--yes-i-agree"}, "", 1, kPackRefused.data(), "missing folder"},
      {{"pack", sample_, "--out", out}, "", 1, kPackRefused.data(), "closed stdin"},
      {{"pack", sample_, "--out", out}, "I AGREE.\n", 1, kPackRefused.data(), "trailing full stop"},
      {{"pack", sample_, "--out", out}, " I AGREE\n", 1, kPackRefused.data(), "leading blank"},
      {{"pack", sample_, "--out", out}, "i agree\n", 1, kPackRefused.data(), "lower case"},
      {{"pack", sample_, "--out", out, "--keys", root_ + "/nokeys.json"}, "I AGREE\n", 1, kPackRefused.data(),
       "explicit missing key file"},
  };
  for (const auto& c : cases) {
    auto ran = RunProgram(c.args, env_, c.input);
    EXPECT_EQ(ran.code, c.code) << c.why;
    EXPECT_THAT(ran.err, HasSubstr(c.err)) << c.why;
    EXPECT_THAT(ran.err, ::testing::Not(HasSubstr(root_))) << c.why;
    EXPECT_FALSE(fs::exists(out)) << c.why;
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/taken"));
  EXPECT_EQ(fs::read_symlink(root_ + "/dangling"), root_ + "/nowhere");
  EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
  EXPECT_FALSE(fs::exists(root_ + "/nokeys.json"));
  auto ok = RunProgram({"pack", sample_, "--out", out}, env_, "I AGREE");
  EXPECT_EQ(ok.code, 0) << "end of input ends the line";
}

// --json: one summary line and no table; the limits still go to stderr,
// and "out" is only the last element of OUT.
TEST_F(LocalCommands, PackJsonSummary) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  auto ran = RunProgram({"pack", sample_, "--out", root_ + "/pkg/", "--json", "--yes-i-agree"}, env_);
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_THAT(ran.out, ::testing::MatchesRegex("\\{\"schema\":\"vemra-data-package-v1\",\"upload_id\":\"[0-9a-f]{26}\","
                                               "\"datasets\":2,\"records\":14,\"quarantined\":0,"
                                               "\"ciphertext_sha256\":\"[0-9a-f]{64}\",\"ciphertext_size\":[0-9]+,"
                                               "\"out\":\"pkg\"\\}\n"));
  EXPECT_THAT(ran.err, ::testing::EndsWith("quasi-identifiers can still allow re-identification\n"));
}

// The first interrupt cancels the scan: the refusal line, exit 1, and OUT
// gone with the work folder and whatever the builder had written.
TEST_F(LocalCommands, InterruptedPackLeavesNothing) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  const std::string src = root_ + "/big", out = root_ + "/pkg";
  // About 2.6 MB: seconds of scanning at the usual 1-2 MB/s, so the scan is
  // still running 100 ms after the work folder appears even on a fast machine.
  writePeople(src, 40000);
  std::atomic<bool> finished{false};
  std::thread interrupt =
      testing::InterruptWhen([&] { return finished.load() || fs::exists(out + "/work"); }, "pack");
  auto ran = RunProgram({"pack", src, "--out", out, "--yes-i-agree"}, env_);
  finished = true;
  interrupt.join();
  ASSERT_NE(ran.code, 0) << "pack finished before the interrupt arrived: make the generated folder bigger";
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, std::string(kPackRefused) + "pack: interrupted\n")
      << "the interrupt should land in the scan, before the consent text";
  EXPECT_EQ(ran.out, "");
  EXPECT_FALSE(fs::exists(out));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big", "home"}));
}

// An interrupt (SIGINT from the console, or SIGTERM) while the consent
// prompt waits on an input that stays open and silent: the prompt counts as
// declined, so the refusal line, exit 1 and no OUT.
TEST_F(LocalCommands, InterruptAtTheConsentPromptDeclines) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string out = root_ + "/pkg";
    std::atomic<bool> finished{false};
    std::thread interrupt = testing::InterruptWhenWaiting("pack", finished, sig);
    auto ran = RunProgram({"pack", sample_, "--out", out}, env_, "", -1, /*hold_input=*/true);
    finished = true;
    interrupt.join();
    EXPECT_EQ(ran.code, 1) << "137: the interrupt was swallowed and the run killed";
    EXPECT_EQ(ran.err, std::string(packageConsentText) + "\nType I AGREE to consent:\n" + std::string(kPackRefused) +
                           "pack: interrupted\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(fs::exists(out));
  }
}

// An interrupt (SIGINT or SIGTERM) while verify reads a sound package: no
// check it did not finish is printed as failed, the run says it was
// interrupted, and --out gets nothing. Each signal is sent once the run is
// seen to hold data.sealed open; a run that ends before it is tried again.
TEST_F(LocalCommands, InterruptedVerifyFailsNoCheckItCutShort) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  const std::string src = root_ + "/big", pkg = root_ + "/pkg", data = root_ + "/data";
  // About 5 MB: a verify reads it for a few hundred milliseconds.
  writePeople(src, 80000);
  ASSERT_EQ(RunProgram({"pack", src, "--out", pkg, "--yes-i-agree"}, env_).code, 0);
  const std::vector<std::string> explicitForm = {"verify", "package", pkg, "--keys", root_ + "/home/keys.json",
                                                 "--out", data};
  const std::string refused = "verify: verification failed or output refused\n";
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int sig;
    std::string err;
    std::string passed;  // the end of a finished check's line
  };
  const Case cases[] = {
      {"verify package --out, SIGINT", explicitForm, SIGINT, refused + "verify: interrupted\n", ": PASS"},
      {"verify package --out, SIGTERM", explicitForm, SIGTERM, refused + "verify: interrupted\n", ": PASS"},
      {"verify DIR", {"verify", pkg}, SIGINT, "verify: interrupted\n", ": pass"},
  };
  auto reading = [&](pid_t pid) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      if (fs::read_symlink(e.path(), ec) == pkg + "/data.sealed") return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    bool interrupted = false;
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      std::atomic<bool> finished{false};
      std::thread stop([&] {
        pid_t target = -1;
        while (target < 0 && !finished.load()) {
          for (pid_t pid : testing::OurChildren("verify")) {
            if (reading(pid)) target = pid;
          }
          if (target < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (target < 0) return;
        testing::WaitUntilCatching(target, c.sig);
        if (!finished.load()) ::kill(target, c.sig);
      });
      auto ran = RunProgram(c.args, env_);
      finished = true;
      stop.join();
      if (ran.code == 0) continue;  // verified before the signal came
      interrupted = true;
      EXPECT_EQ(ran.code, 1);
      EXPECT_EQ(ran.err, c.err);
      std::istringstream lines(ran.out);
      for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.ends_with(c.passed)) << line;
      EXPECT_FALSE(fs::exists(data));
      for (const auto& e : fs::directory_iterator(root_)) EXPECT_FALSE(e.path().filename().string().starts_with("."));
    }
    EXPECT_TRUE(interrupted) << "every run verified before the signal: make the package bigger";
  }
}

// An interrupt while a write waits (standard error a full pipe that no one
// reads, the consent text not yet out): the write ends instead of starting
// over, so the pack refuses with exit 1 and OUT is gone.
TEST_F(LocalCommands, InterruptEndsABlockedWrite) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(err[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(::fcntl(err[1], F_SETFL, O_NONBLOCK), 0);
    const std::string page(4096, '.');
    while (::write(err[1], page.data(), page.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(err[1], F_SETFL, 0), 0);
    const std::string out = root_ + "/pkg";
    std::atomic<bool> finished{false};
    std::thread interrupt = testing::InterruptWhenWaiting("pack", finished, sig, testing::WaitingToWrite);
    auto ran = RunProgram({"pack", sample_, "--out", out, "--yes-i-agree"}, env_, "", err[1]);
    finished = true;
    interrupt.join();
    ::close(err[0]);
    ::close(err[1]);
    EXPECT_EQ(ran.code, 1) << "137: the write started over and the run was killed";
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(fs::exists(out));
  }
}

// The same for the consent command: declined, and the package as it was.
TEST_F(LocalCommands, InterruptAtTheConsentCommandPromptDeclines) {
  const std::string out = root_ + "/pkg";
  ASSERT_EQ(RunProgram({"pack", sample_, "--out", out, "--yes-i-agree"}, env_).code, 0);
  const std::string before = slurp(out + "/consent.dsse.json");
  std::atomic<bool> finished{false};
  std::thread interrupt = testing::InterruptWhenWaiting("consent", finished);
  auto ran = RunProgram({"consent", out}, env_, "", -1, /*hold_input=*/true);
  finished = true;
  interrupt.join();
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, std::string(packageConsentText) + "\nType I AGREE to consent:\n" + std::string(kConsentRefused));
  EXPECT_EQ(slurp(out + "/consent.dsse.json"), before);
}

// A source folder holding a chain of 30,000 folders (a recursive walk
// overflowed its stack at about 19,000 levels, leaving OUT/work behind): the
// pack finishes or refuses, never crashes, and a refusal leaves no OUT.
TEST_F(LocalCommands, DeepFolderChainPacksOrRefusesCleanly) {
  constexpr int kDepth = 30000;
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  // In memory where it can be: on a disk mounted with discard, removing
  // 30,000 folders takes over a minute.
  std::string src = "/dev/shm/vemra-deep-XXXXXX";
  if (::access("/dev/shm", W_OK) != 0 || ::mkdtemp(src.data()) == nullptr) {
    src = root_ + "/deep";
    fs::create_directory(src);
  }
  const std::string out = root_ + "/pkg";
  fs::copy_file(sample_ + "/patients.csv", src + "/patients.csv");
  ASSERT_TRUE(testing::MakeFolderChain(src, kDepth, "id,kind\n1,a\n2,b\n"));
  auto ran = RunProgram({"pack", src, "--out", out, "--yes-i-agree", "--json"}, env_);
  EXPECT_TRUE(testing::RemoveFolderChain(src, kDepth));
  fs::remove_all(src);
  ASSERT_LT(ran.code, 128) << "killed by a signal";
  if (ran.code == 0) {
    EXPECT_THAT(ran.out, HasSubstr("\"datasets\":2,\"records\":10,"));
    auto verified = RunProgram({"verify", out}, env_);
    EXPECT_EQ(verified.code, 0) << verified.out;
  } else {
    EXPECT_EQ(ran.code, 1);
    EXPECT_THAT(ran.err, ::testing::EndsWith(kPackRefused));
    EXPECT_FALSE(fs::exists(out));
  }
}

// delivery.json is opened as the folder's other files: a FIFO (which a
// blocking open would wait on for ever), a link to sound metadata or a
// folder is refused at once with the metadata line.
TEST_F(LocalCommands, DeliveryMetadataOnlyFromARegularFile) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  const std::string sound = root_ + "/sound.json";
  std::ofstream(sound) << R"({"deal_id":"d1","listing_id":"l1","seller_sign_key":")" << std::string(64, 'a')
                       << R"("})";
  struct Case {
    const char* why;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"a FIFO with no writer", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a link to sound metadata", [&](const std::string& p) { fs::create_symlink(sound, p); }},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string dir = root_ + "/delivery-" + std::to_string(n++);
    fs::create_directory(dir);
    std::ofstream(dir + "/wrapped-key.json") << "{}";
    c.plant(dir + "/delivery.json");
    std::atomic<bool> finished{false};
    std::thread watchdog = testing::KillWhenHung("verify", finished, std::chrono::seconds(10));
    const auto start = std::chrono::steady_clock::now();
    auto ran = RunProgram({"verify", dir}, env_);
    const auto took = std::chrono::steady_clock::now() - start;
    finished = true;
    watchdog.join();
    EXPECT_EQ(ran.code, 1) << "137: verify hung and was killed";
    EXPECT_EQ(ran.err, "verify: delivery metadata refused\n");
    EXPECT_EQ(ran.out, "");
    // Far below the watchdog: no wait for a writer, not even a bounded one
    // (generous, for loaded machines).
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// --progress adds the events, first on stderr, one line per record and per
// finished file, ending with the totals; stdout stays as it was.
TEST_F(LocalCommands, ProgressEvents) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  auto plain = RunProgram({"pack", sample_, "--out", root_ + "/a", "--yes-i-agree", "--seed", "7"}, env_);
  auto events =
      RunProgram({"pack", sample_, "--out", root_ + "/b", "--yes-i-agree", "--seed", "7", "--progress"}, env_);
  ASSERT_EQ(plain.code, 0) << plain.err;
  ASSERT_EQ(events.code, 0) << events.err;

  // The sample walks patients.csv (8 records), then visits.jsonl (6).
  const int64_t csv = static_cast<int64_t>(fs::file_size(sample_ + "/patients.csv"));
  const int64_t both = csv + static_cast<int64_t>(fs::file_size(sample_ + "/visits.jsonl"));
  auto line = [](int files, int records, int64_t bytes) {
    return Format("{\"event\":\"package\",\"files\":%d,\"records\":%d,\"bytes\":%lld}\n", files, records,
                  static_cast<long long>(bytes));
  };
  std::string expected;
  for (int r = 1; r <= 8; ++r) expected += line(1, r, csv);
  expected += line(1, 8, csv);
  for (int r = 9; r <= 14; ++r) expected += line(2, r, both);
  expected += line(2, 14, both);
  EXPECT_EQ(events.err, expected + plain.err);

  // Dataset ids come from a fresh salt key on every run, and so do the
  // pseudonyms in the rows whose sketch estimates the duplicate share (and
  // with it the quality): two rows of the few here share a register of it
  // now and then. Nothing else differs.
  auto maskKeyed = [](std::string text) {
    for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 1)) {
      std::string_view id = std::string_view(text).substr(at + 1, 32);
      if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
        text.replace(at + 1, 32, 32, 'x');
      }
    }
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("csv-") || line.starts_with("jsonl-")) {
        // Less the last two columns: duplicates % and quality %.
        for (int column = 0; column < 2; ++column) {
          line.erase(line.find_last_not_of(' ') + 1);
          line.erase(line.find_last_of(' ') + 1);
        }
      }
      out += line + "\n";
    }
    return out;
  };
  EXPECT_THAT(plain.out, HasSubstr("dataset_id  "));
  EXPECT_EQ(maskKeyed(events.out), maskKeyed(plain.out));
}

// Standard error is a full pipe while the scan runs, and drained once it is
// over: the failed event write is kept, no later event is tried, and the
// command refuses right after the scan, before the consent text.
TEST_F(LocalCommands, ProgressWriteFailureRefusesAfterScan) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  const std::string src = root_ + "/src", out = root_ + "/pkg";
  writePeople(src, 2000);  // events for many pages of stderr
  auto writable = RunProgram({"pack", src, "--out", root_ + "/ok", "--yes-i-agree", "--progress"}, env_);
  ASSERT_EQ(writable.code, 0) << "the folder packs while stderr can be written";
  ASSERT_GT(writable.err.size(), 4u * 4096);
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(pipeFds[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);
  const std::string page(4096, '#');
  while (write(pipeFds[1], page.data(), page.size()) > 0) {
  }
  while (write(pipeFds[1], "#", 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);

  std::atomic<bool> finished{false};
  std::string said;
  std::thread drain([&] {
    // catalog.json is the scan's last file; a pack that went on would now
    // have a writable stderr for its consent text.
    while (!finished && !fs::exists(out + "/catalog.json")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char buf[65536];
    for (;;) {
      ssize_t n = read(pipeFds[0], buf, sizeof buf);
      if (n > 0) {
        said.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        break;
      }
    }
  });
  auto ran = RunProgram({"pack", src, "--out", out, "--yes-i-agree", "--progress"}, env_, "", pipeFds[1]);
  close(pipeFds[1]);
  finished = true;
  drain.join();
  close(pipeFds[0]);

  EXPECT_EQ(ran.code, 1);
  EXPECT_FALSE(fs::exists(out));
  size_t end = said.find_first_not_of('#');
  std::string after = end == std::string::npos ? "" : said.substr(end);
  // The refusal line itself may still have met the full pipe.
  EXPECT_TRUE(after.empty() || after == kPackRefused) << after;
}

TEST_F(LocalCommands, VerifyRefusals) {
  auto nokeys = RunProgram({"verify", root_}, env_);
  EXPECT_EQ(nokeys.code, 1);
  EXPECT_EQ(nokeys.err, "no keys in home: run vemra-data keys init\n");
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  EXPECT_EQ(RunProgram({"verify", root_}, env_).err, "verify: unrecognized layout\n");
  EXPECT_EQ(RunProgram({"verify", root_, "--json", "extra"}, env_).code, 2);
  EXPECT_EQ(RunProgram({"verify", "--json", root_}, env_).err, kVerifyUsage);
  EXPECT_EQ(RunProgram({"verify"}, env_).code, 2);
  fs::create_directory(root_ + "/d");
  std::ofstream(root_ + "/d/wrapped-key.json") << "{}";
  const std::string key = std::string(64, 'a');
  const std::string good = "{\"deal_id\":\"d1\",\"seller_sign_key\":\"" + key + "\"";
  struct Case {
    std::string delivery;
    bool refused;
    const char* why;
  } cases[] = {
      {"{\"deal_id\":\"d1\",\"seller_sign_key\":\"" + std::string(64, 'A') + "\"}", true, "upper-case key"},
      {"{\"deal_id\":\"\",\"seller_sign_key\":\"" + key + "\"}", true, "empty deal id"},
      {"{\"deal_id\":\"d1\",\"seller_sign_key\":\"" + key.substr(1) + "\"}", true, "63 digits"},
      {good + ",\"pad\":\"" + std::string(262145, ' ') + "\"}", true, "object not ended within the limit"},
      {"", true, "empty file"},
      {good + ",\"extra\":1}", false, "undeclared key ignored"},
      {good + "} trailing {", false, "text after the object not looked at"},
      {good + ",\"pad\":\"" + std::string(262000, ' ') + "\"}" + std::string(1000, 'x'), false,
       "object within the limit, more after it"},
  };
  for (const auto& c : cases) {
    std::ofstream(root_ + "/d/delivery.json", std::ios::trunc) << c.delivery;
    auto ran = RunProgram({"verify", root_ + "/d"}, env_);
    EXPECT_EQ(ran.code, 1) << c.why;
    if (c.refused) {
      EXPECT_EQ(ran.err, "verify: delivery metadata refused\n") << c.why;
      EXPECT_EQ(ran.out, "") << c.why;
    } else {
      // Handed to the verifier, whose checks fail on this empty wrapped key.
      EXPECT_EQ(ran.err, "") << c.why;
      EXPECT_THAT(ran.out, HasSubstr(": fail\n")) << c.why;
    }
  }
}

// A consent killed at any of its renames leaves the package without its
// catalog statement: upload, release and verify name it an unfinished
// consent, and a consent again makes it whole. Each run of consent is
// killed by strace at its n-th rename, which only its publications make.
TEST_F(LocalCommands, KilledConsentIsNamedUnfinished) {
  if (::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string out = root_ + "/pkg";
  ASSERT_EQ(RunProgram({"pack", sample_, "--out", out, "--yes-i-agree"}, env_).code, 0);
  const std::string unfinished = std::string(format::kErrUnfinishedConsent.text) + "\n";
  for (int rename = 1; rename <= 3; ++rename) {
    SCOPED_TRACE(rename);
    testing::Child strace{.program = "/usr/bin/strace"};
    auto killed = testing::RunChild(
        strace,
        {"-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
         "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(rename), VEMRA_DATA_BINARY,
         "consent", out, "--yes-i-agree"},
        env_);
    ASSERT_NE(killed.code, 0) << killed.err;
    ASSERT_FALSE(fs::exists(out + "/catalog.dsse.json"));

    auto upload = RunProgram({"upload", out, "--title", "T"}, env_);
    EXPECT_EQ(upload.code, 1);
    EXPECT_EQ(upload.err, "network command refused: " + unfinished);
    auto release = RunProgram({"release", "deal-1", out}, env_);
    EXPECT_EQ(release.code, 1);
    EXPECT_EQ(release.err, "network command refused: " + unfinished);
    auto verify = RunProgram({"verify", out}, env_);
    EXPECT_EQ(verify.code, 1);
    EXPECT_EQ(verify.err, "verify: " + unfinished);
    auto package = RunProgram({"verify", "package", out, "--keys", root_ + "/home/keys.json"}, env_);
    EXPECT_EQ(package.code, 1);
    EXPECT_THAT(package.err, HasSubstr("verify: " + unfinished));

    ASSERT_EQ(RunProgram({"consent", out, "--yes-i-agree"}, env_).code, 0);
    EXPECT_EQ(RunProgram({"verify", out}, env_).code, 0);
  }
}

// release reads the statements a consent replaces, so it waits while a
// consent (here the test) holds the package folder.
TEST_F(LocalCommands, ReleaseWaitsForTheFolderAConsentHolds) {
  const std::string out = root_ + "/pkg";
  ASSERT_EQ(RunProgram({"pack", sample_, "--out", out, "--yes-i-agree"}, env_).code, 0);
  const int held = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> finished{false}, waited{false};
  std::thread watch([&] {
    while (!finished.load()) {
      for (pid_t pid : testing::OurChildren("release")) {
        if (testing::SleepingIn(pid, {73})) {  // flock(2)
          waited = true;
          ::close(held);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto ran = RunProgram({"release", "deal-1", out}, env_);
  finished = true;
  watch.join();
  if (!waited) ::close(held);
  EXPECT_TRUE(waited) << "release did not wait for the folder";
  EXPECT_EQ(ran.code, 1) << ran.err;  // no credentials here: refused once the folder is free
}

TEST_F(LocalCommands, ConsentRefusals) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  auto help = RunProgram({"consent", "--help"}, env_);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, kConsentUsage);
  EXPECT_EQ(RunProgram({"consent"}, env_).code, 2);
  auto notSealed = RunProgram({"consent", root_, "--yes-i-agree"}, env_);
  EXPECT_EQ(notSealed.code, 1);
  EXPECT_EQ(notSealed.err, kConsentRefused) << "refused before any prompt";
}

}  // namespace
}  // namespace vemra::cli
