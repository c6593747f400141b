// Record proofs from outside: a proof decoded strictly from the input is
// checked against a fixed root (it must never crash and never verify), and
// proofs drawn from a leaf file of the input's records must always verify,
// for every record, against the top root built from the same records.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/format/format.h"

using namespace vemra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const Digest top = Sha256("fixed top root");
  if (!in.empty() && in[0] == '{') {
    commit::RecordProof proof;
    if (format::Decode(in, &proof)) {
      if (commit::VerifyRecord("record", top, proof)) abort();
    }
    return 0;
  }
  // Records are the input split at newlines; two datasets share them.
  std::vector<std::string> records;
  for (size_t start = 0; start <= in.size() && records.size() < 300;) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    records.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  std::array<uint8_t, 32> key{};
  const std::string ids[] = {"first", "second-1"};
  std::vector<Digest> datasetLeaves;
  std::vector<std::string> files(2);
  for (size_t d = 0; d < 2; ++d) {
    commit::Builder b;
    commit::LeafFile lf = commit::NewLeafFile(StringWriter(&files[d]));
    for (size_t i = 0; i < records.size(); ++i) {
      Digest leaf = commit::Leaf(commit::Salt(key, ids[d], i), records[i]);
      b.Add(leaf);
      if (!lf.Add(leaf)) abort();
    }
    datasetLeaves.push_back(commit::DatasetLeaf(ids[d], b.Count(), *b.Root()));
  }
  Digest root = commit::TopRoot(datasetLeaves);
  std::vector<uint64_t> all;
  for (size_t i = 0; i < records.size(); ++i) all.push_back(i);
  for (size_t d = 0; d < 2; ++d) {
    auto paths = commit::Proofs(StringReaderAt(files[d]), records.size(), all);
    if (!paths) abort();
    for (size_t i = 0; i < records.size(); ++i) {
      commit::RecordProof p{ids[d], static_cast<int64_t>(i), static_cast<int64_t>(records.size()),
                            HexEncode(commit::Salt(key, ids[d], i)), (*paths)[i], static_cast<int64_t>(d), 2,
                            *commit::TopPath(datasetLeaves, static_cast<int64_t>(d))};
      if (!commit::VerifyRecord(records[i], root, p)) abort();
      // The same proof for a different record never verifies.
      if (commit::VerifyRecord(records[i] + "x", root, p)) abort();
    }
  }
  return 0;
}
