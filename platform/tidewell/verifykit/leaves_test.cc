// Bundles of many batches: the record lines are read and hashed on helper
// threads, and must give exactly the trees and counts of reading them one
// by one, whatever batch the first faulty line falls in.
#include <map>

#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/verifykit/fixture_test.h"

namespace vemra::verifykit::testing {
namespace {

// The fixture package's salt key (variant 1).
const std::string kSaltKey(32, '\x11');

struct Line {
  int dataset;  // 0 or 1: the commitment's order
  int64_t index;
  bool faulty = false;
};

std::string record(int dataset, int64_t index) {
  return Format("{\"v\":\"%d-%lld\"}", dataset, static_cast<long long>(index));
}

TEST_F(VerifyTest, ManyBatchesGiveTheTreesOfOneByOneReading) {
  MakePackage("pkg");
  const std::string bundle = Plaintext("pkg");
  const std::string header = bundle.substr(0, bundle.find('\n') + 1);
  const format::CatalogPredicate p = Predicate("pkg");
  const std::string ids[2] = {p.commitment.datasets[0].dataset_id, p.commitment.datasets[1].dataset_id};

  // Lines of the first dataset, then a run of the second, then both in
  // turn; a batch holds 1,024 of these short lines.
  auto lines = [](int64_t faulty_at, bool bad_index) {
    std::vector<Line> out;
    int64_t next[2] = {0, 0};
    auto add = [&](int d) { out.push_back({d, next[d]++}); };
    for (int k = 0; k < 2500; ++k) add(0);
    for (int k = 0; k < 700; ++k) add(1);
    for (int k = 0; k < 1200; ++k) add(k % 2);
    if (faulty_at >= 0) {
      out[static_cast<size_t>(faulty_at)].faulty = !bad_index;
      if (bad_index) out[static_cast<size_t>(faulty_at)].index += 1;
    }
    return out;
  };
  struct Row {
    int64_t faulty_at;  // line after the header; -1 for none
    bool bad_index;     // else a line that does not read
    const char* why;
  };
  const std::vector<Row> rows = {
      {-1, false, "sound: every line taken"},
      {0, false, "the first line"},
      {1023, false, "the last line of the first batch"},
      {1024, true, "the first line of the second batch, a skipped index"},
      {2499, true, "the last line of the first dataset's run"},
      {3201, false, "among the alternating lines"},
      {4399, true, "the last line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<Line> ls = lines(row.faulty_at, row.bad_index);
    std::string text = header;
    // The oracle: the trees of the lines before the first faulty one.
    commit::Builder want[2];
    bool stopped = false;
    for (const Line& l : ls) {
      const std::string r = record(l.dataset, l.index);
      text += l.faulty ? "{\"d\":\"" + ids[l.dataset] + "\"}\n"
                       : Format("{\"d\":\"%s\",\"i\":%lld,\"r\":%s}\n", ids[l.dataset].c_str(),
                                static_cast<long long>(l.index), r.c_str());
      stopped = stopped || l.faulty || l.index != static_cast<int64_t>(want[l.dataset].Count());
      if (!stopped) {
        Digest salt = commit::Salt(Bytes(kSaltKey), ids[l.dataset], static_cast<uint64_t>(l.index));
        want[l.dataset].Add(commit::Leaf(salt, r));
      }
    }
    Reseal("pkg", text);
    Report rep;
    EXPECT_FALSE(VerifyPackage(Context::Background(), Path("pkg"), seller_, "", &rep));
    // The generated records are not the committed ones: the data checks
    // around them pass, the roots and what rests on them fail.
    std::set<std::string> fails = {"dataset_roots", "top_root", "dataset_counts", "samples_in_data"};
    EXPECT_EQ(Failed(rep), fails) << json::Write(rep);
    EXPECT_EQ(rep.ComputedTopRoot.empty(), row.faulty_at >= 0);
    ASSERT_EQ(rep.Datasets.size(), 2u);
    for (int d = 0; d < 2; ++d) {
      EXPECT_EQ(rep.Datasets[d].Count, static_cast<int64_t>(want[d].Count())) << d;
      EXPECT_EQ(rep.Datasets[d].Root, HexEncode(want[d].Root().value_or(Digest{}))) << d;
    }
  }
}

// A sound package of a few thousand records verifies, and its output holds
// every record of each dataset in index order, as the bundle has them.
TEST_F(VerifyTest, ManyBatchesVerifyAndWriteEveryRecordInOrder) {
  MakePackage("pkg", 1, 3000);
  std::map<std::string, std::string> want;  // dataset id -> output file
  const std::string bundle = Plaintext("pkg");
  size_t at = bundle.find('\n') + 1;  // after the header
  while (at < bundle.size()) {
    size_t nl = bundle.find('\n', at);
    format::RecordLine rl;
    ASSERT_TRUE(format::ReadBundleLine(std::string_view(bundle).substr(at, nl - at), &rl));
    want[std::string(rl.d)] += std::string(rl.canon) + "\n";
    at = nl + 1;
  }
  Report r;
  ASSERT_TRUE(VerifyPackage(Context::Background(), Path("pkg"), seller_, Path("records"), &r).has_value())
      << json::Write(r);
  ASSERT_EQ(r.Datasets.size(), 2u);
  EXPECT_EQ(r.Datasets[0].Count + r.Datasets[1].Count, 3003);
  for (const auto& [id, lines] : want) EXPECT_EQ(Content("records/" + id + ".jsonl"), lines) << id;
}

}  // namespace
}  // namespace vemra::verifykit::testing
