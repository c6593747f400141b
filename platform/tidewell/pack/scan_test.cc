#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/pack/fixture_test.h"
#include "platform/tidewell/pack/folders_test.h"

namespace vemra::pack {
namespace {

using testing::MakeGeneratedSource;
using testing::PackTest;
using testing::ScanDigests;

class ScanTest : public PackTest {};

TEST_F(ScanTest, MixedFolderGivesValidCatalogAndRecomputableRoots) {
  pack::ScanResult r = ScanMixed();
  ASSERT_FALSE(r.Catalog.datasets.empty());

  // catalog.json is the result's catalog, strictly decodable and valid.
  std::string bytes = Content("out/catalog.json");
  format::Catalog decoded;
  ASSERT_TRUE(format::Decode(bytes, &decoded).has_value());
  ASSERT_TRUE(format::Validate(decoded).has_value());
  EXPECT_EQ(bytes, *format::Canonical(r.Catalog));

  std::map<std::string, int64_t> by_format;
  for (const auto& d : decoded.datasets) by_format[d.format] = d.record_count;
  EXPECT_EQ(by_format, (std::map<std::string, int64_t>{{"csv", 8}, {"tsv", 3}, {"jsonl", 4}, {"json", 2}, {"text", 1}}));
  EXPECT_EQ(r.Report.Records, 18);
  EXPECT_EQ(r.Report.Files, 5);
  EXPECT_EQ(r.Report.Seed, 42);
  EXPECT_EQ(decoded.source.files_seen, 5);
  EXPECT_EQ(decoded.source.files_cataloged, 5);

  // Column actions of the default rules reach the catalog.
  std::map<std::string, std::string> actions;
  for (const auto& d : decoded.datasets)
    for (const auto& a : d.attributes) actions[d.format + ":" + a.name] = a.action;
  EXPECT_EQ(actions["csv:email"], "pseudonymized");
  EXPECT_EQ(actions["csv:dob"], "redacted");
  EXPECT_EQ(actions["csv:zip"], "redacted");
  EXPECT_EQ(actions["csv:score"], "kept");

  // The roots follow from work/records.jsonl and the salt key alone.
  std::map<std::string, commit::Builder> trees;
  std::map<std::string, std::string> leaf_bytes;
  std::istringstream lines(Content("out/work/records.jsonl"));
  std::string line;
  std::string salt_key(32, '\x11');
  while (std::getline(lines, line)) {
    format::BundleLine bl;
    ASSERT_TRUE(format::Decode(line, &bl).has_value());
    EXPECT_EQ(line, *format::Canonical(bl)) << "records.jsonl lines are canonical";
    EXPECT_EQ(bl.i, static_cast<int64_t>(trees[bl.d].Count()));
    Digest leaf = commit::Leaf(commit::Salt(std::span(U8(salt_key), 32), bl.d, bl.i), *format::Canonical(*bl.r));
    trees[bl.d].Add(leaf);
    leaf_bytes[bl.d] += AsView(leaf);
  }
  ASSERT_EQ(trees.size(), r.state.datasets.size());
  for (const DatasetState& ds : r.state.datasets) {
    EXPECT_EQ(HexEncode(*trees[ds.id].Root()), ds.root);
    EXPECT_EQ(Content("out/work/" + ds.id + ".leaves"), leaf_bytes[ds.id]);
    EXPECT_EQ(ds.showcase.size(), std::min<size_t>(5, ds.count));
  }

  // No raw sensitive value in any byte of any package file.
  for (const auto& e : std::filesystem::recursive_directory_iterator(Path("out"))) {
    if (!e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), root_).string();
    std::string content = Content(rel);
    for (const std::string& v : testing::SensitiveValues())
      EXPECT_EQ(content.find(v), std::string::npos) << v << " in " << rel;
  }

