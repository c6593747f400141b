/*
 * Checks how files are grouped into datasets and how one dataset is profiled, using small files
 * written to a temporary directory. Most tests walk that directory, correct the kind where
 * sniffing would choose another, and pass the files to Group. The expected ids are built from the
 * SHA-256 of the JSON name list written out by hand, so a change in the fingerprint's bytes shows
 * up as a different id. Counts are checked along with the datasets, since a file that is passed
 * over must leave no trace in them.
 */
#include <algorithm>
#include <string>

#include "gtest/gtest.h"
#include "platform/tidewell/inventory/internal.h"
#include "platform/tidewell/inventory/test_util.h"

namespace vemra::inventory {
namespace {

using testing::TempDir;

TEST(Fingerprint, StandardWriterBytes) {
  EXPECT_EQ(Fingerprint({}), "[]");
  EXPECT_EQ(Fingerprint({"b", "a", "b"}), R"(["a","b"])");
  // The writer escapes <, > and &, and turns a byte that is not valid UTF-8 into U+FFFD. Both are
  // pinned because the ids are hashed from this text.
  EXPECT_EQ(Fingerprint({"<&>"}), R"(["\u003c\u0026\u003e"])");
  EXPECT_EQ(Fingerprint({"\xff"}), R"(["\ufffd"])");
  std::vector<std::string> names{"z", "y"};
  Fingerprint(names);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "y"}));  // argument unchanged
}

std::vector<File> walked(const TempDir& dir) { return Walk(Context::Background(), dir.path, {}, {}).files; }

std::string summary(const GroupResult& g) {
  std::string out;
  for (const Dataset& d : g.datasets) {
    out += d.DatasetID + "[";
    // Comparing addresses finds the last file, so a space goes between names but not before the
    // bracket. The loop must bind by reference for this to work.
    for (const File& f : d.Files) out += f.Relative + (&f == &d.Files.back() ? "" : " ");
    out += "] ";
  }
  return out;
}

TEST(Group, ByKindAndNames) {
  TempDir dir;
  dir.Write("m1.csv", "id,name\n1,a\n");
  dir.Write("m2.csv", "name,id\nb,2\n");
  dir.Write("other.csv", "id,email\n1,x\n");
  dir.Write("t.tsv", "id\tname\n1\ta\n");
  dir.Write("mixed.jsonl", "{\"a\":1}\n{\"b\":2}\n");
  dir.Write("broken.jsonl", "{\"a\":\n[]\n");
  dir.Write("p.parquet", "PAR1" + std::string(10, '\0') + "PAR1");
  std::vector<File> files = walked(dir);
  ASSERT_EQ(files.size(), 7u);
  // Sniffing calls a file of broken lines text; read it as jsonl anyway.
  for (File& f : files) {
    if (f.Relative == "broken.jsonl") f.Kind = kKindJsonl;
  }

  // The csv and tsv ids share the same eight digits, as both hash ["id","name"]; only the kind in
  // front keeps them apart.
  const std::string idName = "csv-" + Sha256Hex(R"(["id","name"])").substr(0, 8);
  const std::string idEmail = "csv-" + Sha256Hex(R"(["email","id"])").substr(0, 8);
  const std::string tsv = "tsv-" + Sha256Hex(R"(["id","name"])").substr(0, 8);
  const std::string jsonl = "jsonl-" + Sha256Hex(R"(["a","b"])").substr(0, 8);
  std::vector<std::pair<std::string, std::string>> want{
      {idName, "m1.csv m2.csv"}, {idEmail, "other.csv"}, {tsv, "t.tsv"}, {jsonl, "mixed.jsonl"}};
  // Group returns its datasets ordered by id, so the expected pairs are sorted the same way before
  // they are joined.
  std::sort(want.begin(), want.end());
  std::string expected;
  for (const auto& [id, names] : want) expected += id + "[" + names + "] ";

  GroupResult g = Group(Context::Background(), files);
  ASSERT_TRUE(g.status);
  EXPECT_EQ(summary(g), expected);
  // broken.jsonl gave no record but its counts are summed; parquet adds nothing.
  EXPECT_EQ(g.stats.Records, 6);
  EXPECT_EQ(g.stats.Malformed, 2);
  for (const Dataset& d : g.datasets) {
    EXPECT_EQ(d.Title, "dataset");
    EXPECT_TRUE(std::is_sorted(d.Attributes.begin(), d.Attributes.end()));
  }

  // Input order does not matter, and a second run gives the same ids.
  std::reverse(files.begin(), files.end());
  GroupResult again = Group(Context::Background(), files);
  EXPECT_EQ(summary(again), expected);
}

