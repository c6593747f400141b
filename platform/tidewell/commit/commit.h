// commit: salted Merkle commitments of an upload package's records, and the
// record proofs that reveal one record without revealing any other.
//
// Every record gets a secret salt, Salt(salt key, dataset id, index); its
// leaf is Leaf(salt, record bytes). The leaves of a dataset, in record order,
// form one tree whose root is folded with the dataset id and record count
// into a DatasetLeaf; the dataset leaves, in package order, form the top
// tree whose root is the package's one 32-byte commitment. Both trees have
// the RFC 6962 shape (leaf and node inputs separated by a leading 0x00 or
// 0x01 byte; n > 1 leaves split at the largest power of two below n), and
// audit paths are RFC 6962 audit paths, deepest sibling first.
//
//   commit::Builder b;
//   for (i, record) ...  b.Add(commit::Leaf(commit::Salt(key, id, i), record));
//   VEMRA_ASSIGN(Digest root, b.Root());
//   Digest top = commit::TopRoot({commit::DatasetLeaf(id, b.Count(), root)});
//   ...
//   Status ok = commit::VerifyRecord(record, top, proof);
//
// The record bytes are always the caller's: the package builder and the
// verifiers hash each sanitised record's canonical JSON form.
//
// Hashes travel as text as exactly 64 lowercase hex characters; upper case
// is refused. Nothing here keeps state between calls.
#ifndef VEMRA_PLATFORM_TIDEWELL_COMMIT_COMMIT_H_
#define VEMRA_PLATFORM_TIDEWELL_COMMIT_COMMIT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/tidewell/format/format.h"

namespace vemra::commit {

inline constexpr ErrorCode kErrEmptyDataset{"commit: empty dataset"};
inline constexpr ErrorCode kErrLeafCountOverflow{"commit: leaf count overflow"};
inline constexpr ErrorCode kErrNilLeafWriter{"commit: nil leaf writer"};
inline constexpr ErrorCode kErrTopIndexOutOfRange{"commit: top index out of range"};
inline constexpr ErrorCode kErrHashLength{"commit: hash must be 64 lowercase hex characters"};
inline constexpr ErrorCode kErrLowercaseHex{"commit: invalid lowercase hex"};
inline constexpr ErrorCode kErrTreePosition{"commit: invalid tree position or path length"};
inline constexpr ErrorCode kErrMissingSibling{"commit: missing sibling"};
inline constexpr ErrorCode kErrExtraSiblings{"commit: extra siblings"};
inline constexpr ErrorCode kErrDatasetID{"commit: invalid dataset_id"};
inline constexpr ErrorCode kErrTopRootMismatch{"commit: top root mismatch"};
inline constexpr ErrorCode kErrLeafSource{"commit: invalid leaf source or size"};
inline constexpr ErrorCode kErrRecordIndex{"commit: record index out of range"};

// The most leaves that Proofs serves (2^58 - 1): a leaf file of that many
// leaves is 2^63 - 32 bytes, the largest a file offset can address.
inline constexpr uint64_t kMaxProofLeaves = (uint64_t{1} << 58) - 1;
// The most siblings an audit path may have.
inline constexpr size_t kMaxPathLength = 64;

// The proof of one record, as carried in samples and challenge answers.
using RecordProof = format::RecordProof;

// An audit path: sibling hashes as 64 lowercase hex each, deepest first.
// Empty in a tree of one leaf.
using Path = std::vector<std::string>;

// The record's salt: HMAC-SHA256 keyed with the package's salt key (any
// length) over "vemra-qx-salt-v1" 0x00 || dataset id || 0x00 || u64be(index).
Digest Salt(std::span<const uint8_t> key, std::string_view dataset_id, uint64_t index);
// The same under a salt key set up once, for the salts of many records.
Digest Salt(const HmacSha256Key& key, std::string_view dataset_id, uint64_t index);

// out[k] = Salt(key, dataset_id, first + k), many at once.
void Salts(const HmacSha256Key& key, std::string_view dataset_id, uint64_t first, std::span<Digest> out);

// The record leaf: SHA-256(0x00 || salt || record).
Digest Leaf(const Digest& salt, std::string_view record);
// out[k] = Leaf(salts[k], records[k]), many at once.
void Leaves(std::span<const Digest> salts, std::span<const std::string_view> records, std::span<Digest> out);

// The dataset leaf, which enters the top tree as it is:
// SHA-256(0x00 "vemra-qx-dataset-v1" 0x00 || id || 0x00 || u64be(count) || root).
Digest DatasetLeaf(std::string_view dataset_id, uint64_t count, const Digest& root);

// A streaming tree builder: slot i holds the root of a complete subtree of
// 2^i leaves exactly when bit i of `count` is set, older leaves in higher
// slots. Fixed size whatever the leaf count; the zero value is empty. Add
// costs one node hash per trailing set bit of `count`.
struct Builder {
  uint64_t count = 0;
  std::array<Digest, 64> stack{};

