/*
 * Runs whole sample builds against a small synthetic corpus that the fixture generates before each
 * test, and judges them by what is left on disk. Tests take a set of options that passes, change
 * one aspect, call buildPrepared and compare the status, the report, file names, modes and
 * contents. Three outcomes are told apart: success leaves a lab folder, an archive and a seller
 * folder; a refusal at a gate leaves the seller folder and a filled report; an earlier refusal
 * returns an empty report and leaves no output of its own. createOutput is also called directly,
 * to pin how the output name is claimed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files/files.h"
#include "platform/tidewell/sampletest/fixture_test.h"
#include "platform/tidewell/sampletest/internal.h"
#include "platform/tidewell/synth/synth.h"

namespace vemra::sampletest::detail {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using NameSet = std::set<std::string>;

// A plan under which the contacts file of a small corpus passes every gate:
// the identifying columns dropped, the rest declared, no card examples.
RiskPlan passingPlan() {
  RiskPlan p;
  p.OmitExamples = true;
  // The subject key names a column that is also in Drop below: id ties rows to a subject for the
  // risk measurement, yet is not released.
  p.SubjectKeys = {{"crm/contacts_2024.csv", "id"}};
  p.QI = {"signup_date"};
  p.Public = {"plan", "seat_band", "industry"};
  p.Drop = {"id", "first_name", "last_name", "email", "phone", "city", "notes"};
  return p;
}

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be read
// gives 0, which matches none of the modes expected here, so a missing file fails the check. The
// 07777 mask keeps the setuid, setgid and sticky bits, so a stray one shows up as a mismatch with
// 0755.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Pipeline : public testing::FolderFixture {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs against a half-made
  // corpus. The base SetUp goes first, before Path is used.
  void SetUp() override {
    FolderFixture::SetUp();
    ASSERT_TRUE(synth::Generate(Path("corpus"), 1, "small").has_value());
  }
  // The output name is the only thing that varies between calls, so two builds in one test differ
  // in nothing else and their results can be compared byte for byte.
  Options Base(const std::string& out = "out") const {
    Options o;
    o.Corpus = Path("corpus");
    o.Out = Path(out);
    o.Files = {"crm/contacts_2024.csv"};
    o.Records = 200;
    o.Tasks = 50;
    o.Seed = 1;
    o.Title = "Sample dataset";
    // Exactly 32 bytes and not zero: the shortest secret that is accepted, as the refusal cases
    // for 31 bytes and for all zeros show.
    o.Secret.data = std::string(32, '\x07');
    o.Risk = passingPlan();
    return o;
  }
  // An empty text leaves the wording unchecked and pins only the error code. The ASSERT guards the
  // calls to error() below it, but it returns from this helper alone, so the calling test carries
  // on after a failure.
  static void ExpectRefused(const BuildResult& b, const ErrorCode& code, const std::string& text, const char* why) {
    ASSERT_FALSE(b.status) << why;
    EXPECT_TRUE(b.status.error().Is(code)) << why << ": " << b.status.error().text();
    if (!text.empty()) {
      EXPECT_EQ(b.status.error().text(), text) << why;
    }
    EXPECT_EQ(json::Write(b.report), json::Write(Report{})) << why << ": only a gate hands back its report";
  }
};

TEST_F(Pipeline, PublishesTheLabBesideTheSellerFolder) {
  BuildResult b = buildPrepared(Context::Background(), Base());
  ASSERT_TRUE(b.status) << b.status.error().text();
  // The sets are compared whole, so an unexpected extra file fails the test just as a missing one
  // does.
  EXPECT_EQ(Names("out"), (NameSet{"lab", "sample-test-lab.tar.gz", "seller"})) << "the staging folder is gone";
  EXPECT_EQ(Names("out/seller"),
            (NameSet{"answers.jsonl", "holdout.jsonl", "protected_records.jsonl", "quality_report.json"}))
      << "a secret that was supplied is written nowhere";
  EXPECT_EQ(Names("out/lab"), (NameSet{"DATA_CARD.md", "LICENSE.md", "README.md", "RUBRIC.md", "data_card.json",
                                       "grader.py", "manifest.json", "tasks.jsonl"}));
  EXPECT_EQ(modeOf(Path("out")), 0755u);
  // The seller side is readable by its owner only, folder and files alike, while the lab side is
  // open to other users.
  EXPECT_EQ(modeOf(Path("out/seller")), 0700u);
  EXPECT_EQ(modeOf(Path("out/lab")), 0755u);
  EXPECT_EQ(modeOf(Path("out/seller/answers.jsonl")), 0600u);
  EXPECT_EQ(modeOf(Path("out/lab/tasks.jsonl")), 0644u);

  const Report& r = b.report;
  EXPECT_EQ(r.lab_bundle, Path("out/sample-test-lab.tar.gz"));
  // The digest is computed again from the archive on disk, so the report cannot name a hash of
  // anything but the finished file.
  EXPECT_EQ(r.lab_bundle_sha256, Sha256Hex(Content("out/sample-test-lab.tar.gz")));
  EXPECT_EQ(r.subset_records, 200);
  EXPECT_GT(r.tasks, 0);
  EXPECT_TRUE(r.leak_check.passed);
  EXPECT_EQ(r.source_names, (std::map<std::string, std::string>{{"source_01", "crm/contacts_2024.csv"}}));
  EXPECT_TRUE(r.provenance.verified);
  EXPECT_EQ(r.secret_file, "");
  EXPECT_GT(r.sample_risk.MinK, 0);
  // The file must equal the returned report in full, so a field that is set after the file has
  // been written would break this.
  EXPECT_EQ(Content("out/seller/quality_report.json"),
            json::Write(r, json::Style{.indent = true, .trailing_newline = true}));

  // The seller keeps the dropped columns; nothing released shows them.
  EXPECT_THAT(Content("out/seller/protected_records.jsonl"), HasSubstr("\"email\":"));
  EXPECT_THAT(Content("out/seller/holdout.jsonl"), ::testing::Not(HasSubstr("\"email\":")));
  EXPECT_THAT(Content("out/lab/tasks.jsonl"), ::testing::Not(HasSubstr("\"email\":")));
  EXPECT_THAT(Content("out/lab/tasks.jsonl"), ::testing::Not(HasSubstr("crm/")))
      << "the lab sees the alias, never the path";

  // The same options give the same bundle, byte for byte.
  BuildResult again = buildPrepared(Context::Background(), Base("again"));
  ASSERT_TRUE(again.status);
  // The hash and the answers are compared, not the whole report, because the report holds output
  // paths and those differ between out and again.
  EXPECT_EQ(again.report.lab_bundle_sha256, r.lab_bundle_sha256);
  EXPECT_EQ(Content("again/seller/answers.jsonl"), Content("out/seller/answers.jsonl"));
}

TEST_F(Pipeline, GeneratedSecretIsKeptForTheSeller) {
  Options o = Base();
  o.Secret.data.clear();
  BuildResult b = buildPrepared(Context::Background(), o);
  ASSERT_TRUE(b.status) << b.status.error().text();
  EXPECT_EQ(b.report.secret_file, Path("out/seller/pseudonym.key"));
  const std::string key = Content("out/seller/pseudonym.key");
  // 64 hex digits for a 32-byte secret, plus the newline checked next.
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(modeOf(Path("out/seller/pseudonym.key")), 0600u);

  // Passed back as the secret, it gives the same pseudonyms.
  Options back = Base("back");
  // Cuts the newline off before decoding, which leaves the 64 digits that give the 32 bytes back.
  back.Secret.data = *HexDecode(key.substr(0, 64));
  ASSERT_TRUE(buildPrepared(Context::Background(), back).status);
  EXPECT_EQ(Content("back/seller/protected_records.jsonl"), Content("out/seller/protected_records.jsonl"));
}

TEST_F(Pipeline, OutputThatExistsInAnyFormIsRefusedUntouched) {
  MakeDir("folder");
  MakeFile("file", "mine");
  // A link to nothing looks absent to a check that follows links. The last line of this test
  // confirms that the build did not create the target through it.
  ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
  const std::string exists = "sampletest: invalid options: output already exists";
  for (const char* name : {"folder", "file", "dangling"}) {
    ExpectRefused(buildPrepared(Context::Background(), Base(name)), kErrInvalidOptions, exists, name);
  }
  EXPECT_EQ(Names("folder"), NameSet{});
  EXPECT_EQ(Content("file"), "mine");
  EXPECT_FALSE(fs::exists(Path("nowhere")));
}

TEST_F(Pipeline, OutputNameCreatedExclusivelyBelowTrustedParents) {
  // Made with its missing parents.
  auto made = createOutput(Path("a/b/out"));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(modeOf(Path("a/b/out")), 0755u);

  // A folder planted under the name after the first look is never reused.
  MakeDir("planted");
  MakeFile("planted/x", "theirs");
  auto planted = createOutput(Path("planted"));
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().text(), "sampletest: invalid options: output already exists");
  EXPECT_EQ(Names("planted"), NameSet{"x"});

  // A parent that is a link only the user and root can change is followed;
  // one standing in a folder others may write is not, and nothing appears
  // at its target.
  MakeDir("target");
  // The relative target resolves beside the link, so via leads to the target folder made just
  // above.
  ASSERT_EQ(::symlink("target", Path("via").c_str()), 0);
  ASSERT_TRUE(createOutput(Path("via/out")).has_value());
  EXPECT_EQ(Names("target"), NameSet{"out"});
  MakeDir("open");
  // An explicit chmod, since the umask can take write bits away when a folder is created but does
  // not affect chmod.
  ASSERT_EQ(::chmod(Path("open").c_str(), 0777), 0);
  MakeDir("target2");
  ASSERT_EQ(::symlink(Path("target2").c_str(), Path("open/via").c_str()), 0);
  auto linked = createOutput(Path("open/via/out"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().Is(files::kErrUntrustedParent)) << linked.error().text();
  EXPECT_EQ(Names("target2"), NameSet{});

  ExpectRefused(buildPrepared(Context::Background(), Base("open/via/out")), files::kErrUntrustedParent, "",
                "the whole build refuses it alike");
  EXPECT_EQ(Names("target2"), NameSet{});
}

TEST_F(Pipeline, RefusalsBeforeTheOutputFolder) {
  Write("plain/dump/a.csv", "");  // records only where the corpus has them
  Write("plain/dump/notes.txt", "text\n");
  // With the truth record and a dump folder in place, this case gets as far as the search for
  // records instead of being turned down over where the data came from.
  fs::copy(Path("corpus/truth.json"), Path("plain/truth.json"));
  // Copying a directory copies its contents, so the records land straight under nodump without the
  // dump level above them.
  fs::copy(Path("corpus/dump"), Path("nodump"), fs::copy_options::recursive);
  // Folders whose layout is no corpus's, holding a file that fails to read
  // (a row short of a field): refused before any record is read.
  const std::string unreadable = "id,plan\n1\n";
  Write("seller/crm/a.csv", unreadable);
  Write("notruth/dump/a.csv", unreadable);
  Write("large/dump/a.csv", unreadable);
  Write("large/truth.json", R"({"seed":1,"scale":"large","files":[]})");

  struct Case {
    std::function<void(Options&)> change;
    const ErrorCode* code;
    std::string text;
    const char* why;
  } cases[] = {
      {[](Options& o) { o.Records = 0; }, &kErrInvalidOptions, "sampletest: invalid options", "records 0: bare"},
      {[](Options& o) { o.Tasks = 10001; }, &kErrInvalidOptions, "sampletest: invalid options", "tasks above 10000"},
      {[](Options& o) { o.Secret.data = std::string(31, 'x'); }, &kErrInvalidOptions,
       "sampletest: invalid options: secret must be at least 32 bytes and not all zero", "a 31-byte secret"},
      {[](Options& o) { o.Secret.data = std::string(32, '\0'); }, &kErrInvalidOptions,
       "sampletest: invalid options: secret must be at least 32 bytes and not all zero", "an all-zero secret"},
      {[&](Options& o) { o.Corpus = Path("plain"); }, &kErrInvalidOptions,
       "sampletest: invalid options: no supported records", "only files without records"},
      {[&](Options& o) { o.Corpus = Path("nodump"); }, &kErrRealSellerData, "",
       "records without the corpus around them: not verified synthetic"},
      {[&](Options& o) {
         o.Corpus = Path("seller");
         // Base names the contacts file, which this folder lacks. Clearing the list keeps the
         // refusal from resting on that missing file; the next two cases do the same.
         o.Files.clear();
       },
       &kErrRealSellerData, "", "a seller's folder, no dump folder"},
      {[&](Options& o) {
         o.Corpus = Path("notruth");
         o.Files.clear();
       },
       &kErrRealSellerData, "", "a dump folder without a truth record"},
      {[&](Options& o) {
         o.Corpus = Path("large");
         o.Files.clear();
       },
       &kErrRealSellerData, "", "a truth record of an unknown scale"},
      {[](Options& o) { o.Title = "Ask ops@example.com"; }, &kErrInvalidOptions,
       "sampletest: invalid options: title or notes carry sensitive values", "a title with an e-mail address"},
      {[](Options& o) { o.Title = "Caf\xc3\xa9"; }, &kErrInvalidOptions,
       "sampletest: invalid options: title or notes carry sensitive values", "an accented title the engine blocks"},
      {[](Options& o) { o.Notes = "call +1 202 555 0143"; }, &kErrInvalidOptions,
       "sampletest: invalid options: title or notes carry sensitive values", "notes with a phone number"},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so one change does not carry over into the next. The cases can
    // share the name out because none of them may create it.
    Options o = Base();
    c.change(o);
    ExpectRefused(buildPrepared(Context::Background(), o), *c.code, c.text, c.why);
    EXPECT_FALSE(fs::exists(Path("out"))) << c.why << ": nothing is written";
  }
  Context cancelled = Context::Background().WithCancel();
  // Cancelled before the build starts, so the outcome does not depend on timing.
  cancelled.Cancel();
  ExpectRefused(buildPrepared(cancelled, Base()), kErrCanceled, "", "a cancelled build");
  EXPECT_FALSE(fs::exists(Path("out")));

  // The default title passes, and an empty one becomes it.
  Options o = Base();
  o.Title.clear();
  BuildResult b = buildPrepared(Context::Background(), o);
  ASSERT_TRUE(b.status) << b.status.error().text();
  EXPECT_EQ(b.report.title, "Sample dataset");
}

TEST_F(Pipeline, GateFailuresKeepTheSellerFolderAndTheReport) {
  struct Case {
    std::function<void(Options&)> change;
    const ErrorCode* code;
    const char* why;
  } cases[] = {
      {[](Options& o) { o.Risk->OmitExamples = false; }, &deid::kErrDisclosureRefused,
       "card examples single out the few subjects that only a card example shows"},
      {[](Options& o) {
         o.Risk.reset();
         o.Files = {"billing/invoices.tsv"};
       },
       &deid::kErrDisclosureRefused, "no risk plan"},
      {[](Options& o) { o.Risk->Public.clear(); }, &deid::kErrDisclosureRefused, "released columns left undeclared"},
  };
  for (const Case& c : cases) {
    // A gate failure leaves the seller folder behind, and the next build would then be refused
    // because its output already exists, hiding the gate under test.
    fs::remove_all(Path("out"));
    Options o = Base();
    c.change(o);
    BuildResult b = buildPrepared(Context::Background(), o);
    ASSERT_FALSE(b.status) << c.why;
    EXPECT_TRUE(b.status.error().Is(*c.code)) << c.why << ": " << b.status.error().text();
    // This is what separates a gate from the earlier refusals, where ExpectRefused demands an
    // empty report.
    EXPECT_GT(b.report.tasks, 0) << c.why << ": the report is filled up to the gate";
    EXPECT_EQ(b.report.lab_bundle, "") << c.why;
    EXPECT_EQ(Names("out"), NameSet{"seller"}) << c.why << ": no lab, no archive, no staging folder";
    EXPECT_EQ(Names("out/seller"),
              (NameSet{"answers.jsonl", "holdout.jsonl", "protected_records.jsonl", "quality_report.json"}))
        << c.why;
    // The seller's copy on disk matches the returned report even though the build failed, so the
    // reason for the refusal can be studied afterwards.
    EXPECT_EQ(Content("out/seller/quality_report.json"),
              json::Write(b.report, json::Style{.indent = true, .trailing_newline = true}))
        << c.why;
  }
}

TEST_F(Pipeline, RealDataRouteStartsWithTheSwitch) {
  Options o = Base();
  // A default RealData is present but holds no receipt. The corpus and the other options would
  // pass, so the refusal comes from choosing this route alone.
  o.RealData = RealData{};
  ExpectRefused(buildPrepared(Context::Background(), o), kErrRealDataSwitch, "", "no switch receipt");
  EXPECT_FALSE(fs::exists(Path("out")));
}

}  // namespace
}  // namespace vemra::sampletest::detail