TEST(Group, SchemaLimitAndReadErrors) {
  TempDir dir;
  std::string wide;
  // The names run from k0 to k4096, which is 4097 in all. No single record is wide; the limit is
  // passed only by the names gathered over the whole file.
  for (int i = 0; i < 4097; ++i) wide += "{\"k" + std::to_string(i) + "\":1}\n";  // one new name per line
  dir.Write("a.csv", "x,y\n1,2\n");
  dir.Write("wide.jsonl", wide);
  // 4,096 names together are still one file's dataset.
  dir.Write("exact.jsonl", wide.substr(0, wide.rfind("{\"k4096\"")));
  GroupResult g = Group(Context::Background(), walked(dir));
  ASSERT_TRUE(g.status);
  EXPECT_EQ(g.header_faults, (Skipped{{std::string(kSkipTooManyNames), 1}}));
  ASSERT_EQ(g.datasets.size(), 2u);
  for (const Dataset& d : g.datasets) EXPECT_EQ(d.Files.size(), 1u);
  EXPECT_EQ(g.stats.Records, 1 + 4096) << "the wide file's records are left out with it";

  // A file that vanished after the walk fails the grouping.
  TempDir dir2;
  dir2.Write("a.csv", "x,y\n1,2\n");
  std::vector<File> files = walked(dir2);
  std::filesystem::remove(dir2 / "a.csv");
  g = Group(Context::Background(), files);
  EXPECT_TRUE(g.status.error().Is(kErrNotExist));
}

TEST(Group, DocumentsWithoutOneRecordListArePassedOver) {
  TempDir dir;
  dir.Write("a.csv", "x,y\n1,2\n");
  // Two arrays of records, files and findings, so neither can be taken as the list.
  dir.Write("summary.json", R"({"seed":1,"files":[{"p":"a"}],"findings":[{"k":"email"}]})");
  dir.Write("settings.json", R"({"seed":1,"name":"x"})");
  // The one array is the list: its two records carry only p, and seed beside it does not become an
  // attribute.
  dir.Write("records.json", R"({"seed":1,"items":[{"p":"a"},{"p":"b"}]})");
  std::vector<File> files = walked(dir);
  // Read every document as one, whatever the sniffing made of it.
  for (File& f : files) {
    if (f.Relative.ends_with(".json")) f.Kind = kKindJson;
  }
  GroupResult g = Group(Context::Background(), files);
  ASSERT_TRUE(g.status) << g.status.error().text();
  EXPECT_EQ(summary(g), "csv-" + Sha256Hex(R"(["x","y"])").substr(0, 8) + "[a.csv] json-" +
                            Sha256Hex(R"(["p"])").substr(0, 8) + "[records.json] ");
  EXPECT_EQ(g.unreadable, 2);      // several arrays, and none
  EXPECT_EQ(g.stats.Records, 3);   // the passed-over documents add no count
  EXPECT_EQ(g.stats.Malformed, 0);
}

TEST(ProfileDataset, EveryAttributeListed) {
  TempDir dir;
  dir.Write("a.csv", "id,note\n1,\n2,\n");
  // The columns are swapped against a.csv, yet both files share a dataset because names are
  // sorted. The last row has one field where the header has two, and is counted as malformed.
  dir.Write("b.csv", "note,id\n,3\n,3\nbad\n");
  std::vector<File> files = walked(dir);
  for (File& f : files) f.Kind = kKindCsv;  // b.csv's bad row makes it sniff as text
  GroupResult g = Group(Context::Background(), files);
  ASSERT_TRUE(g.status);
  ASSERT_EQ(g.datasets.size(), 1u);
  DatasetProfile p = ProfileDataset(Context::Background(), g.datasets[0]);
  ASSERT_TRUE(p.status);
  EXPECT_EQ(p.stats.Records, 4);
  EXPECT_EQ(p.stats.Malformed, 1);
  EXPECT_EQ(p.metrics.rows, 4);
  ASSERT_EQ(p.metrics.attributes.size(), 2u);
  EXPECT_EQ(p.metrics.attributes[0].Name, "id");
  EXPECT_EQ(p.metrics.attributes[0].Type, "int");
  // The ids read are 1, 2, 3 and 3: four rows, three distinct values. One row in four repeats an
  // earlier one, hence the 2500 below, a quarter of 10000.
  EXPECT_EQ(p.metrics.attributes[0].DistinctEstimate, 3);
  EXPECT_EQ(p.metrics.attributes[1].Name, "note");
  EXPECT_EQ(p.metrics.attributes[1].Type, "empty");
  EXPECT_EQ(p.metrics.attributes[1].PresentBP, 0);
  EXPECT_EQ(p.metrics.duplicates, 2500);  // the two rows of 3 repeat

  // A parquet member fails the profile with the metrics so far.
  Dataset d = g.datasets[0];
  // Added by hand because Group leaves parquet files out. It goes last, so the four csv rows are
  // already profiled when its read fails.
  d.Files.push_back(File{dir / "x.parquet", "x.parquet", std::string(kKindParquet), 8});
  p = ProfileDataset(Context::Background(), d);
  EXPECT_TRUE(p.status.error().Is(kErrExternalReader));
  EXPECT_EQ(p.metrics.rows, 4);
}

}  // namespace
}  // namespace vemra::inventory