  // pack-report.json carries the report.
  Report report;
  ASSERT_TRUE(format::Decode(Content("out/pack-report.json"), &report).has_value());
  EXPECT_EQ(report.Records, 18);
  EXPECT_EQ(report.Seed, 42);
}

TEST_F(ScanTest, SameFolderSeedAndKeysGiveSameCatalogAndRoots) {
  pack::ScanResult a = ScanMixed("out1");
  pack::ScanResult b = ScanMixed("out2");
  EXPECT_EQ(Content("out1/catalog.json"), Content("out2/catalog.json"));
  EXPECT_EQ(Content("out1/work/records.jsonl"), Content("out2/work/records.jsonl"));
  ASSERT_EQ(a.state.datasets.size(), b.state.datasets.size());
  for (size_t i = 0; i < a.state.datasets.size(); ++i) {
    EXPECT_EQ(a.state.datasets[i].root, b.state.datasets[i].root);
    EXPECT_EQ(a.state.datasets[i].showcase, b.state.datasets[i].showcase);
  }
}

// A spreadsheet's "CSV UTF-8" begins with a byte order mark: the catalog's
// datasets and the committed records are those of the files without it.
TEST_F(ScanTest, ByteOrderMarkIsNoPartOfTheFirstName) {
  MakeMixedSource("plain");
  MakeMixedSource("marked");
  for (const char* rel : {"marked/people.csv", "marked/visits.tsv"}) Write(rel, "\xEF\xBB\xBF" + Content(rel));
  auto plain = Scan(Context::Background(), Path("plain"), BaseOptions("out-plain"));
  auto marked = Scan(Context::Background(), Path("marked"), BaseOptions("out-marked"));
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  ASSERT_TRUE(marked.has_value()) << marked.error().text();
  EXPECT_EQ(json::Write(marked->Catalog.datasets), json::Write(plain->Catalog.datasets));
  EXPECT_EQ(Content("out-marked/work/records.jsonl"), Content("out-plain/work/records.jsonl"));
  std::set<std::string> names;
  for (const auto& d : marked->Catalog.datasets)
    for (const auto& a : d.attributes) names.insert(d.format + ":" + a.name);
  EXPECT_TRUE(names.contains("csv:first_name"));
  EXPECT_TRUE(names.contains("tsv:patient_id"));
}

TEST_F(ScanTest, GeneratedFolderGivesKnownBytes) {
  MakeGeneratedSource([this](const std::string& rel, const std::string& bytes) { Write(rel, bytes); });
  auto r = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_GT(r->Report.Quarantined, 0);
  // Bytes of a run of the scan known to be right, with this folder, seed and
  // keys; a faster scan must give them unchanged.
  const std::map<std::string, std::string> want = {
      {"catalog.json", "22688916618aea22d117e90bd26d03fef8297b860246c736edcf8f65cb99a41e"},
      {"records.jsonl", "c4f18d2f27ddefb026d7889466fa1cb0bc3f49fee561f3b95b2705f8a0c72234"},
      {"pack-report.json", "fecd29f2e43d3e646025ef3474210155b712f7f98a48555f24daa7c0f8863fdd"},
      {"state", "3ee77053ae0b77623be78e840efdfe7de3f8439f8d274e1699f7e4b80cdfc73d"},
      {"leaves", "a20f58cc650fb1b89e43b50b6e5f91301c151bc9c2f6807877bf0b5fcf73ab49"},
  };
  EXPECT_EQ(ScanDigests(root_, *r), want);
}

TEST_F(ScanTest, ShowcaseHoldsEveryRecordOfSmallDatasetsAndFiveOfLarger) {
  std::string csv = "k,v\n";
  for (int i = 0; i < 40; ++i) csv += "k" + std::to_string(i) + "," + std::to_string(i) + "\n";
  Write("src/big.csv", csv);
  Write("src/small.tsv", "a\tb\n1\t2\n3\t4\n5\t6\n");
  auto r = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  for (const DatasetState& ds : r->state.datasets) {
    if (ds.count == 3) {
      EXPECT_EQ(ds.showcase, (std::vector<int64_t>{0, 1, 2}));
    } else {
      ASSERT_EQ(ds.count, 40);
      ASSERT_EQ(ds.showcase.size(), 5u);
      EXPECT_TRUE(std::is_sorted(ds.showcase.begin(), ds.showcase.end()));
      EXPECT_NE(ds.showcase, (std::vector<int64_t>{0, 1, 2, 3, 4})) << "the reservoir replaces early places";
      EXPECT_EQ(std::adjacent_find(ds.showcase.begin(), ds.showcase.end()), ds.showcase.end());
    }
  }
}

TEST_F(ScanTest, Refusals) {
  MakeMixedSource();
  struct Case {
    const char* reason;
    std::function<void(Options&)> change;
    const ErrorCode* want;
  };
  const Case cases[] = {
      {"no output folder", [](Options& o) { o.OutDir.clear(); }, &kErrOutDirRequired},
      {"output is the source", [this](Options& o) { o.OutDir = Path("src"); }, &kErrInsideSource},
      {"output inside the source", [this](Options& o) { o.OutDir = Path("src/pkg"); }, &kErrInsideSource},
      {"a name that begins with two dots is inside", [this](Options& o) { o.OutDir = Path("src/..pkg"); },
       &kErrInsideSource},
      {"work folder inside the source", [this](Options& o) { o.WorkDir = Path("src/w"); }, &kErrInsideSource},
      {"seed beyond 2^53 - 1 cannot be written", [](Options& o) { o.Seed = kMaxSeed + 1; }, &kErrSeedRange},
      {"seed below -(2^53 - 1)", [](Options& o) { o.Seed = -kMaxSeed - 1; }, &kErrSeedRange},
      {"test salt key of 31 bytes", [](Options& o) { o.TestSaltKey = std::string(31, 'k'); }, &kErrTestKeyLength},
      {"present but empty test salt key", [](Options& o) { o.TestSaltKey = std::string(); }, &kErrTestKeyLength},
  };
  for (const Case& c : cases) {
    Options o = BaseOptions("refused");
    c.change(o);
    auto r = Scan(Context::Background(), Path("src"), o);
    ASSERT_FALSE(r.has_value()) << c.reason;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.reason << ": " << r.error().text();
    EXPECT_FALSE(Exists("refused/work")) << c.reason << ": refused before any work";
  }
}

TEST_F(ScanTest, SiblingFolderWhoseNameExtendsTheSourceIsOutside) {
  MakeMixedSource();
  auto r = Scan(Context::Background(), Path("src"), BaseOptions("src-out"));
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

TEST_F(ScanTest, ExistingWorkFolderIsRefused) {
  ScanMixed();
  auto again = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrExist)) << again.error().text();
}

