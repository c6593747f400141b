/*
 * Runs Generate into folders under a test's temporary root and checks the returned Truth, the
 * bytes on disk and the errors against each other and against fixed expectations. Exact totals and
 * a few anchor strings pin the corpus for seed 1, so a change to what is planted shows up here as
 * changed numbers. Reproducibility, concurrency and refusal of a second run are checked by
 * comparing whole folder trees or by running again into a used folder. The remaining tests cover
 * cancelled runs, an unusable output path and the exclusive file writer.
 */
#include "base/files/files.h"
#include "platform/tidewell/synth/synth.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/tempdir_test.h"

namespace vemra::synth {
namespace {

namespace fs = std::filesystem;

class SynthTest : public files::testing::TempDirTest {
 protected:
  // A file that cannot be opened reads as an empty string, so a caller that expects content sees a
  // mismatch, not an error.
  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every file below `dir` by relative path, with its bytes (a link by its
  // target).
  static std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    // The iterator does not descend into linked folders. Folders get no entry of their own, and
    // permissions are not recorded, so trees written under different umasks can compare equal.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // fs::relative would resolve contacts-link.csv to its target and file it under the key of
      // crm/contacts_2024.csv, losing an entry.
      std::string rel = e.path().lexically_relative(dir).string();  // links unresolved
      // The link test has to come first: is_regular_file follows links, so a link to a CSV would
      // otherwise be stored as a copy of that file's bytes.
      if (e.is_symlink()) {
        out[rel] = "link:" + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        out[rel] = Bytes(e.path().string());
      }
    }
    return out;
  }
};

TEST_F(SynthTest, SmallTotalsAndFiles) {
  auto t = Generate(Path("c"), 1, "small");
  ASSERT_TRUE(t.has_value()) << t.error().text();
  std::map<std::string, int64_t> want = {
      {"credential", 750}, {"email", 1164}, {"ip_address", 250}, {"payment_card", 39}, {"phone", 750}};
  EXPECT_EQ(t->totals_by_kind, want);
  // The sum of the totals above: 750 + 1164 + 250 + 39 + 750 = 2953.
  EXPECT_EQ(t->findings.size(), 2953u);
  EXPECT_EQ(t->hard_negatives.size(), 1750u);
  ASSERT_EQ(t->files.size(), 12u);
  EXPECT_EQ(t->files[0], (File{"crm/contacts_2024.csv", "csv", "contacts", 250, 0, 0}));
  // The record count includes the duplicates: 250 records and 2 repeated rows give 252.
  EXPECT_EQ(t->files[7], (File{"exports/survey.csv", "csv", "survey", 252, 0, 2}));
  EXPECT_EQ(t->files[8], (File{"misc/photo.png", "binary", "binary", 0, 0, 0}));
  EXPECT_EQ(t->files[10], (File{"misc/notes_fr.txt", "quarantine", "quarantine", 1, 0, 0}));
  EXPECT_EQ(t->files[11], (File{"misc/contacts-link.csv", "symlink", "skip", 0, 0, 0}));

  EXPECT_EQ(Content("c/dump/misc/photo.png"), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(Content("c/dump/misc/archive.zip").size(), 33u);
  EXPECT_EQ(Content("c/dump/misc/notes_fr.txt").size(), 39u);
  EXPECT_EQ(fs::read_symlink(Path("c/dump/misc/contacts-link.csv")), "../crm/contacts_2024.csv");

  // truth.json is the record as written: two-space JSON and one line feed.
  std::string truth = Content("c/truth.json");
  EXPECT_EQ(truth, json::Write(*t, {.indent = true, .trailing_newline = true}));
  EXPECT_TRUE(truth.starts_with("{\n  \"seed\": 1,\n  \"scale\": \"small\",\n  \"files\": [\n"));
  // Record lines per file: the header and 250 rows (survey 252 rows, the
  // comment cell spans two lines).
  std::string contacts = Content("c/dump/crm/contacts_2024.csv");
  // Counting line feeds counts rows here because no contacts cell holds a line feed; the JSON
  // lines file below has no header and so gives 250, not 251.
  EXPECT_EQ(std::count(contacts.begin(), contacts.end(), '\n'), 251);
  std::string events = Content("c/dump/app/events.jsonl");
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 250);
}

TEST_F(SynthTest, SeedOneAnchors) {
  auto t = Generate(Path("c"), 1, "small");
  ASSERT_TRUE(t.has_value());
  // seedMix(1) = 0x6c576fac43fd007c; record 0 takes name pair 124 (aeu) and
  // plan "pro" (SHA-256 of "1|plan|0" begins with 137, 137 mod 5 = 2).
  EXPECT_EQ(t->findings[0], (Position{"crm/contacts_2024.csv", 0, "email", "email",
                                      "contact0-6c576fac43fd007c@fable-harbor.invalid"}));
  EXPECT_EQ(Sha256("1|plan|0")[0], 137);
  std::string contacts = Content("c/dump/crm/contacts_2024.csv");
  // Drops the header, then cuts at the next line feed, which is the end of record 0 as long as its
  // notes stay on one line.
  std::string row0 = contacts.substr(contacts.find('\n') + 1);
  row0 = row0.substr(0, row0.find('\n'));
  EXPECT_TRUE(row0.starts_with("0,Nova-aeu,Quill-aeu,contact0-6c576fac43fd007c@fable-harbor.invalid,+1-555-0100,"
                               "Fable Harbor,"))
      << row0;
  EXPECT_THAT(row0, ::testing::HasSubstr(",pro,\" Fictional export context"));  // leading blank: quoted
  // The notes repeat the address of the email column, and the quote right after it shows that the
  // cell ends there.
  EXPECT_THAT(row0, ::testing::HasSubstr(" Follow up contact0-6c576fac43fd007c@fable-harbor.invalid\","));
  EXPECT_EQ(contacts.substr(0, contacts.find('\n')),
            "id,first_name,last_name,email,phone,city,signup_date,plan,notes,seat_band,industry");
}

TEST_F(SynthTest, NegativeSeedEntersAsTwosComplement) {
  auto t = Generate(Path("c"), -1, "small");
  ASSERT_TRUE(t.has_value());
  // (2^64 - 1) * 6364136223846793005 + 1442695040888963407 mod 2^64.
  const uint64_t mix = static_cast<uint64_t>(-1) * 6364136223846793005ULL + 1442695040888963407ULL;
  // Multiplying by 2^64 - 1 negates, so the mix is the increment minus the multiplier,
  // bbb38751aad20222. Unsigned arithmetic makes the wrap well defined. The value fills all 16 hex
  // digits, so this seed does not show how a shorter one would be padded.
  EXPECT_EQ(t->findings[0].value, Format("contact0-%llx@fable-harbor.invalid", static_cast<unsigned long long>(mix)));
  std::string truth = Content("c/truth.json");
  EXPECT_TRUE(truth.starts_with("{\n  \"seed\": -1,"));
}

TEST_F(SynthTest, QuotingOfCells) {
  ASSERT_TRUE(Generate(Path("c"), 1, "small").has_value());
  std::string survey = Content("c/dump/exports/survey.csv");
  // record 0: optional empty (0 mod 5), answer with a comma and a comment
  // with a line feed, both quoted.
  EXPECT_TRUE(survey.starts_with("id,answer,comment,optional\n0,\"yes, sometimes\",\"First line\nSecond line  "
                                 "Fictional export context"));
  // Finds the line feed that ends record 0. The one inside its quoted comment is followed by
  // "Second", so it cannot match.
  size_t row1 = survey.find("\n1,");
  ASSERT_NE(row1, std::string::npos);
  EXPECT_TRUE(survey.substr(0, row1).ends_with(" evaluation.\",")) << "an empty optional cell stays empty";
  // The two duplicate rows of record 0 close the file.
  std::string first = survey.substr(survey.find('\n') + 1, row1 - survey.find('\n'));
  // The header is 26 characters long, so `first` starts at offset 27 and its length, row1 - 26,
  // takes it through the line feed at row1. With that line feed included, two copies joined
  // together are two complete rows.
  EXPECT_TRUE(survey.ends_with(first + first));
  std::string invoices = Content("c/dump/billing/invoices.tsv");
  EXPECT_THAT(invoices, ::testing::HasSubstr("\t2025-02-03\t\" Fictional"));
  // The closing quote before the line feed shows that the notes are the last column. The number
  // looks like a card but has a Luhn sum of 79, where an ending of 4242 would give 80; the address
  // has no dot in its host.
  EXPECT_THAT(invoices, ::testing::HasSubstr("order 4242 4242 4242 4241 billing@ledgerhost\"\n"));
}

TEST_F(SynthTest, TwoRunsAreByteIdenticalWhateverFolderAndUmask) {
  ASSERT_TRUE(Generate(Path("a"), 7, "small").has_value());
  // The second run from another working folder, through a relative path and
  // under another umask.
  ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0700), 0);
  const fs::path cwd = fs::current_path();
  fs::current_path(Path("elsewhere"));
  // The umask and the working folder belong to the whole process. Both are put back before the
  // result is asserted, since a failing ASSERT returns at once and would leave them changed for
  // later tests.
  mode_t old = ::umask(077);
  auto second = Generate("../b", 7, "small");
  ::umask(old);
  fs::current_path(cwd);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  auto a = Tree(Path("a")), b = Tree(Path("b"));
  EXPECT_EQ(a.size(), 13u);  // 12 dump entries and truth.json
  EXPECT_EQ(a, b);
}

