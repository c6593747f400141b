/*
 * Tests source listing, record reading and the verification of a synthetic corpus, using files in
 * a test folder. SourcesTest reads in-memory bytes through readRecords and real files through
 * sourceFiles and readFile. VerifyTest generates a small corpus; its tests alter a dump file or
 * the truth record, call verifySynthetic or syntheticLayout, and check whether the result is
 * accepted. Digests have to be taken after an alteration, because verification holds them against
 * the files as they stand, and the loops over dump files put the original back before the next
 * case.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/sampletest/fixture_test.h"
#include "platform/tidewell/sampletest/internal.h"
#include "platform/tidewell/synth/synth.h"

namespace vemra::sampletest::detail {
namespace {

namespace fs = std::filesystem;

class SourcesTest : public testing::FolderFixture {
 protected:
  // Records of in-memory bytes read as a file of `name`.
  static Result<std::vector<record>> Records(const std::string& name, const std::string& bytes) {
    std::vector<record> out;
    // An error returns from here, so records gathered before it do not reach the test; a refused
    // input shows its error alone.
    VEMRA_TRY(readRecords(Context::Background(), StringReader(bytes), name, [&](record r) {
      out.push_back(std::move(r));
      return Ok();
    }));
    return out;
  }
};

TEST_F(SourcesTest, WhichFilesAreSources) {
  Write("d/a.csv", "x\n1\n");
  Write("d/B.CSV", "x\n1\n");
  Write("d/sub/c.tsv", "x\n1\n");
  Write("d/sub/deep/e.jsonl", "{}\n");
  Write("d/.hidden/h.csv", "x\n1\n");
  Write("d/notes.txt", "x\n");
  Write("d/noext", "x\n");
  // The link points at a real .csv file, so nothing but its being a link keeps it out.
  ASSERT_EQ(::symlink("a.csv", Path("d/link.csv").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("d/pipe.csv").c_str(), 0600), 0);  // would block if opened

  auto all = sourceFiles(Path("d"), {});
  ASSERT_TRUE(all.has_value()) << all.error().text();
  // Byte order puts '.' before 'B' and 'B' before 'a'.
  EXPECT_EQ(*all, (std::vector<std::string>{".hidden/h.csv", "B.CSV", "a.csv", "sub/c.tsv", "sub/deep/e.jsonl"}));

  // One matching pattern is enough to keep a file. Extensions are folded to lower case but
  // patterns are not, so B.CSV counts as a source and still needs a pattern in capitals.
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> want;
    const char* why;
  } cases[] = {
      {{"*.csv"}, {".hidden/h.csv", "a.csv"}, "* crosses folders; the glob is case-sensitive"},
      {{"sub/c.tsv"}, {"sub/c.tsv"}, "one spelled-out path"},
      {{"sub/*"}, {"sub/c.tsv", "sub/deep/e.jsonl"}, "a folder prefix"},
      {{"?.csv"}, {"a.csv"}, "? is one character"},
      {{"[ab].csv", "[A-B].CSV"}, {"B.CSV", "a.csv"}, "classes and ranges"},
      {{"[a.csv"}, {}, "a malformed pattern matches nothing"},
      {{"notes.txt"}, {}, "not a source whatever the pattern"},
      {{"link.csv", "pipe.csv"}, {}, "links and FIFOs are never sources"},
  };
  for (const Case& c : cases) {
    auto got = sourceFiles(Path("d"), c.patterns);
    ASSERT_TRUE(got.has_value()) << c.why;
    EXPECT_EQ(*got, c.want) << c.why;
  }
  // Even a text identical to the malformed pattern gives nullopt; the exact-path comparison
  // belongs to sourceFiles, not to globMatch.
  EXPECT_EQ(globMatch("[a.csv", "[a.csv"), std::nullopt);
  EXPECT_FALSE(sourceFiles(Path("missing"), {}).has_value());
}

TEST_F(SourcesTest, DelimitedRecords) {
  // The quoted line break belongs to the first record, so three lines after the header give two
  // records.
  auto r = Records("a.csv", "id,note\n1,\"two\nlines\"\r\n2,\"say \"\"hi\"\"\"\n");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (record{"a.csv", 0, {{"id", "1"}, {"note", "two\nlines"}}, "", ""}));
  EXPECT_EQ((*r)[1].values.at("note"), "say \"hi\"");
  EXPECT_EQ((*r)[1].index, 1);

  auto tsv = Records("b.TSV", "a\tb\nx,y\tz\n");
  ASSERT_TRUE(tsv.has_value());
  EXPECT_EQ((*tsv)[0].values.at("a"), "x,y") << "upper-case .TSV is TSV";

  // text is null where the error code alone is checked. The record number in a message counts the
  // header as 1, so a blank line after one data row is record 3.
  struct Case {
    std::string name, bytes;
    const ErrorCode* error;
    const char* text;
    const char* why;
  } refused[] = {
      {"a.csv", "id\n1\n\n", &deid::kErrMalformedRecord, "deid: record 3: deid: malformed record", "extra blank line at the end"},
      {"a.csv", "id,x\n1\n", &deid::kErrMalformedRecord, "deid: record 2: deid: malformed record", "too few fields"},
      {"a.csv", "id,id\n1,2\n", &deid::kErrDuplicateKey, "deid: record 1: deid: duplicate key or header", "header twice"},
      {"a.csv", "id\n\"open\n", &deid::kErrMalformedRecord, nullptr, "an unterminated quote"},
      {"a.csv", "id\nab\"c\n", &deid::kErrMalformedRecord, nullptr, "a bare quote"},
      {"a.csv", "id\n\xff\n", &deid::kErrMalformedRecord, nullptr, "invalid UTF-8"},
      {"a.jsonl", "id,x\n1,2\n", &deid::kErrMalformedRecord, nullptr, ".jsonl holding CSV text"},
  };
  for (const Case& c : refused) {
    auto got = Records(c.name, c.bytes);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_TRUE(got.error().Is(*c.error)) << c.why << ": " << got.error().text();
    if (c.text != nullptr) {
      EXPECT_EQ(got.error().text(), c.text) << c.why;
    }
  }
  // A header without rows is a valid file with no records, not an error.
  auto header_only = Records("a.csv", "id,x\n");
  ASSERT_TRUE(header_only.has_value());
  EXPECT_TRUE(header_only->empty());
  std::string wide;
  // The 4097 names are distinct, so the refusal is for the width and not for a repeated header.
  for (int i = 0; i < 4097; ++i) wide += (i ? "," : "") + std::to_string(i);
  auto too_wide = Records("a.csv", wide + "\n");
  ASSERT_FALSE(too_wide.has_value());
  EXPECT_TRUE(too_wide.error().Is(deid::kErrCoverageLimit));
}

TEST_F(SourcesTest, JsonLinesRecords) {
  // The first line ends in CRLF and the last has no line end; both must come out as whole records.
  auto r = Records("e.jsonl", "{\"a\":{\"b\":1,\"c\":[1,\"x\"]},\"d\":null,\"e\":true}\r\n{\"n\":1.50}");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  std::map<std::string, std::string> want = {{"a.b", "1"}, {"a.c", "[1,\"x\"]"}, {"d", ""}, {"e", "true"}};
  // Nested objects turn into dotted keys, while the array under a.c stays one JSON text.
  EXPECT_EQ((*r)[0].values, want);
  EXPECT_EQ((*r)[1].values.at("n"), "1.50") << "a number keeps its literal text";
  EXPECT_EQ((*r)[1].index, 1);
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ((*r)[0].lineage.size(), 64u);

  // Key order and spacing do not change the lineage.
  auto again = Records("e.jsonl", "{ \"e\" : true, \"d\":null, \"a\":{\"c\":[1, \"x\"], \"b\":1}}\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0].lineage, (*r)[0].lineage);

  // A byte order mark before the first object is no part of it.
  auto marked =
      Records("e.jsonl", "\xEF\xBB\xBF{\"a\":{\"b\":1,\"c\":[1,\"x\"]},\"d\":null,\"e\":true}\r\n{\"n\":1.50}");
  ASSERT_TRUE(marked.has_value()) << marked.error().text();
  // Compares whole records, so the mark must leave the values, the indexes and the lineage
  // unchanged.
  EXPECT_EQ(*marked, *r);
  // With one key and no blanks the line is already in its sorted form, so the lineage is the hash
  // of the line itself.
  EXPECT_EQ((*r)[1].lineage, Sha256Hex("{\"n\":1.50}"));
  // <, > and & are escaped in the lineage form.
  auto escaped = Records("e.jsonl", "{\"t\":\"<&>\"}\n");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ((*escaped)[0].lineage, Sha256Hex("{\"t\":\"\\u003c\\u0026\\u003e\"}"));

  // The nesting case puts 70 arrays inside an object, and the overlong line has 2 MiB of blanks
  // against kMaxLineBytes of 1 MiB. Where a good line comes first, a bad one after it still fails
  // the whole read.
  struct Case {
    std::string bytes;
    const ErrorCode* error;
    const char* why;
  } refused[] = {
      {"{\"a\":1}\n\n{\"a\":2}\n", &json::kErrSyntax, "an empty line in the middle: the decoder's end of input"},
      {"{\"a\":1}\n  \n{\"a\":2}\n", &deid::kErrMalformedRecord, "a line of blanks"},
      {"[1,2]\n", &deid::kErrMalformedRecord, "an array instead of an object"},
      {"{\"a\":1,\"a\":2}\n", &deid::kErrDuplicateKey, "a key twice"},
      {"{\"a\":1} {\"b\":2}\n", &deid::kErrMalformedRecord, "two objects on one line"},
      {std::string(70, '[').insert(0, "{\"a\":") + std::string(70, ']') + "}\n", &deid::kErrCoverageLimit, "too deep"},
      {"{\"a\":1}\n" + std::string(2 << 20, ' ') + "\n", &kErrLineTooLong, "a line beyond 1 MiB"},
  };
  for (const Case& c : refused) {
    auto got = Records("e.jsonl", c.bytes);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_TRUE(got.error().Is(*c.error)) << c.why << ": " << got.error().text();
  }
}

TEST_F(SourcesTest, ReadFileDigestsTheWholeFile) {
  const std::string bytes = "id,x\n1,2\n3,4\n";
  Write("d/a.csv", bytes);
  auto f = readFile(Path("d"), "a.csv");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->records.size(), 2u);
  // The digest covers the header and the line ends as well, not just the cells that became values.
  EXPECT_EQ(f->sha256, Sha256Hex(bytes));
  ASSERT_EQ(::symlink("a.csv", Path("d/l.csv").c_str()), 0);
  EXPECT_FALSE(readFile(Path("d"), "l.csv").has_value()) << "a link is not followed";
  ASSERT_EQ(::mkfifo(Path("d/p.csv").c_str(), 0600), 0);
  EXPECT_FALSE(readFile(Path("d"), "p.csv").has_value()) << "a FIFO is refused without blocking";
}

// --- synthetic corpus verification -------------------------------------

class VerifyTest : public SourcesTest {
 protected:
  // Seed 3 and scale small are what UnchangedCorpusPasses expects back in the provenance. The
  // sources lie below c/dump, and the truth record stands beside that folder as c/truth.json.
  void SetUp() override {
    SourcesTest::SetUp();
    ASSERT_TRUE(synth::Generate(Path("c"), 3, "small").has_value());
  }
  // The digests of the named files as they stand now.
  std::map<std::string, std::string> Digests(std::initializer_list<std::string> paths) const {
    std::map<std::string, std::string> out;
    for (const std::string& p : paths) out[p] = Sha256Hex(Content("c/dump/" + p));
    return out;
  }
  // The digests stand for the files as a build read them, so a test can hand in false ones and see
  // them refused.
  Result<Provenance> Verify(const std::map<std::string, std::string>& digests) const {
    return verifySynthetic(Context::Background(), Path("c"), Path("c/dump"), digests);
  }
  // Digests taken before this call no longer fit the file unless the new bytes equal the old.
  void Replace(const std::string& rel, const std::string& bytes) const {
    fs::remove(Path(rel));
    Write(rel, bytes);
  }
};

TEST_F(VerifyTest, UnchangedCorpusPasses) {
  auto digests = Digests({"crm/contacts_2024.csv", "app/events.jsonl", "billing/invoices.tsv"});
  // A temporary folder of this test's own, so that other tests running at
  // the same time cannot show a regeneration folder of theirs.
  const std::string tmp = Path("tmp");
  std::filesystem::create_directories(tmp);
  const char* was = ::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = was ? was : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto p = Verify(digests);
  // Restored before the assertions: a failing ASSERT_TRUE returns from the test at once and would
  // leave TMPDIR changed for later tests. A variable that was unset is unset again, not set to an
  // empty string.
  if (was) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->generator, "vemra-qx-synth");
  EXPECT_EQ(p->scale, "small");
  EXPECT_EQ(p->seed, 3);
  EXPECT_TRUE(p->verified);
  // For untouched files the digest as read and the digest of the generated source are the same, so
  // both maps must equal the input.
  EXPECT_EQ(p->files_sha256, digests);
  EXPECT_EQ(p->source_files_sha256, digests);
  EXPECT_EQ(p->truth_sha256, Sha256Hex(Content("c/truth.json")));
  // Regeneration leaves no temporary folder behind.
  for (const auto& e : fs::directory_iterator(tmp)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("sampletest-regen-")) << e.path();
  }
}

TEST_F(VerifyTest, ReformattedAndSubsetFilesPass) {
  const std::string csv = Content("c/dump/crm/contacts_2024.csv");
  // CRLF line ends (inside quoted cells too).
  std::string crlf;
  for (char ch : csv) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // Columns in another order: a plain swap of the first two columns (the
  // first two cells never need quotes).
  std::string swapped;
  {
    std::istringstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
      size_t a = line.find(','), b = line.find(',', a + 1);
      // For the line "1,x,y" the commas are at a = 1 and b = 3, so the pieces are "x", "1" and
      // ",y", which join to "x,1,y". The header goes through the same swap, so names and cells
      // stay together.
      swapped += line.substr(a + 1, b - a - 1) + "," + line.substr(0, a) + line.substr(b) + "\n";
    }
  }
  // JSON lines with keys reordered and blanks added, and a subset of lines
  // in another order.
  const std::string events = Content("c/dump/app/events.jsonl");
  std::vector<std::string> lines;
  {
    std::istringstream in(events);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  std::string reordered;
  for (size_t i = lines.size(); i-- > 0;) {
    if (i % 3 == 0) continue;  // a subset
    auto tree = json::Parse(lines[i]);
    ASSERT_TRUE(tree.has_value());
    // Reverses the outermost keys alone; nested objects keep their order.
    std::reverse(tree->members.begin(), tree->members.end());
    reordered += " " + json::WriteValue(*tree) + " \n";
  }
  // These changes alter the bytes but not the contents of the records that remain. The last case
  // cuts before the line starting with "10,", and the + 1 keeps the line end of the record ahead
  // of it.
  struct Case {
    std::string path, bytes;
    const char* why;
  } cases[] = {
      {"crm/contacts_2024.csv", crlf, "CRLF line ends"},
      {"crm/contacts_2024.csv", swapped, "columns in another order"},
      {"app/events.jsonl", reordered, "keys reordered, spacing, a subset, reversed"},
      {"crm/contacts_2024.csv", csv.substr(0, csv.find("\n10,") + 1), "the first records only"},
  };
  for (const Case& c : cases) {
    const std::string original = Content("c/dump/" + c.path);
    Replace("c/dump/" + c.path, c.bytes);
    // Taken after Replace, since digests of the original would be refused as stale.
    auto digests = Digests({c.path});
    auto p = Verify(digests);
    EXPECT_TRUE(p.has_value()) << c.why;
    if (p) {
      // files_sha256 describes the file as it stands, source_files_sha256 the file as generated,
      // so a reformatted file has two different digests here.
      EXPECT_EQ(p->files_sha256.at(c.path), Sha256Hex(c.bytes)) << c.why;
      EXPECT_EQ(p->source_files_sha256.at(c.path), Sha256Hex(original)) << c.why;
    }
    // Puts the generated bytes back, so that the next case, which may use the same path, reads the
    // true original.
    Replace("c/dump/" + c.path, original);
  }
}

TEST_F(VerifyTest, ChangesAreRefused) {
  const std::string csv = Content("c/dump/crm/contacts_2024.csv");
  std::string changed = csv;
  // 12 is the length of the text replaced; the cell grows by one letter and the rest of the file
  // stays as it was.
  changed.replace(changed.find("Fable Harbor"), 12, "Fable Harbour");
  // Cuts out the line of record 1 with its line end. If the two searches gave 10 and 25, this
  // would take 15 bytes from 11 on, up to and including the line break at 25.
  const std::string row1 = csv.substr(csv.find("\n1,") + 1, csv.find("\n2,") - csv.find("\n1,"));
  // The second case repeats a record that the generator did make, so it is refused for occurring
  // once too often and not for its contents.
  struct Case {
    std::string path, bytes;
    const char* why;
  } cases[] = {
      {"crm/contacts_2024.csv", changed, "one record changed"},
      {"crm/contacts_2024.csv", csv + row1, "a record beyond the regenerated count"},
      {"exports/survey.csv", Content("c/dump/exports/survey.csv") + "0,\"yes, sometimes\",x,\n",
       "a record the generator never made"},
  };
  for (const Case& c : cases) {
    const std::string original = Content("c/dump/" + c.path);
    Replace("c/dump/" + c.path, c.bytes);
    // Digests match the altered file here, so a refusal comes from its records and not from a
    // stale digest.
    auto p = Verify(Digests({c.path}));
    ASSERT_FALSE(p.has_value()) << c.why;
    EXPECT_TRUE(p.error().Is(kErrRealSellerData)) << c.why;
    Replace("c/dump/" + c.path, original);
  }
  // A file that changed after the build read it.
  auto stale = Digests({"crm/contacts_2025.csv"});
  // Writes the same bytes back; the digest set on the next line is the one thing that does not
  // fit.
  Replace("c/dump/crm/contacts_2025.csv", Content("c/dump/crm/contacts_2025.csv") + "");
  stale["crm/contacts_2025.csv"] = std::string(64, '0');
  EXPECT_FALSE(Verify(stale).has_value()) << "digest of the file as read no longer holds";
}

// A stop is no refusal of the corpus: the context's error comes back, and
// no temporary folder is left.
TEST_F(VerifyTest, CancelledContextIsItsErrorNotARefusal) {
  const std::string tmp = Path("tmp");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  const char* was = ::getenv("TMPDIR");
  const std::string saved = was ? was : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const Context ctx = Context::Background().WithCancel();
  // Cancelled before the call, so verification starts with a context that has already ended.
  ctx.Cancel();
  auto got = verifySynthetic(ctx, Path("c"), Path("c/dump"), Digests({"crm/contacts_2024.csv"}));
  if (was) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrCanceled));
  // A caller can thus tell an interrupted check from a corpus that failed it.
  EXPECT_FALSE(got.error().Is(kErrRealSellerData));
  EXPECT_TRUE(fs::is_empty(tmp));
}

// The layout check reads the truth record's seed and scale as the reader
// of a whole record would, wherever they stand, and refuses a record that
// is no JSON, however long its lists.
TEST_F(VerifyTest, LayoutReadsTheHeaderOfAWholeRecord) {
  const std::string truth = Content("c/truth.json");
  const size_t lists = truth.find("\"files\"");
  ASSERT_NE(lists, std::string::npos);
  // Splits the record before the "files" key: header keeps the opening brace and the fields ahead
  // of the lists, and rest runs from the lists to the closing brace. The cases put their own seed
  // and scale around rest.
  const std::string header = truth.substr(0, lists), rest = truth.substr(lists);
  // Several accepted records name seed 1 although the corpus was made with seed 3, so the layout
  // check does not regenerate anything to compare. The two cases with a repeated scale differ in
  // order alone: the later value decides, and large is refused.
  const struct {
    std::string name, record;
    bool layout;
  } cases[] = {
      {"as generated", truth, true},
      {"header last", "{" + rest.substr(0, rest.rfind('}')) + ",\"seed\": 1, \"scale\": \"small\"}", true},
      {"keys in other case", "{\"SEED\":1,\"Scale\":\"small\"," + rest, true},
      {"last of two keys wins", "{\"scale\":\"large\",\"seed\":1,\"scale\":\"small\"," + rest, true},
      {"first of two keys loses", "{\"scale\":\"small\",\"seed\":1,\"scale\":\"large\"," + rest, false},
      {"seed a list", "{\"seed\":[1],\"scale\":\"small\"," + rest, false},
      {"cut short", truth.substr(0, truth.size() / 2), false},
      {"a list unclosed", header + "\"files\": [[1, 2], [3]\n}\n", false},
      {"trailing data", truth + "{}", false},
      {"no object", "[1]", false},
      {"empty object", "{}", false},
  };
  for (const auto& c : cases) {
    Replace("c/truth.json", c.record);
    // Looks at success alone, because the cases differ in whether a layout is found and not in the
    // error they give.
    EXPECT_EQ(syntheticLayout(Path("c"), Path("c/dump")).has_value(), c.layout) << c.name;
  }
  Replace("c/truth.json", truth);
}

TEST_F(VerifyTest, TruthAndLayoutRefusals) {
  auto digests = Digests({"crm/contacts_2024.csv"});
  const std::string truth = Content("c/truth.json");
  const Context ctx = Context::Background();
  // The dump folder has to be the one directly below the root, so a folder deeper inside it does
  // not qualify even though it holds generated files.
  EXPECT_FALSE(verifySynthetic(ctx, Path("c"), Path("c/dump/crm"), digests).has_value()) << "not root/dump";
  EXPECT_TRUE(verifySynthetic(ctx, Path("c/"), Path("c/./dump/"), digests).has_value()) << "paths are compared cleaned";

  // A trailing line break leaves the record valid JSON with the same seed and scale, so the
  // refusal has to rest on its exact bytes.
  Replace("c/truth.json", truth + "\n");
  EXPECT_FALSE(Verify(digests).has_value()) << "one byte more in truth.json";
  std::string large = truth;
  // The 7 characters replaced include the quotes around small.
  large.replace(large.find("\"small\""), 7, "\"large\"");
  Replace("c/truth.json", large);
  auto p = Verify(digests);
  ASSERT_FALSE(p.has_value()) << "scale large";
  // An unsuitable scale is reported with the same error as altered records, so callers have one
  // code to test for.
  EXPECT_TRUE(p.error().Is(kErrRealSellerData));
  Replace("c/truth.json", "not json");
  EXPECT_FALSE(Verify(digests).has_value());
  fs::remove(Path("c/truth.json"));
  EXPECT_FALSE(Verify(digests).has_value()) << "no truth record";
  Replace("c/truth.json", truth);
  // The same digests pass once the truth record is back, which shows that the refusals above came
  // from that record.
  EXPECT_TRUE(Verify(digests).has_value());
  // The path is unknown to the generator, so there is no file to compare it with.
  EXPECT_FALSE(Verify({{"crm/none.csv", std::string(64, '0')}}).has_value()) << "no regenerated twin";
}

}  // namespace
}  // namespace vemra::sampletest::detail