TEST_F(ScanTest, DefaultSeedFitsCanonicalJSON) {
  MakeMixedSource();
  for (int i = 0; i < 3; ++i) {
    Options o = BaseOptions("out" + std::to_string(i));
    o.Seed = 0;
    auto r = Scan(Context::Background(), Path("src"), o);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_NE(r->Report.Seed, 0);
    EXPECT_LE(r->Report.Seed, kMaxSeed);
    EXPECT_GE(r->Report.Seed, -kMaxSeed);
    EXPECT_EQ(r->opt.Seed, r->Report.Seed);
  }
}

TEST_F(ScanTest, EmptySourceFailsCatalogValidationWithoutWritingIt) {
  std::filesystem::create_directories(Path("src"));
  auto r = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("datasets"));
  EXPECT_FALSE(Exists("out/catalog.json"));
  EXPECT_TRUE(Exists("out/work/records.jsonl")) << "nothing is rolled back";
}

// When no record is left to package, the caller learns what was left out
// and how many records were withheld before Scan fails on the empty
// catalog; otherwise it is not called.
TEST_F(ScanTest, NoRecordsTellsWhatWasLeftOut) {
  std::filesystem::create_directories(Path("empty"));
  Write("skipped/a.bin", std::string("\x01\x02", 2));
  Write("skipped/b.csv", "id,name\n1,a,b\n2\n");
  Write("skipped/c.csv", "id,name\n");
  // A value with a character that folds beside a phone number is withheld.
  Write("withheld/a.csv", "note\nAcme\xe2\x84\xa2 415-555-0132\nAcme\xe2\x84\xa2 415-555-0133\n");
  Write("withheld/b.csv", "\nid,color\n1,red\n");
  MakeMixedSource();
  using Said = std::pair<inventory::Skipped, int64_t>;
  const struct {
    const char* reason;
    std::string source;
    std::optional<Said> want;
  } cases[] = {
      {"an empty folder", "empty", Said{}},
      {"a binary file and rows of other widths", "skipped",
       Said{{{"binary", 1}, {std::string(kSkipMalformed), 2}}, 0}},
      {"every record given withheld, beside a skipped file", "withheld",
       Said{{{std::string(inventory::kSkipUnsplitTable), 1}}, 2}},
      {"a folder with records", "src", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::optional<Said> got;
    Options o = BaseOptions("out" + std::to_string(n++));
    o.NoRecords = [&got](const inventory::Skipped& s, int64_t withheld) { got = Said{s, withheld}; };
    auto r = Scan(Context::Background(), Path(c.source), o);
    EXPECT_EQ(r.has_value(), !c.want.has_value()) << c.reason;
    EXPECT_EQ(got, c.want) << c.reason;
  }
}

TEST_F(ScanTest, FilesWithoutNamesFormNoDatasetButCountAsSeen) {
  MakeMixedSource();
  Write("src/empty.csv", "");
  Write("src/no-names.json", "[{},{}]");
  int events = 0;
  Options o = BaseOptions();
  o.Progress = [&events](const Progress&) { ++events; };
  auto r = Scan(Context::Background(), Path("src"), o);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Catalog.datasets.size(), 5u);
  EXPECT_EQ(r->Catalog.source.files_cataloged, 5);
  // One event per record (those without names too) and one per file added
  // to a group.
  EXPECT_EQ(events, 18 + 2 + 5);
}

