#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/cmd/vemra-data/market_fixture_test.h"
#include "platform/cmd/vemra-data/upload.h"
#include "platform/tidewell/client/client.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/pack/pack.h"
#include "platform/tidewell/policy/policy.h"
#include "platform/tidewell/standin/test_http.h"

namespace vemra::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// What the stand-in took as an upload record.
struct SeenUpload {
  json::Raw attestation_dsse;
  std::string attestation_text;
  json::Raw catalog;
  std::vector<json::Raw> samples;
};
VEMRA_JSON_FIELDS(SeenUpload, VEMRA_F(attestation_dsse), VEMRA_F(attestation_text), VEMRA_F(catalog),
                  VEMRA_F(samples))

// Runs `run` on a thread of its own in a mount namespace of its own, where
// `folder` is a read-only bind mount of itself: what the thread starts
// cannot write there, even as root, and the rest of the test can. False
// (and `run` not run) when this machine allows no such namespace.
bool OnReadOnlyMount(const std::string& folder, const std::function<void()>& run) {
  return testing::InMountNamespace(
      [&] {
        return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
      },
      run);
}

class UploadTest : public MarketFixture {
 protected:
  // A package of the sample folder made by the seller's `pack`.
  std::string Pack(const std::string& name) {
    const std::string out = dir_ + "/" + name;
    auto ran = RunProgram({"pack", std::string(VEMRA_SOURCE_DIR) + "/testdata/sample", "--out", out, "--yes-i-agree"},
                          {{"VEMRA_DATA_HOME", seller_.home}});
    EXPECT_EQ(ran.code, 0) << ran.err;
    return out;
  }
  static format::CatalogPredicate Predicate(const std::string& pkg) { return *pack::SignedCatalog(pkg); }

  // Requests to `target` the stand-in has seen since `from`.
  std::vector<standin::Seen> SeenSince(size_t from, const std::string& method, const std::string& target) const {
    auto all = standin::Requests(market_);
    std::vector<standin::Seen> out;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].method == method && all[i].target == target) out.push_back(all[i]);
    }
    return out;
  }

  // The seller's upload of `pkg` from a read-only mount of its data
  // directory; nullopt when no such mount can be made here.
  std::optional<Ran> UploadFromReadOnly(const std::string& pkg) {
    Ran ran;
    if (!OnReadOnlyMount(seller_.home, [&] { ran = Run(seller_, {"upload", pkg, "--title", "T"}); })) {
      return std::nullopt;
    }
    return ran;
  }

  // The package is as `pack` left it: openable for another upload.
  static void ExpectUsable(const std::string& pkg, const char* why) {
    EXPECT_TRUE(fs::exists(pkg + "/work")) << why;
    EXPECT_FALSE(fs::exists(pkg + "/review-metadata.json")) << why;
    EXPECT_TRUE(pack::Open(Context::Background(), pkg).has_value()) << why;
  }
};