TEST_F(SynthTest, OtherSeedChangesNamesNotCredentials) {
  auto one = Generate(Path("a"), 1, "small");
  auto two = Generate(Path("b"), 2, "small");
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_NE(Content("a/dump/crm/contacts_2024.csv"), Content("b/dump/crm/contacts_2024.csv"));
  // These three files must not depend on the seed, while the contacts carry the seed's mix in
  // their addresses.
  EXPECT_EQ(Content("a/dump/app/settings.json"), Content("b/dump/app/settings.json"));
  EXPECT_EQ(Content("a/dump/logs/server.log"), Content("b/dump/logs/server.log"));
  EXPECT_EQ(Content("a/dump/exports/survey.csv"), Content("b/dump/exports/survey.csv"));
  EXPECT_EQ(one->totals_by_kind, two->totals_by_kind);
}

TEST_F(SynthTest, Refusals) {
  auto bad = Generate(Path("x"), 1, "large");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kErrScale));
  EXPECT_EQ(bad.error().text(), "invalid scale \"large\"");
  EXPECT_FALSE(fs::exists(Path("x"))) << "nothing written for a bad scale";

  ASSERT_TRUE(Generate(Path("c"), 1, "small").has_value());
  auto again = Generate(Path("c"), 1, "small");
  ASSERT_FALSE(again.has_value());
  // Both names exist after a finished run, so the text also fixes the order of the checks: dump is
  // reported before truth.json.
  EXPECT_EQ(again.error().text(), "output already exists: dump");

  // truth.json alone, even a dangling link, blocks a run.
  ASSERT_EQ(::mkdir(Path("t").c_str(), 0700), 0);
  // A check that follows links would find nothing at this name and let the run start.
  ASSERT_EQ(::symlink("nowhere", Path("t/truth.json").c_str()), 0);
  auto truth = Generate(Path("t"), 1, "small");
  ASSERT_FALSE(truth.has_value());
  EXPECT_EQ(truth.error().text(), "output already exists: truth.json");
  EXPECT_FALSE(fs::exists(Path("t/dump")));
}