// Files are read ahead on other threads, yet events, errors and the work
// folder come out as when one thread reads every file in walk order.
TEST_F(ScanTest, FilesReadAheadGiveTheEventsOfOneThread) {
  struct Run {
    std::vector<std::string> events;
    std::string error;
    std::vector<std::string> spools;
    std::string records;  // digest of the records file
  };
  // All chunks on disk unless said otherwise, so that the spools show.
  auto scan = [&](int workers, size_t held = 0) {
    Run run;
    Options o = BaseOptions();
    o.Progress = [&run](const Progress& p) {
      run.events.push_back(Format("%lld/%lld/%lld", static_cast<long long>(p.FilesDone),
                                  static_cast<long long>(p.RecordsDone), static_cast<long long>(p.BytesDone)));
    };
    auto r = detail::ScanWithWorkers(Context::Background(), Path("src"), o, workers, held);
    if (!r) run.error = r.error().text();
    for (const auto& e : std::filesystem::directory_iterator(Path("out/work"))) {
      if (e.path().filename().string().starts_with("spool-"))
        run.spools.push_back(e.path().filename().string() + ":" + std::to_string(e.file_size()));
    }
    std::sort(run.spools.begin(), run.spools.end());
    if (r) run.records = Sha256Hex(Content("out/work/records.jsonl"));
    std::filesystem::remove_all(Path("out"));
    return run;
  };
  // Big enough for many chunks each, and more files than lanes.
  auto lines = [](const std::string& head, int n, const std::function<std::string(int)>& line) {
    std::string out = head;
    for (int i = 0; i < n; ++i) out += line(i);
    return out;
  };
  for (int f = 0; f < 5; ++f) {
    Write(Format("src/%d-people.csv", f), lines("id,email,note\n", 3000, [f](int i) {
            return Format("%d,u%d@example.org,note %d of file %d\n", i, i, i, f);
          }));
    Write(Format("src/%d-events.jsonl", f), lines("", 2000, [](int i) {
            return Format("{\"n\":%d,\"event\":\"view\"}\n", i);
          }));
  }
  // A csv file of several blocks of lines, with fields that span lines,
  // blank, malformed and oversized lines among its rows (past the lines
  // its kind is told by).
  std::string big = "id,note,city\n";
  for (int i = 0; big.size() < (size_t{7} << 19); ++i) {
    if (i > 5000 && i % 997 == 0) big += Format("%d,\"a note\nover two lines, %d\",Oslo\n", i, i);
    if (i > 5000 && i % 1009 == 0) big += "\n";
    if (i > 5000 && i % 1013 == 0) big += Format("%d,too,many,fields\n", i);
    if (i == 50021) big += Format("%d,%s,Oslo\n", i, std::string(1100000, 'x').c_str());
    big += Format("%d,note number %d,Bergen\n", i, i);
  }
  Write("src/5-big.csv", big);
  const Run one = scan(1);
  ASSERT_EQ(one.error, "");
  ASSERT_GT(one.events.size(), 25000u);
  for (int workers : {2, 3, 8}) {
    const Run many = scan(workers);
    EXPECT_EQ(many.error, "") << workers;
    EXPECT_EQ(many.events, one.events) << workers;
    EXPECT_EQ(many.spools, one.spools) << workers;
    EXPECT_EQ(many.records, one.records) << workers;
  }
  // Sealed chunks kept in memory, all of them or the first ones only
  // (some files wholly, one in part, the rest on disk): the same events
  // and records.
  for (size_t held : {detail::kHeldSpoolBytes, size_t{1} << 20}) {
    for (int workers : {1, 3}) {
      const Run kept = scan(workers, held);
      EXPECT_EQ(kept.error, "") << workers;
      EXPECT_EQ(kept.events, one.events) << held << " " << workers;
      EXPECT_EQ(kept.records, one.records) << held << " " << workers;
    }
  }
  // The big file alone: one file, its blocks of lines made rows by
  // helper threads.
  for (int f = 0; f < 5; ++f) {
    std::filesystem::remove(Path(Format("src/%d-people.csv", f)));
    std::filesystem::remove(Path(Format("src/%d-events.jsonl", f)));
  }
  const Run alone = scan(1);
  ASSERT_EQ(alone.error, "");
  for (int workers : {2, 8}) {
    const Run many = scan(workers);
    EXPECT_EQ(many.error, "") << workers;
    EXPECT_EQ(many.events, alone.events) << workers;
    EXPECT_EQ(many.spools, alone.spools) << workers;
    EXPECT_EQ(many.records, alone.records) << workers;
  }
  for (int f = 0; f < 5; ++f) {
    Write(Format("src/%d-people.csv", f), lines("id,email,note\n", 3000, [f](int i) {
            return Format("%d,u%d@example.org,note %d of file %d\n", i, i, i, f);
          }));
    Write(Format("src/%d-events.jsonl", f), lines("", 2000, [](int i) {
            return Format("{\"n\":%d,\"event\":\"view\"}\n", i);
          }));
  }

  // A file in the middle is left out on its second record, over the
  // names limit: the same events, spools and records, the files after it
  // spooled.
  std::string a = "{", b = "{";
  for (int i = 0; i < 2100; ++i) a += (i ? "," : "") + Format("\"a%d\":\"v\"", i);
  for (int i = 2100; i < 4097; ++i) b += (i > 2100 ? "," : "") + Format("\"a%d\":\"v\"", i);
  Write("src/2-wide.jsonl", a + "}\n" + b + "}\n");
  const Run skipped = scan(1);
  ASSERT_EQ(skipped.error, "");
  EXPECT_EQ(skipped.records, one.records) << "nothing of the wide file is packaged";
  for (int workers : {2, 4}) {
    const Run many = scan(workers);
    EXPECT_EQ(many.error, "") << workers;
    EXPECT_EQ(many.events, skipped.events) << workers;
    EXPECT_EQ(many.spools, skipped.spools) << workers;
    EXPECT_EQ(many.records, skipped.records) << workers;
  }
}

