#include "platform/tidewell/commit/commit.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>

namespace vemra::commit {
namespace {

constexpr std::string_view kSaltTag{"vemra-qx-salt-v1\0", 17};
constexpr std::string_view kDatasetTag{"\0vemra-qx-dataset-v1\0", 21};
constexpr size_t kLeafBufferSize = 65536;

// The trees hash millions of 65-byte inputs: each kind of digest starts
// from a plain-value state set up once (its leading bytes already
// absorbed) and copied per digest. The states are read-only once made, so
// any number of threads hash at once.
Sha256State startAfter(std::string_view prefix) { return Sha256State().Add(prefix); }

// The record leaf's state after 0x00, the node's after 0x01, the dataset
// leaf's after its tag.
const Sha256State& leafStart() {
  static const Sha256State c = startAfter(std::string_view("\0", 1));
  return c;
}
const Sha256State& nodeStart() {
  static const Sha256State c = startAfter("\x01");
  return c;
}
const Sha256State& datasetStart() {
  static const Sha256State c = startAfter(kDatasetTag);
  return c;
}

std::array<uint8_t, 8> bigEndian64(uint64_t v) {
  std::array<uint8_t, 8> b{};
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return b;
}

// Interior node: SHA-256(0x01 || left || right).
Digest node(const Digest& left, const Digest& right) {
  return Sha256State(nodeStart()).Add(left).Add(right).Finish();
}

// The largest power of two smaller than n (n >= 2).
uint64_t split(uint64_t n) {
  uint64_t k = 1;
  while (k < n - k) k <<= 1;
  return k;
}

bool validDatasetID(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<Digest> decodeHash(std::string_view text) {
  if (text.size() != 64) return Fail(kErrHashLength);
  Digest d{};
  if (!HexDecodeInto(text, d)) return Fail(kErrLowercaseHex);
  return d;
}

// Walks an audit path from the leaf up. Siblings are consumed deepest
// first, so an over-long path is noticed only once the root is reached and
// its extra entries are never decoded.
Result<Digest> pathRootAt(uint64_t index, uint64_t n, std::span<const std::string> siblings, size_t& cursor,
                          const Digest& leaf) {
  if (n == 1) return leaf;
  uint64_t k = split(n);
  bool left = index < k;
  VEMRA_ASSIGN(Digest child, left ? pathRootAt(index, k, siblings, cursor, leaf)
                                  : pathRootAt(index - k, n - k, siblings, cursor, leaf));
  if (cursor == siblings.size()) return Fail(kErrMissingSibling);
  VEMRA_ASSIGN(Digest sibling, decodeHash(siblings[cursor]));
  ++cursor;
  return left ? node(child, sibling) : node(sibling, child);
}

Result<Digest> pathRoot(uint64_t index, uint64_t size, std::span<const std::string> siblings, const Digest& leaf) {
  if (size == 0 || index >= size || siblings.size() > kMaxPathLength) return Fail(kErrTreePosition);
  size_t cursor = 0;
  VEMRA_ASSIGN(Digest root, pathRootAt(index, size, siblings, cursor, leaf));
  if (cursor != siblings.size()) return Fail(kErrExtraSiblings);
  return root;
}

void topPath(std::span<const Digest> leaves, size_t index, Path& out) {
  if (leaves.size() == 1) return;
  size_t k = static_cast<size_t>(split(leaves.size()));
  if (index < k) {
    topPath(leaves.first(k), index, out);
    out.push_back(HexEncode(TopRoot(leaves.subspan(k))));
  } else {
    topPath(leaves.subspan(k), index - k, out);
    out.push_back(HexEncode(TopRoot(leaves.first(k))));
  }
}

struct target {
  uint64_t index;
  size_t out;
};

// Sequential reader over the first `limit` bytes of a leaf file.
struct leafStream {
  const ReaderAt& source;
  uint64_t limit;
  uint64_t offset = 0;  // of buf[0] in the file
  std::vector<uint8_t> buf = std::vector<uint8_t>(kLeafBufferSize);
  size_t have = 0, used = 0;

  Result<Digest> next() {
    Digest d{};
    size_t got = 0;
    while (got < d.size()) {
      if (used == have) {
        offset += have;
        have = used = 0;
        uint64_t left = limit - offset;
        if (left == 0) return Fail(kErrUnexpectedEof);
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left));
        VEMRA_ASSIGN(size_t n, source.ReadAt(std::span(buf).first(want), offset));
        if (n == 0) return Fail(kErrUnexpectedEof);
        have = std::min(n, want);
      }
      size_t take = std::min(d.size() - got, have - used);
      std::memcpy(d.data() + got, buf.data() + used, take);
      got += take;
      used += take;
    }
    return d;
  }
};

// The root of the next n leaves of `in`, their nodes made a run at a time.
Result<Digest> rootOf(leafStream& in, uint64_t n) {
  Builder b;
  std::array<Digest, 256> run;
  while (n > 0) {
    const size_t m = static_cast<size_t>(std::min<uint64_t>(n, run.size()));
    for (size_t i = 0; i < m; ++i) {
      VEMRA_ASSIGN(run[i], in.next());
    }
    b.Add(std::span<const Digest>(run).first(m));
    n -= m;
  }
  return b.Root();
}

// Hashes the subtree of n leaves starting at leaf o, and appends to each
// target's path its sibling at this level (after the deeper ones).
Result<Digest> proofsAt(leafStream& in, uint64_t o, uint64_t n, std::span<target> targets,
                        std::vector<Path>& paths) {
  if (n == 1) return in.next();
  if (targets.empty()) return rootOf(in, n);
  uint64_t k = split(n);
  auto mid = std::partition_point(targets.begin(), targets.end(), [&](const target& t) { return t.index < o + k; });
  auto leftPart = targets.first(static_cast<size_t>(mid - targets.begin()));
  auto rightPart = targets.subspan(leftPart.size());
  VEMRA_ASSIGN(Digest left, proofsAt(in, o, k, leftPart, paths));
  VEMRA_ASSIGN(Digest right, proofsAt(in, o + k, n - k, rightPart, paths));
  if (!leftPart.empty()) {
    std::string hex = HexEncode(right);
    for (const target& t : leftPart) paths[t.out].push_back(hex);
  }
  if (!rightPart.empty()) {
    std::string hex = HexEncode(left);
    for (const target& t : rightPart) paths[t.out].push_back(hex);
  }
  return node(left, right);
}

}  // namespace