// Two runs into one folder at once: one writes the corpus, the other is
// refused as if it had come second, and the corpus is the one run's own.
TEST_F(SynthTest, TwoRunsAtOnceIntoOneFolder) {
  ASSERT_TRUE(Generate(Path("alone"), 3, "small").has_value());
  const auto want = Tree(Path("alone"));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string out = Path("both-" + std::to_string(round));
    std::array<Result<Truth>, 2> got;
    std::array<std::thread, 2> runs;
    // Each thread writes its own slot of `got`, so no lock is needed. `k` is captured by value
    // because the loop changes it; `out` and `got` may be references because the threads are
    // joined before either goes out of scope.
    for (size_t k = 0; k < runs.size(); ++k) runs[k] = std::thread([&, k] { got[k] = Generate(out, 3, "small"); });
    for (std::thread& t : runs) t.join();
    ASSERT_NE(got[0].has_value(), got[1].has_value()) << "exactly one run writes the corpus";
    const Result<Truth>& refused = got[0] ? got[1] : got[0];
    EXPECT_TRUE(refused.error().Is(kErrOutputExists)) << refused.error().text();
    // The refused run must leave no trace: a stray or overwritten file would make the tree differ
    // from the one written alone.
    EXPECT_EQ(Tree(out), want);
  }
}