TEST_F(ScanTest, SameNamesOtherKindFormTwoDatasets) {
  Write("src/a.csv", "x,y\n1,2\n");
  Write("src/b.csv", "y,x\n3,4\n");
  Write("src/c.tsv", "x\ty\n5\t6\n");
  auto r = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Catalog.datasets.size(), 2u);
  for (const auto& d : r->Catalog.datasets) {
    EXPECT_EQ(d.file_count, d.format == "csv" ? 2 : 1);
    EXPECT_THAT(d.dataset_id, ::testing::MatchesRegex(d.format + "-[0-9a-f]{32}"));
  }
}

TEST_F(ScanTest, AttributeLimitPerFile) {
  // 4,097 names over two records of one file; one record stays below the
  // reader's own per-record name limit. The file is left out, its records
  // uncounted, and the folder's other files are packaged.
  std::string a = "{", b = "{";
  for (int i = 0; i < 2100; ++i) a += (i ? "," : "") + Format("\"a%d\":\"v\"", i);
  for (int i = 2100; i < 4097; ++i) b += (i > 2100 ? "," : "") + Format("\"a%d\":\"v\"", i);
  Write("src/wide.jsonl", a + "}\n" + b + "}\n");
  Write("src/ok.csv", "id,color\n1,red\n2,blue\n");
  auto r = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Catalog.datasets.size(), 1u);
  EXPECT_EQ(r->Catalog.datasets[0].record_count, 2);
  EXPECT_EQ(r->Catalog.source.files_cataloged, 1);
  ASSERT_TRUE(r->Catalog.source.skipped.has_value());
  ASSERT_EQ(r->Catalog.source.skipped->size(), 1u);
  EXPECT_EQ((*r->Catalog.source.skipped)[0].reason, inventory::kSkipTooManyNames);
  EXPECT_EQ((*r->Catalog.source.skipped)[0].count, 1);
}