Digest Salt(std::span<const uint8_t> key, std::string_view dataset_id, uint64_t index) {
  return Salt(HmacSha256Key(key), dataset_id, index);
}

Digest Salt(const HmacSha256Key& key, std::string_view dataset_id, uint64_t index) {
  static constexpr char kZero = '\0';
  std::array<uint8_t, 8> be = bigEndian64(index);
  return key.Sum({kSaltTag, dataset_id, std::string_view(&kZero, 1), AsView(be)});
}

void Salts(const HmacSha256Key& key, std::string_view dataset_id, uint64_t first, std::span<Digest> out) {
  static constexpr char kZero = '\0';
  constexpr size_t kRun = 256;
  std::array<std::array<uint8_t, 8>, kRun> be;
  std::array<Sha256Pieces, kRun> parts;
  for (size_t from = 0; from < out.size(); from += kRun) {
    const size_t n = std::min(kRun, out.size() - from);
    for (size_t k = 0; k < n; ++k) {
      be[k] = bigEndian64(first + from + k);
      parts[k] = {kSaltTag, dataset_id, std::string_view(&kZero, 1), AsView(be[k])};
    }
    key.SumMany(std::span(parts).first(n), out.subspan(from, n));
  }
}

Digest Leaf(const Digest& salt, std::string_view record) {
  return Sha256State(leafStart()).Add(salt).Add(record).Finish();
}

void Leaves(std::span<const Digest> salts, std::span<const std::string_view> records, std::span<Digest> out) {
  constexpr size_t kRun = 256;
  std::array<Sha256Message, kRun> messages;
  for (size_t from = 0; from < out.size(); from += kRun) {
    const size_t n = std::min(kRun, out.size() - from);
    for (size_t k = 0; k < n; ++k) messages[k] = {nullptr, {std::string_view("\0", 1), AsView(salts[from + k]), records[from + k]}};
    Sha256Many(std::span(messages).first(n), out.subspan(from, n));
  }
}

Digest DatasetLeaf(std::string_view dataset_id, uint64_t count, const Digest& root) {
  static constexpr uint8_t kZero = 0x00;
  return Sha256State(datasetStart())
      .Add(dataset_id)
      .Add(std::span(&kZero, 1))
      .Add(bigEndian64(count))
      .Add(root)
      .Finish();
}

void Builder::Add(const Digest& leaf) {
  if (count == UINT64_MAX) {
    fputs("commit: leaf count overflow\n", stderr);
    abort();
  }
  Digest h = leaf;
  size_t i = 0;
  // Each set low bit is a complete subtree waiting for a right sibling of
  // the same size; the older one is the left child.
  for (; (count >> i) & 1; ++i) h = node(stack[i], h);
  stack[i] = h;
  ++count;
}