// A cancelled run stops with the context's error and never publishes its
// truth record, which marks a finished corpus.
TEST_F(SynthTest, CancelledRunStopsWithoutTruth) {
  const Context ctx = Context::Background().WithCancel();
  // Cancelling before the call makes the outcome independent of timing; the checks below show that
  // dump is still made but no record is written.
  ctx.Cancel();
  auto t = Generate(ctx, Path("c"), 1, "demo");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(kErrCanceled));
  EXPECT_FALSE(fs::exists(Path("c/truth.json")));
  ASSERT_TRUE(fs::exists(Path("c/dump")));
  for (const auto& e : fs::recursive_directory_iterator(Path("c/dump"))) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = Content(fs::relative(e.path(), root_).string());
    EXPECT_LE(std::count(bytes.begin(), bytes.end(), '\n'), 1) << e.path() << ": a header at most, no record";
  }
}

TEST_F(SynthTest, UnusableOutputFails) {
  // OUT names a file: dump cannot be made, so nothing is written at all.
  std::ofstream(Path("file")) << "x";
  // The temporary stream above is closed at the end of its statement, so the byte is on disk
  // before the run starts.
  auto t = Generate(Path("file"), 1, "small");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(kErrSystem));
  EXPECT_EQ(Content("file"), "x");
}

TEST_F(SynthTest, WriteFileIsExclusive) {
  auto write = [](BufferedFile& f) {
    // 5000 bytes exceed the 4096 of the buffer, and the total of 5003 is no multiple of it, so the
    // size check also needs the final flush to write the remainder.
    f.Write(std::string(5000, 'x'));  // beyond one buffer
    f.Write("end");
    return f.error();
  };
  ASSERT_TRUE(writeFile(root_, "a/b/c.txt", write).has_value());
  EXPECT_EQ(Content("a/b/c.txt").size(), 5003u);
  auto again = writeFile(root_, "a/b/c.txt", write);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrExist));
}

TEST_F(SynthTest, DemoTotals) {
  auto t = Generate(Path("demo"), 1, "demo");
  ASSERT_TRUE(t.has_value());
  // Demo has 25 times the records, but not every total scales so: cards are 939, not 39 * 25 =
  // 975, and emails 29064, not 29100. These values cannot be had by multiplying the small ones.
  std::map<std::string, int64_t> want = {
      {"credential", 18750}, {"email", 29064}, {"ip_address", 6250}, {"payment_card", 939}, {"phone", 18750}};
  EXPECT_EQ(t->totals_by_kind, want);
  EXPECT_EQ(t->findings.size(), 73753u);
  EXPECT_EQ(t->hard_negatives.size(), 43750u);
}

}  // namespace
}  // namespace vemra::synth