// Many small files are read, held and handed on together, not one by one;
// the package is that of one thread reading every file with all its chunks
// on disk, whatever the worker count and however many chunks stay in
// memory (all, the first few files', none).
TEST_F(ScanTest, ManySmallFilesGiveThePackageOfOneThread) {
  for (int i = 0; i < 240; ++i) {
    Write(Format("src/d%d/r%03d.csv", i % 4, i), Format("id,email,note\n%d,u%d@example.org,visit %d\n", i, i, i));
  }
  for (int i = 0; i < 30; ++i) Write(Format("src/e/%02d.jsonl", i), Format("{\"n\":%d,\"event\":\"view\"}\n", i));
  // A file of several chunks among them, so that full chunks and gathered
  // small ones follow each other.
  std::string big = "id,email,note\n";
  for (int i = 0; i < 6000; ++i) big += Format("%d,w%d@example.org,visit %d\n", i, i, i);
  Write("src/d2/r100-big.csv", big);
  auto scan = [&](int workers, size_t held) {
    auto r = detail::ScanWithWorkers(Context::Background(), Path("src"), BaseOptions(), workers, held);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    std::map<std::string, std::string> got;
    if (r) got = ScanDigests(root_, *r);
    std::filesystem::remove_all(Path("out"));
    return got;
  };
  const std::map<std::string, std::string> one = scan(1, 0);
  ASSERT_FALSE(one.empty());
  for (size_t held : {size_t{0}, size_t{4} << 10, detail::kHeldSpoolBytes}) {
    for (int workers : {1, 3, 8}) EXPECT_EQ(scan(workers, held), one) << held << " " << workers;
  }
}

TEST_F(ScanTest, AttributeLimitAllowsExactly4096ThenCatalogRefusesTheWidth) {
  std::string a = "{", b = "{";
  for (int i = 0; i < 2048; ++i) a += (i ? "," : "") + Format("\"a%d\":\"v\"", i);
  for (int i = 2048; i < 4096; ++i) b += (i > 2048 ? "," : "") + Format("\"a%d\":\"v\"", i);
  Write("src/wide.jsonl", a + "}\n" + b + "}\n");
  auto r = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(kErrAttributeLimit));
  EXPECT_TRUE(r.error().Is(kErrDatasetTooWide)) << r.error().text();
}

TEST_F(ScanTest, ParquetWithoutReaderIsUnsupportedAndGetsNoSpool) {
  Write("src/a.csv", "x\n1\n");
  Write("src/b.parquet", std::string("PAR1") + std::string(16, '\0') + "PAR1");
  auto r = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->Catalog.source.skipped.has_value());
  EXPECT_THAT(*r->Catalog.source.skipped,
              ::testing::ElementsAre(::testing::AllOf(::testing::Field(&format::Skipped::reason, "unsupported_type"),
                                                      ::testing::Field(&format::Skipped::count, 1))));
  EXPECT_TRUE(Exists("out/work/spool-0.jsonl"));
  EXPECT_FALSE(Exists("out/work/spool-1.jsonl"));
}