TEST_F(UploadTest, UsageErrorsPrintTheUsageLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"upload"},
      {"upload", "pkg"},
      {"upload", "pkg", "--title", "   "},
      {"upload", "pkg", "--title", "\t\n"},
      {"upload", "pkg", "--title", "T", "extra"},
  };
  size_t before = Seen();
  for (const auto& args : cases) {
    auto ran = Run(seller_, args);
    EXPECT_EQ(ran.code, 2) << args.size();
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err,
              "Usage: vemra-data upload DIR --title T [--description D] [--category C] [--attest-rights] "
              "[--keep-work] [--json]\n");
  }
  auto bad = Run(seller_, {"upload", "pkg", "--title", "T", "--bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, HasSubstr("flag provided but not defined: -bogus"));
  EXPECT_THAT(bad.err, HasSubstr("retain local plaintext challenge state"));
  EXPECT_EQ(Seen(), before);
}

TEST_F(UploadTest, UploadsAnswersTheChallengeAndListsTheData) {
  const std::string pkg = Pack("pkg");
  const auto predicate = Predicate(pkg);
  size_t before = Seen();
  auto ran = Run(seller_, {"upload", pkg, "--title", "  Clinic visits ", "--description", "2019-2023"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err, kReviewMetadataSaved);
  EXPECT_EQ(ran.out, R"({"listing_id":"l0000000000000000000000001","state":"listed","upload_id":")" +
                         predicate.upload_id + "\"}\n");

  // The three requests, and nothing of the review text among them.
  auto posted = SeenSince(before, "POST", "/qx/v1/uploads");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(SeenSince(before, "POST", "/qx/v1/uploads/" + predicate.upload_id + "/challenge").size(), 1u);
  EXPECT_EQ(SeenSince(before, "PUT", "/qx/v1/uploads/" + predicate.upload_id + "/ciphertext").size(), 1u);
  for (const auto& s : standin::Requests(market_)) {
    EXPECT_THAT(s.body, Not(HasSubstr("Clinic visits")));
    EXPECT_THAT(s.body, Not(HasSubstr("2019-2023")));
  }
  auto record = json::ReadLenient<SeenUpload>(posted[0].body);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->catalog.text, Slurp(pkg + "/catalog.json"));  // canonical, embedded as it is
  const std::string lines = Slurp(pkg + "/samples.jsonl");
  EXPECT_EQ(record->samples.size(), static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')));
  EXPECT_FALSE(record->samples.empty());
  EXPECT_TRUE(record->attestation_dsse.text.empty());
  EXPECT_THAT(posted[0].body, Not(HasSubstr("attestation")));

  // The marketplace holds exactly the sealed file; the folder changed only now.
  EXPECT_EQ(Slurp(dir_ + "/market/ciphertext-" + predicate.upload_id + ".sealed"), Slurp(pkg + "/data.sealed"));
  EXPECT_EQ(Slurp(pkg + "/review-metadata.json"),
            R"({"category":"other","description":"2019-2023","title":"  Clinic visits "})");
  struct stat st;
  ASSERT_EQ(::stat((pkg + "/review-metadata.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(pkg + "/work"));
  EXPECT_TRUE(pack::VerifyLocal(pkg).has_value()) << "the signed package still serves release";

  // Without the work folder the package cannot be opened for another upload.
  before = Seen();
  auto again = Run(seller_, {"upload", pkg, "--title", "T"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "network command refused: " + std::string(kErrNoWorkFolder.text) + "\n");  // work/ is gone
  EXPECT_THAT(again.err, Not(HasSubstr(dir_)));
  EXPECT_EQ(Seen(), before);
}

TEST_F(UploadTest, KeepWorkAndJsonFlag) {
  const std::string pkg = Pack("pkg");
  auto ran = Run(seller_, {"upload", pkg, "--title", "T", "--keep-work", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(R"("state":"listed")"));
  EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1);
  EXPECT_TRUE(fs::exists(pkg + "/work"));
  // The listed upload is not taken twice.
  auto again = Run(seller_, {"upload", pkg, "--title", "T"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "network command refused: " + std::string(client::kErrUploadListed.text) + "\n");
  EXPECT_TRUE(fs::exists(pkg + "/work"));
}

// Uploads of one package started together, from its folder and from
// copies of it (one upload id): one lists it, and every other waits and is
// refused as the loser, after what the first left (its work folder gone,
// or the upload listed when it kept the work folder). None posts while
// another's challenge is open, so none meets the marketplace's bare
// refusal of a challenge replaced under it, nor a work folder that another
// removed while it read it. A copy uploaded afterwards is told what a
// second upload of the original is told. Rounds, since one interleaving
// shows little.
TEST_F(UploadTest, UploadsOfOnePackageAtOnce) {
  const std::string lost = "network command refused: " + std::string(kErrUploadLost.text) + "\n";
  for (int round = 0; round < 20; ++round) {
    const bool keep_work = round % 2 == 1;
    SCOPED_TRACE(round);
    const std::string pkg = Pack("pkg" + std::to_string(round));
    const std::vector<std::string> folders = {pkg, pkg, pkg, pkg + "-copy", pkg + "-copy2"};
    const std::string later = pkg + "-later";
    for (const std::string& copy : {folders[3], folders[4], later}) {
      ASSERT_EQ(std::system(("cp -a " + pkg + " " + copy).c_str()), 0);
    }
    auto args = [&](const std::string& folder) {
      std::vector<std::string> a = {"upload", folder, "--title", "T"};
      if (keep_work) a.push_back("--keep-work");
      return a;
    };
    // The package's turn, held here until every run waits for it, so that
    // all of them start together however slowly each is spawned.
    const std::string turn = seller_.home + "/.upload-" + Predicate(pkg).upload_id + ".lock";
    const int held = ::open(turn.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::vector<Ran> ran(folders.size());
    std::atomic<size_t> done = 0;
    std::vector<std::thread> runs;
    for (size_t i = 0; i < folders.size(); ++i) {
      runs.emplace_back([&, i] {
        ran[i] = Run(seller_, args(folders[i]));
        ++done;
      });
    }
    for (;;) {
      const std::vector<pid_t> children = OurChildren("upload");
      const bool waiting = children.size() == folders.size() &&
                           std::all_of(children.begin(), children.end(), [](pid_t p) { return SleepingIn(p, {73}); });
      if (waiting || done.load() > 0) break;  // flock(2); a run that ended early fails below
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(held);
    for (auto& t : runs) t.join();
    int listed = 0;
    for (const auto& r : ran) {
      if (r.code == 0) {
        ++listed;
        EXPECT_THAT(r.out, HasSubstr(R"("state":"listed")"));
        continue;
      }
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, lost);
    }
    EXPECT_EQ(listed, 1);
    // A copy's private state is the original's work folder: gone with
    // the original's upload (once the file system's "No such file or
    // directory"), else the upload is found listed.
    auto after = Run(seller_, args(later));
    EXPECT_EQ(after.code, 1);
    const ErrorCode& found = fs::exists(pkg + "/work") ? client::kErrUploadListed : kErrNoWorkFolder;
    EXPECT_EQ(after.err, "network command refused: " + std::string(found.text) + "\n");
  }
}

// Whatever stands under the package's lock name but a private file of its
// own is refused before anything is sent, and left as it was: uploads never
// go on without their turn. A FIFO there is not even opened. So on a
// read-only mount of the data directory too, where one can be made. Once
// it is gone the upload goes through.
TEST_F(UploadTest, LockNameInTheWayIsRefused) {
  const std::string pkg = Pack("pkg");
  const std::string turn = seller_.home + "/.upload-" + Predicate(pkg).upload_id + ".lock";
  const std::string other = dir_ + "/other";
  const std::string refused = "network command refused: " + std::string(kErrUploadLockInWay.text) + "\n";
  struct Planted {
    void (*plant)(const std::string& at, const std::string& other);
    const char* why;
  };
  const Planted planted[] = {
      {[](const std::string& at, const std::string&) { fs::create_directory(at); }, "a folder"},
      {[](const std::string& at, const std::string& o) { fs::create_symlink(o, at); }, "a link"},
      {[](const std::string& at, const std::string& o) { fs::create_hard_link(o, at); }, "a hard link"},
      {[](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a FIFO"},
      {[](const std::string& at, const std::string&) {
         std::ofstream(at) << "";
         ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       "another user's file"},
  };
  for (const Planted& p : planted) {
    std::ofstream(other) << "keep me";
    ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
    p.plant(turn, other);
    const int reader = fs::is_fifo(turn) ? ::open(turn.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    for (bool readOnly : {false, true}) {
      const std::string why = std::string(p.why) + (readOnly ? ", read-only" : "");
      const size_t before = Seen();
      auto ran = readOnly ? UploadFromReadOnly(pkg) : Run(seller_, {"upload", pkg, "--title", "T"});
      if (!ran) continue;  // no read-only mount here: FromAReadOnlyDataDirectory says so
      EXPECT_EQ(ran->code, 1) << why;
      EXPECT_EQ(ran->err, refused) << why;
      EXPECT_EQ(Seen(), before) << why << ": nothing sent";
      EXPECT_EQ(Slurp(other), "keep me") << why;
      ExpectUsable(pkg, why.c_str());
    }
    if (reader >= 0) {
      struct pollfd f {reader, POLLIN, 0};
      EXPECT_EQ(::poll(&f, 1, 0), 0) << p.why << ": no writer ever opened it";
      ::close(reader);
    }
    fs::remove(turn);
    fs::remove(other);
  }
  auto ran = Run(seller_, {"upload", pkg, "--title", "T"});
  EXPECT_EQ(ran.code, 0) << ran.err;
}

// The keys' data directory mounted read-only: an upload writes nothing
// there, so with no lock file there it goes through without its turn and
// makes none. A lock file left there from before is still taken turns on,
// held read-only. (What else stands under the lock name is refused there
// too: LockNameInTheWayIsRefused.)
TEST_F(UploadTest, FromAReadOnlyDataDirectory) {
  if (!OnReadOnlyMount(seller_.home, [] {})) {
    GTEST_SKIP() << "no private mount namespace here: a read-only data directory cannot be made";
  }
  auto lockOf = [&](const std::string& pkg) {
    return seller_.home + "/.upload-" + Predicate(pkg).upload_id + ".lock";
  };
  const std::string pkg = Pack("pkg");
  const auto home = Tree(seller_.home);
  Ran ran = *UploadFromReadOnly(pkg);
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err, kReviewMetadataSaved);
  EXPECT_THAT(ran.out, HasSubstr(R"("state":"listed")"));
  EXPECT_FALSE(fs::exists(lockOf(pkg)));
  EXPECT_EQ(Tree(seller_.home), home);

  const std::string kept = Pack("kept");
  // The lock file of an earlier upload, held here: the upload waits for
  // its turn on it, then goes through.
  const int held = ::open(lockOf(kept).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> done = false;
  std::thread run([&] {
    ran = *UploadFromReadOnly(kept);
    done = true;
  });
  bool waited = false;
  while (!waited && !done.load()) {
    const std::vector<pid_t> children = OurChildren("upload");
    waited = children.size() == 1 && SleepingIn(children[0], {73});  // flock(2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(held);
  run.join();
  EXPECT_TRUE(waited) << "the upload took no turn";
  EXPECT_EQ(ran.code, 0) << ran.err;
}

TEST_F(UploadTest, RightsAttestation) {
  ASSERT_TRUE(policy::Register().has_value());
  const std::string pkg = Pack("pkg");
  const auto predicate = Predicate(pkg);

  // Refused before anything is sent: a category this command cannot
  // declare, and a key file that is not the package's seller.
  size_t before = Seen();
  for (const char* category : {"children", "health", "Other"}) {
    auto ran = Run(seller_, {"upload", pkg, "--title", "T", "--attest-rights", "--category", category});
    EXPECT_EQ(ran.code, 1) << category;
    EXPECT_EQ(ran.err, "network command refused: policy: invalid rights attestation\n") << category;
  }
  auto foreign = Run(buyer_, {"upload", pkg, "--title", "T", "--attest-rights"});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.err, "network command refused: attestation seller key mismatch\n");
  EXPECT_EQ(Seen(), before);
  ExpectUsable(pkg, "refused attestation");

  auto ran = Run(seller_, {"upload", pkg, "--title", "T", "--attest-rights"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto posted = SeenSince(before, "POST", "/qx/v1/uploads");
  ASSERT_EQ(posted.size(), 1u);
  auto record = json::ReadLenient<SeenUpload>(posted[0].body);
  ASSERT_TRUE(record.has_value());
  // The text on standard error, exactly as signed, before the closing notice.
  EXPECT_EQ(ran.err, record->attestation_text + std::string(kReviewMetadataSaved));
  EXPECT_THAT(record->attestation_text, HasSubstr("vemra-qx-policy-v1"));
  EXPECT_THAT(record->attestation_text, HasSubstr("other"));
  EXPECT_THAT(record->attestation_text, HasSubstr("false"));
  policy::Predicate attested;
  auto key = HexDecode(predicate.seller_sign_key);
  ASSERT_TRUE(format::VerifyStatement(record->attestation_dsse.text, *key, policy::kPredicateType, &attested)
                  .has_value());
  EXPECT_EQ(attested.upload_id, predicate.upload_id);
  EXPECT_EQ(attested.catalog_sha256, predicate.catalog_sha256);
  EXPECT_EQ(attested.category, "other");
  EXPECT_EQ(attested.exclusivity, "non_exclusive");
  EXPECT_TRUE(attested.sensitive.empty());
  EXPECT_EQ(attested.statements, policy::RequiredStatements());
  EXPECT_EQ(attested.text_sha256, Sha256Hex(record->attestation_text));
  EXPECT_GT(attested.attested_at, 1700000000);
}

// Each refusal prints its line, exits 1 and leaves the package as it was;
// an upload afterwards goes through.
TEST_F(UploadTest, RefusalsLeaveThePackageUsable) {
  const std::string pkg = Pack("pkg");
  const auto predicate = Predicate(pkg);
  const std::string up = "/qx/v1/uploads/" + predicate.upload_id;
  const std::string other = std::string(25, 'z') + "9";
  struct Case {
    std::vector<standin::Fault> faults;
    std::string want;
    std::vector<std::pair<std::string, std::string>> never;  // requests that must not come
    const char* why;
  };
  const std::vector<Case> cases = {
      {{{.method = "POST",
         .path = "/qx/v1/uploads",
         .status = 200,
         .body = R"({"upload_id":")" + other + R"(","challenge_nonce":")" + std::string(64, 'a') + R"(","state":"challenge"})"}},
       "market returned a different upload",
       {{"POST", up + "/challenge"}, {"PUT", up + "/ciphertext"}, {"POST", "/qx/v1/uploads/" + other + "/challenge"}},
       "another upload id"},
      {{{.method = "POST",
         .path = "/qx/v1/uploads",
         .status = 200,
         .body = R"({"upload_id":")" + predicate.upload_id + R"(","challenge_nonce":")" + std::string(62, 'a') +
                 R"(","state":"challenge"})"}},
       "pack: 32-byte nonce required",
       {{"POST", up + "/challenge"}, {"PUT", up + "/ciphertext"}},
       "31-byte nonce"},
      {{{.method = "POST",
         .path = "/qx/v1/uploads",
         .status = 200,
         .body = R"({"upload_id":")" + predicate.upload_id + R"(","challenge_nonce":"xy"})"}},
       std::string(kErrNonceHex.text),
       {{"POST", up + "/challenge"}},
       "nonce not hexadecimal"},
      {{{.method = "PUT", .path = up + "/ciphertext", .status = 201, .body = R"({"state":"listed"})"}},
       "client: HTTP 201",
       {},
       "sealed data answered 201"},
      {{{.method = "POST", .path = up + "/challenge", .status = 422, .body = "{}"}},
       "client: HTTP 422",
       {{"PUT", up + "/ciphertext"}},
       "challenge refused"},
  };
  for (const auto& c : cases) {
    standin::ClearFaults(market_);
    for (const auto& f : c.faults) standin::Inject(market_, f);
    size_t before = Seen();
    auto ran = Run(seller_, {"upload", pkg, "--title", "T"});
    EXPECT_EQ(ran.code, 1) << c.why;
    EXPECT_EQ(ran.err, "network command refused: " + c.want + "\n") << c.why;
    EXPECT_EQ(ran.out, "") << c.why;
    for (const auto& [method, target] : c.never) EXPECT_TRUE(SeenSince(before, method, target).empty()) << c.why;
    ExpectUsable(pkg, c.why);
  }
  standin::ClearFaults(market_);

  // An interrupt while the sealed data is on its way.
  standin::Inject(market_, {.method = "PUT", .path = up + "/ciphertext", .stall = true});
  size_t before = Seen();
  std::thread interrupt = InterruptWhen(
      [&] { return !SeenSince(before, "PUT", up + "/ciphertext").empty(); }, "upload");
  auto ran = Run(seller_, {"upload", pkg, "--title", "T"});
  interrupt.join();
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "network command refused: client: upload transport failed\n");
  ExpectUsable(pkg, "interrupted");
  standin::ClearFaults(market_);

  // After the failed transfers the upload is made again from the start.
  auto ok = Run(seller_, {"upload", pkg, "--title", "T"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr(R"("state":"listed")"));
}

// The states of the two answers combine; a listing id given by neither is
// left out, and no state at all is refused after the marketplace took
// everything.
TEST_F(UploadTest, AnswerStates) {
  const std::string pkg = Pack("pkg");
  const auto predicate = Predicate(pkg);
  const std::string up = "/qx/v1/uploads/" + predicate.upload_id;
  const std::string ticket = R"({"upload_id":")" + predicate.upload_id + R"(","challenge_nonce":")" +
                             std::string(64, '0') + R"(","state":""})";
  auto inject = [&](const std::string& stored) {
    standin::ClearFaults(market_);
    standin::Inject(market_, {.method = "POST", .path = "/qx/v1/uploads", .status = 200, .body = ticket});
    standin::Inject(market_, {.method = "POST", .path = up + "/challenge", .status = 200, .body = ""});
    standin::Inject(market_, {.method = "PUT", .path = up + "/ciphertext", .status = 200, .body = stored});
  };
  inject(R"({"state":"in_review"})");
  auto ran = Run(seller_, {"upload", pkg, "--title", "T", "--keep-work"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, R"({"state":"in_review","upload_id":")" + predicate.upload_id + "\"}\n");

  inject("{}");
  auto none = Run(seller_, {"upload", pkg, "--title", "T"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "network command refused: market omitted upload state\n");
  EXPECT_TRUE(fs::exists(pkg + "/review-metadata.json"));
  EXPECT_FALSE(fs::exists(pkg + "/work"));
}

// Sixteen other parties each keeping two small bodies open, as many as
// the stand-in admits of them, leave the seller room: its requests whose
// bodies follow their heads (the sealed data) are admitted while they
// hold. Each held head asks to continue, so that it is known to be
// admitted before the upload begins.
TEST_F(UploadTest, BodiesOtherPartiesKeepOpenLeaveRoom) {
  const std::string pkg = Pack("pkg");
  std::vector<int> held;
  Cleanup closeHeld([&] {
    for (int fd : held) ::close(fd);
  });
  for (int i = 1; i <= 16; ++i) {
    const std::string key = *standin::AddParty(market_, "holder-" + std::to_string(i));
    const std::string head = "POST /qx/v1/keys HTTP/1.1\r\nAuthorization: Bearer " + key +
                             "\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n";
    for (int j = 0; j < 2; ++j) {
      const int fd = standin::testing::Connect(market_.port);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      char buf[64];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_EQ(standin::testing::StatusOf(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)))), 100);
    }
  }
  auto ran = Run(seller_, {"upload", pkg, "--title", "T"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr(R"("state":"listed")"));
  for (int fd : held) {
    struct pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a held body was answered before the upload ended";
  }
}

}  // namespace
}  // namespace vemra::cli::testing