  // Appends one leaf. Reaching 2^64 - 1 leaves stops the program (no caller
  // comes near it).
  void Add(const Digest& leaf);
  // Appends leaves in order, as that many calls of Add would; whole
  // aligned subtrees have their nodes made side by side (Sha256Many).
  void Add(std::span<const Digest> leaves);
  uint64_t Count() const { return count; }
  // The RFC 6962 tree hash of the leaves added (a single leaf is its own
  // root); kErrEmptyDataset when none was added.
  Result<Digest> Root() const;
};

// The tree hash of `leaves` in order; SHA-256 of empty input for none, the
// element itself for one.
Digest TopRoot(std::span<const Digest> leaves);

// The audit path of leaves[index] in the top tree; kErrTopIndexOutOfRange
// for an index outside the list. Recomputes sibling roots at every level:
// meant for the short list of dataset leaves.
Result<Path> TopPath(std::span<const Digest> leaves, int64_t index);

// Writer of one dataset's leaf file: 32 raw bytes per leaf, in record order,
// nothing else. The first failure is kept: every later Add returns it and
// writes nothing.
struct LeafFile {
  Writer writer;
  uint64_t written = 0;
  std::optional<Error> failure;

  // Writes the leaf in one write. Errors: the kept failure; kErrNilLeafWriter
  // (kept) without a writer; the writer's error (kept) when it refuses;
  // kErrLeafCountOverflow (not kept) at 2^64 - 1 leaves.
  Status Add(const Digest& leaf);
};

// A leaf file over `w`, with no leaf written and no failure.
LeafFile NewLeafFile(Writer w);

// The audit paths of leaves `indexes` of a tree of `count` leaves whose leaf
// file `source` holds, one path per index in request order (an index asked
// twice gets the same path twice). Reads the first 32 * count bytes of the
// source once, front to back, through a 64 KiB buffer, and holds in memory
// only the requested paths; bytes beyond are ignored.
// Errors: kErrLeafSource (no source, count 0 or above kMaxProofLeaves);
// kErrRecordIndex for an index not below count (the source is then not
// read); kErrUnexpectedEof for a source shorter than 32 * count; a read
// error as the source reports it. No paths on failure.
Result<std::vector<Path>> Proofs(const ReaderAt& source, uint64_t count, std::span<const uint64_t> indexes);

// Checks that `proof` places `record` under `top_root`, in this order:
// kErrDatasetID (1 to 64 of a-z, 0-9 and '-', not first); the salt's
// kErrHashLength / kErrLowercaseHex; the dataset path, then the top path:
// kErrTreePosition (size 0, index not below size, over 64 siblings),
// kErrMissingSibling, kErrExtraSiblings, or a sibling's hex error;
// kErrTopRootMismatch. Signed fields are taken as unsigned of the same bits,
// so a negative index is out of range. The proof's dataset id, size and
// count are not compared with any commitment: callers do that.
Status VerifyRecord(std::string_view record, const Digest& top_root, const RecordProof& proof);

}  // namespace vemra::commit

#endif  // VEMRA_PLATFORM_TIDEWELL_COMMIT_COMMIT_H_