TEST_F(ScanTest, ParquetThroughExternalReader) {
  Write("src/a.parquet", std::string("PAR1") + std::string(16, '\0') + "PAR1");
  Write("src/b.parquet", std::string("PAR1") + std::string(16, '\0') + "PAR1");
  Options o = BaseOptions();
  o.ExternalReader = [](const Context&, const std::string& path) -> vemra::Result<RecordIterator> {
    if (path.ends_with("b.parquet")) return RecordIterator{};  // nil iterator: unreadable
    auto n = std::make_shared<int>(0);
    return RecordIterator([n]() -> vemra::Result<std::optional<inventory::Record>> {
      if (*n == 2) return std::nullopt;
      ++*n;
      return inventory::Record{{"amount", std::to_string(*n)}, {"note", std::nullopt}};
    });
  };
  auto r = Scan(Context::Background(), Path("src"), o);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Catalog.datasets.size(), 1u);
  EXPECT_EQ(r->Catalog.datasets[0].format, "parquet");
  EXPECT_EQ(r->Catalog.datasets[0].record_count, 2);
  ASSERT_TRUE(r->Catalog.source.skipped.has_value());
  ASSERT_EQ(r->Catalog.source.skipped->size(), 1u);
  EXPECT_EQ((*r->Catalog.source.skipped)[0].reason, "unreadable");
}

TEST_F(ScanTest, ReleasedRecordTooLongForAnyReaderStaysOut) {
  // 300,000 bytes of plain words in a kept column: the line would pass
  // the reader but not the strict decoder of every package reader.
  std::string long_value;
  while (long_value.size() < 300000) long_value += "word ";
  Write("src/a.jsonl", "{\"note\":\"short\"}\n{\"note\":\"" + long_value + "\"}\n{\"note\":\"fine\"}\n");
  auto r = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Catalog.datasets.size(), 1u);
  EXPECT_EQ(r->Catalog.datasets[0].record_count, 2);
  ASSERT_TRUE(r->Catalog.source.skipped.has_value());
  ASSERT_EQ(r->Catalog.source.skipped->size(), 1u);
  EXPECT_EQ((*r->Catalog.source.skipped)[0].reason, "oversize_records");
  EXPECT_EQ((*r->Catalog.source.skipped)[0].count, 1);
  std::string records = Content("out/work/records.jsonl");
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2);
}

TEST_F(ScanTest, RecordsWithTheNamesOfTheOneBeforeKeepTheirOwnValues) {
  // One worker builds each record over the one before when the names are
  // the same: nulls, empty, short and long values in turn must not carry
  // over. Every worker count gives the same lines.
  const std::string lon = "a long value of plain words past the room of a short string";
  Write("src/a.jsonl", "{\"a\":\"x\",\"b\":null}\n{\"a\":null,\"b\":\"" + lon +
                           "\"}\n{\"a\":\"\",\"b\":\"y\"}\n{\"a\":\"" + lon + "\",\"b\":null}\n{\"a\":\"s\",\"b\":\"t\"}\n");
  const std::vector<std::string> want = {
      R"("r":{"a":"x","b":null})",
      R"("r":{"a":null,"b":")" + lon + R"("})",
      R"("r":{"a":"","b":"y"})",
      R"("r":{"a":")" + lon + R"(","b":null})",
      R"("r":{"a":"s","b":"t"})",
  };
  for (int workers : {1, 4}) {
    std::filesystem::remove_all(Path("out"));
    ASSERT_TRUE(detail::ScanWithWorkers(Context::Background(), Path("src"), BaseOptions(), workers));
    std::istringstream lines(Content("out/work/records.jsonl"));
    std::string line;
    for (const std::string& r : want) {
      ASSERT_TRUE(std::getline(lines, line)) << workers;
      EXPECT_NE(line.find(r), std::string::npos) << workers << ": " << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << workers;
  }
}

TEST_F(ScanTest, CancelledContextEndsScan) {
  MakeMixedSource();
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = Scan(ctx, Path("src"), BaseOptions());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrCanceled));
}

TEST_F(ScanTest, SpoolHoldsNoPlaintext) {
  MakeMixedSource();
  // Every chunk on disk.
  ASSERT_TRUE(detail::ScanWithWorkers(Context::Background(), Path("src"), BaseOptions(), 1, 0));
  for (int i = 0; i < 5; ++i) {
    std::string spool = Content("out/work/spool-" + std::to_string(i) + ".jsonl");
    ASSERT_FALSE(spool.empty());
    EXPECT_EQ(spool.find("example"), std::string::npos);
  }
}

}  // namespace
}  // namespace vemra::pack