void Builder::Add(std::span<const Digest> leaves) {
  // Up to 2^kLevels leaves at a time: their subtree's levels are made one
  // after another, each level's nodes side by side.
  constexpr size_t kLevels = 8;
  std::array<Digest, size_t{1} << kLevels> level;
  std::array<Digest, (size_t{1} << kLevels) / 2> upper;
  std::array<Sha256Message, (size_t{1} << kLevels) / 2> messages;
  while (!leaves.empty()) {
    // The largest subtree that starts at `count` and fits in what is left.
    size_t height = 0;
    while (height < kLevels && !((count >> height) & 1) && (size_t{2} << height) <= leaves.size()) ++height;
    if (height < 4) {
      Add(leaves.front());
      leaves = leaves.subspan(1);
      continue;
    }
    const size_t width = size_t{1} << height;
    std::copy_n(leaves.begin(), width, level.begin());
    for (size_t n = width; n > 1; n /= 2) {
      for (size_t k = 0; k < n / 2; ++k)
        messages[k] = {nullptr, {"\x01", AsView(level[2 * k]), AsView(level[2 * k + 1])}};
      Sha256Many(std::span(messages).first(n / 2), std::span(upper).first(n / 2));
      std::copy_n(upper.begin(), n / 2, level.begin());
    }
    // The subtree's root enters the stack as `width` single leaves would.
    Digest h = level[0];
    size_t i = height;
    for (; (count >> i) & 1; ++i) h = node(stack[i], h);
    stack[i] = h;
    count += width;
    leaves = leaves.subspan(width);
  }
}

Result<Digest> Builder::Root() const {
  if (count == 0) return Fail(kErrEmptyDataset);
  // Folding the newest (smallest) subtree first, the larger older one always
  // on the left, gives exactly the RFC 6962 shape.
  std::optional<Digest> r;
  for (size_t i = 0; i < 64; ++i) {
    if (!((count >> i) & 1)) continue;
    r = r ? node(stack[i], *r) : stack[i];
  }
  return *r;
}

Digest TopRoot(std::span<const Digest> leaves) {
  if (leaves.empty()) return Sha256("");
  Builder b;
  for (const Digest& l : leaves) b.Add(l);
  return *b.Root();
}

Result<Path> TopPath(std::span<const Digest> leaves, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= leaves.size()) return Fail(kErrTopIndexOutOfRange);
  Path out;
  topPath(leaves, static_cast<size_t>(index), out);
  return out;
}

LeafFile NewLeafFile(Writer w) { return LeafFile{std::move(w), 0, std::nullopt}; }

Status LeafFile::Add(const Digest& leaf) {
  if (failure) return Fail(*failure);
  if (!writer) {
    failure = Error(kErrNilLeafWriter);
    return Fail(*failure);
  }
  if (written == UINT64_MAX) return Fail(kErrLeafCountOverflow);
  if (Status s = writer(AsView(leaf)); !s) {
    failure = s.error();
    return Fail(*failure);
  }
  ++written;
  return Ok();
}

Result<std::vector<Path>> Proofs(const ReaderAt& source, uint64_t count, std::span<const uint64_t> indexes) {
  if (!source || count == 0 || count > kMaxProofLeaves) return Fail(kErrLeafSource);
  std::vector<target> targets;
  targets.reserve(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i] >= count) return Fail(kErrRecordIndex);
    targets.push_back({indexes[i], i});
  }
  std::vector<Path> paths(indexes.size());
  if (targets.empty()) return paths;
  std::sort(targets.begin(), targets.end(), [](const target& a, const target& b) { return a.index < b.index; });
  leafStream in{source, count * 32};
  VEMRA_TRY(proofsAt(in, 0, count, targets, paths));
  return paths;
}

Status VerifyRecord(std::string_view record, const Digest& top_root, const RecordProof& proof) {
  if (!validDatasetID(proof.dataset_id)) return Fail(kErrDatasetID);
  VEMRA_ASSIGN(Digest salt, decodeHash(proof.salt));
  Digest leaf = Leaf(salt, record);
  uint64_t size = static_cast<uint64_t>(proof.size);
  VEMRA_ASSIGN(Digest dataset_root, pathRoot(static_cast<uint64_t>(proof.index), size, proof.path, leaf));
  Digest dataset_leaf = DatasetLeaf(proof.dataset_id, size, dataset_root);
  VEMRA_ASSIGN(Digest top, pathRoot(static_cast<uint64_t>(proof.dataset_index),
                                    static_cast<uint64_t>(proof.dataset_count), proof.dataset_path, dataset_leaf));
  if (top != top_root) return Fail(kErrTopRootMismatch);
  return Ok();
}

}  // namespace vemra::commit
