// Helpers shared by the files of the package builder.
#ifndef VEMRA_PLATFORM_TIDEWELL_PACK_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_PACK_INTERNAL_H_

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <thread>
#include <mutex>
#include <deque>

#include "base/base.h"
#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/inventory/inventory.h"
#include "platform/tidewell/pack/pack.h"
#include "platform/tidewell/sanitize/sanitize.h"
#include "platform/tidewell/seal/seal.h"
#include "scanning/scanning.h"

namespace vemra::pack {

// The builder's error codes (see pack.h for which operation gives which).
inline constexpr ErrorCode kErrOutDirRequired{"pack: OutDir required"};
inline constexpr ErrorCode kErrInsideSource{"pack: output/work must be outside source folder"};
inline constexpr ErrorCode kErrTestKeyLength{"pack: test key must be 32 bytes"};
// A given Seed outside ±(2^53 - 1): pack-report.json could not hold it.
inline constexpr ErrorCode kErrSeedRange{"pack: seed out of range"};
// Stops the spooling of a file over kMaxFileNames names; the file is then
// counted as inventory::kSkipTooManyNames, never Scan's failure.
inline constexpr ErrorCode kErrAttributeLimit{"pack: attribute limit"};
inline constexpr ErrorCode kErrNilIterator{"pack: nil external iterator"};
inline constexpr ErrorCode kErrDatasetIDCollision{"pack: dataset id collision"};
inline constexpr ErrorCode kErrTruncatedStaging{"pack: truncated encrypted staging record"};
inline constexpr ErrorCode kErrDirNotPrivate{"pack: work/output directory must be private and not a symlink"};
// The private state would be longer than the strict decoder reads back, so
// the package could never be opened again.
inline constexpr ErrorCode kErrStateTooLarge{"pack: private state too large"};
inline constexpr ErrorCode kErrInvalidHashKey{"pack: invalid hash/key"};

inline constexpr ErrorCode kErrNilScanResult{"pack: nil scan result"};
inline constexpr ErrorCode kErrInvalidSigningKey{"pack: invalid signing key"};
inline constexpr ErrorCode kErrCatalogChanged{"pack: catalog changed after scan"};
inline constexpr ErrorCode kErrSampleIndex{"pack: sample index out of range"};
inline constexpr ErrorCode kErrMissingLocalRecord{"pack: missing local record"};

inline constexpr ErrorCode kErrStateType{"pack: unsafe private state permissions/type"};
inline constexpr ErrorCode kErrStateSymlink{"pack: symlink in private state path"};
inline constexpr ErrorCode kErrStateAncestor{"pack: unsafe private state ancestor permissions"};
inline constexpr ErrorCode kErrStateAuth{"pack: private state authentication failed; rebuild legacy/stale package"};
inline constexpr ErrorCode kErrStaleState{"pack: stale private state binding"};
inline constexpr ErrorCode kErrLocalStateMismatch{"pack: local state mismatch"};
inline constexpr ErrorCode kErrPseudonymKey{"pack: invalid private pseudonym key; rebuild legacy package"};
inline constexpr ErrorCode kErrLocalDatasetMismatch{"pack: local dataset mismatch"};

inline constexpr ErrorCode kErrLocalSealedSignature{"pack: local sealed signature"};
inline constexpr ErrorCode kErrLocalSealedConsent{"pack: local sealed consent binding"};
inline constexpr ErrorCode kErrConsentKeyIdentity{"pack: consent key identity mismatch"};
inline constexpr ErrorCode kErrLocalKeyCommitment{"pack: local key commitment"};
inline constexpr ErrorCode kErrExplicitConsent{"pack: explicit consent required"};
inline constexpr ErrorCode kErrSigningKeyUnavailable{"pack: signing key unavailable"};

inline constexpr ErrorCode kErrSubjectMismatch{"pack: subject mismatch"};
inline constexpr ErrorCode kErrCatalogBinding{"pack: catalog binding"};
inline constexpr ErrorCode kErrCommitmentCount{"pack: commitment dataset count"};
inline constexpr ErrorCode kErrCommitmentBinding{"pack: commitment dataset binding"};
inline constexpr ErrorCode kErrTopRootBinding{"pack: top root binding"};
inline constexpr ErrorCode kErrConsentTextBinding{"pack: consent text binding"};
inline constexpr ErrorCode kErrConsentStatementBinding{"pack: consent statement binding"};
inline constexpr ErrorCode kErrCiphertextBinding{"pack: ciphertext binding"};
inline constexpr ErrorCode kErrWrapBinding{"pack: wrap binding"};
inline constexpr ErrorCode kErrWrapEnc{"pack: invalid wrap enc"};
inline constexpr ErrorCode kErrWrapCt{"pack: invalid wrap ct"};
inline constexpr ErrorCode kErrSamplesBinding{"pack: samples binding"};
inline constexpr ErrorCode kErrExpectedShowcase{"pack: expected showcase sample"};
inline constexpr ErrorCode kErrDuplicateShowcase{"pack: duplicate showcase"};
inline constexpr ErrorCode kErrShowcaseCount{"pack: showcase count"};
inline constexpr ErrorCode kErrSampleKind{"pack: invalid sample kind"};
inline constexpr ErrorCode kErrSampleDatasetIndex{"pack: sample dataset index"};
inline constexpr ErrorCode kErrSampleDatasetBinding{"pack: sample dataset binding"};

inline constexpr ErrorCode kErrNonce{"pack: 32-byte nonce required"};
inline constexpr ErrorCode kErrStatementMismatch{"pack: statement mismatch"};

// Domain-separation tags and the sanitiser record's policy version (its
// detector version is the detection engine's, scanning::kDetectorVersion).
inline constexpr std::string_view kSchemaIDTag = "vemra-qx-schema-id-v1";
inline constexpr std::string_view kChallengeTag = "vemra-qx-challenge-v1";
inline constexpr std::string_view kLocalSealedTag = "vemra-data-local-sealed-v1";
inline constexpr std::string_view kSanitizerPolicyVersion = "vemra-qx-sanitize-v2+released-headers-v1";
// A committed record whose bundle line, or whose sample line with the
// longest proof it could get, would exceed the strict decoder's limit
// (format::kMaxLineBytes) is counted "oversize_records" and never enters
// the package: every reader of the package would refuse it. kSampleOverhead
// is more than every byte of a sample line beside its record (kind,
// 64-sibling record path, 10-sibling dataset path, ids and numbers).
inline constexpr size_t kSampleOverhead = 8192;

// Seal's body: Seal with a boundary callback, called after each durable
// step (the crash-order tests stop there).
vemra::Result<Bundle> sealWithBoundary(const Context& ctx, const ScanResult* scanned, const format::KeyFile& keys,
                                       const Boundary& boundary);

namespace detail {

// The builder's own files; the package's public files are format's.
inline constexpr std::string_view kWorkName = "work";
// The committed records, as data.sealed seals them after the bundle's
// header line. (Builders before this one also left the whole bundle beside
// it as bundle.jsonl; nothing reads that copy, which upload removes with
// the work folder.)
inline constexpr std::string_view kRecordsName = "records.jsonl";
inline constexpr std::string_view kStateName = "state.json";
inline constexpr std::string_view kReportName = "pack-report.json";
inline constexpr std::string_view kLocatorName = ".pack-local.json";
inline constexpr std::string_view kSealedLocalName = ".pack-sealed.json";
inline constexpr std::string_view kLeavesSuffix = ".leaves";

// A copy of a given 32-byte test key (kErrTestKeyLength for another length,
// also 0), else 32 bytes of `entropy`.
vemra::Result<SecretArray<32>> secret32(const Entropy& entropy, const std::optional<std::string>& test_key);

// The 64 raw bytes of a key file's signing key: version 1 and sign_priv the
// seed and its own public half, else kErrInvalidSigningKey.
vemra::Result<SecretBytes> signingKey(const format::KeyFile& keys);

// The context's error when it is done, else `err`.
Error ctxError(const Context& ctx, Error err);

// True when `path` is `base` or lies inside it (both absolute and clean).
bool within(std::string_view base, std::string_view path);

// Creates `folder` and its missing parents as private folders, then
// requires a private folder; returns it open. kErrDirNotPrivate for a link,
// an untrusted ancestor or a folder that is not owner-only.
vemra::Result<UniqueFd> privateDir(std::string_view folder);

// The canonical JSON of `value`, created exclusively as a private file.
template <class T>
Status writeJSON(int dir, std::string_view name, const T& value) {
  VEMRA_ASSIGN(std::string bytes, format::Canonical(value));
  return files::WritePrivateFileAt(dir, name, bytes);
}

// `findings` as a catalog list sorted by kind; [] for none.
std::vector<format::Finding> findings(const std::map<std::string, int64_t>& counts);

// 32 bytes from exactly 64 lowercase hex digits, else kErrInvalidHashKey.
Status unhex(std::string_view text, std::span<uint8_t, 32> out);
vemra::Result<Digest> unhexDigest(std::string_view text);

// dir joined with name.
std::string join(std::string_view dir, std::string_view name);

// Opens an existing regular file for reading without following a link at
// its last component (files::OpenRegularFile; a link, a folder or another
// non-regular file is files::kErrNotPrivate, the layer's wording for a
// wrong type).
vemra::Result<UniqueFd> openRead(const std::string& path);
// The whole file, at most `limit` bytes (files::kErrFileSize beyond).
vemra::Result<std::string> readFile(const std::string& path, size_t limit = format::kMaxPackageFileBytes);

struct FileHash {
  std::string sha256;  // 64 hex
  int64_t size = 0;
};
// Streams a file through SHA-256; hashFd stops with ctx's error once it
// is cancelled (a sealed data file takes about a second per gigabyte).
vemra::Result<FileHash> hashFile(const std::string& path);
vemra::Result<FileHash> hashFd(const Context& ctx, int fd);

// The stamp of a file's status.
FileStamp Stamp(const struct ::stat& st);

// VerifyBindings, with data.sealed's digest taken from `read_back` (may be
// empty) while the file has its stamp, else read under `ctx`.
Status verifyBindings(const Context& ctx, std::string_view dir, bool consent_required,
                      const format::CatalogPredicate& predicate,
                      const std::shared_future<std::optional<SealedReadBack>>& read_back);
// VerifyLocal under `ctx`.
Status verifyLocal(const Context& ctx, std::string_view dir);

// Reads a whole file and fills `*out` leniently (undeclared keys ignored).
template <class T>
Status readJSON(const std::string& path, T* out) {
  VEMRA_ASSIGN(std::string bytes, readFile(path));
  VEMRA_ASSIGN(json::Value tree, json::Parse(bytes));
  T fresh{};
  VEMRA_TRY(json::Fill(tree, bytes, &fresh));
  *out = std::move(fresh);
  return Ok();
}

// A buffered writer over an owned descriptor. The first failure sticks.
class OutFile {
 public:
  explicit OutFile(UniqueFd fd) : fd_(std::move(fd)) {}
  OutFile(OutFile&&) = default;
  ~OutFile() = default;
  Status Write(std::string_view bytes);
  Status Flush();
  // Flushes and closes, reporting the close's error.
  Status Close();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string buf_;
  std::optional<Error> failure_;
};


// Closes `fd`, reporting its error (a close that fails may mean lost data).
Status closeFd(UniqueFd fd);

// The sanitising threads of a scan: the cores this process may use that no
// other runnable thread holds, less one for the reader and the merge; 1
// sanitises on the calling thread. Never more, so that the engine's time-out
// per value is never spent waiting for a core.
int FreeCores();

// Records wanted from records.jsonl (dataset id to indexes) and those read.
using Wanted = std::map<std::string, std::set<int64_t>, std::less<>>;
using Kept = std::map<std::pair<std::string, int64_t>, std::optional<format::ReleasedRecord>>;

// Puts each wanted record of records.jsonl (open as `fd`) into `*kept`,
// found by bisection over the file in the order the scan writes it (dataset
// by dataset as in `state`, each in index order) with positioned reads.
// False, with `*kept` partly filled, when one is not where that order puts
// it, its line does not decode to it, or a read fails: the file must then be
// read whole. Never moves the descriptor's offset.
bool FindRecordLines(int fd, const LocalState& state, const Wanted& wanted, Kept* kept);

// Scan with `workers` sanitising threads: the same package for any count.
// Sealed spool chunks a scan keeps in memory rather than on disk, in bytes:
// the first chunks in walk order, until they reach it.
inline constexpr size_t kHeldSpoolBytes = size_t{64} << 20;
vemra::Result<pack::ScanResult> ScanWithWorkers(const Context& ctx, std::string_view source, Options opt, int workers,
                                                size_t held_spool_bytes = kHeldSpoolBytes);

// Maps an error of the owner-only layer about a private path onto the
// private-state texts (PrivatePath).
Error privateStateError(const Error& err);

// ---------------------------------------------------------------------------
// The scan's spool
// ---------------------------------------------------------------------------

// A spool is a run of sealed chunks: u32le size of what follows, the
// nonce, then the sealed body (ciphertext and tag). A chunk's body is
// consecutive records, each its u32le size and then the record in a
// length-prefixed form that needs no escaping either way: u32le count, then
// per attribute u32le name size, name, u32le value size (kNullValue for
// null), value. A record with the names of the record before it in its
// chunk has kSameNames set in its count and holds only the value sizes and
// values; so each chunk reads on its own. A chunk is sealed once it holds
// kSpoolChunkBytes (or the file ends): one seal and one open for many
// records.
using seal::kSpoolPrefix;
// The plain bytes at which a chunk is sealed.
inline constexpr size_t kSpoolChunkBytes = size_t{64} << 10;
// Lines are handed on in blocks of this many bytes.
inline constexpr size_t kBlockBytes = size_t{1} << 20;

// Spooled records of one file, plain behind a blank prefix, and how many.
struct SpoolChunk {
  std::string bytes;
  size_t records = 0;
};

// The spool of one block of a delimited file's lines: its chunks, each
// full but the last, and what reading them counted. Chunks end with the
// block, so a block gives the same chunks on any thread.
struct SpooledBlock {
  SpooledBlock() = default;
  SpooledBlock(SpooledBlock&&) = default;
  SpooledBlock& operator=(SpooledBlock&&) = default;
  ~SpooledBlock() {
    for (SpoolChunk& c : chunks) Cleanse(c.bytes.data(), c.bytes.size());
  }
  std::vector<SpoolChunk> chunks;
  inventory::ReadStats stats;
  // Each name at the block's record (counted from 0) that has it first:
  // the file's limit on names is applied in order when the block is taken.
  std::vector<std::pair<std::string, size_t>> first_names;
  Status status;
  std::optional<Error> record_error;  // the spooling's own failure
};

// Whether a chunk being filled is to be sealed now.
bool chunkFull(const SpoolChunk& c);
// Counts `name` among a file's names; false when it is new and the file
// holds kMaxFileNames names already.
bool admitName(std::set<std::string, std::less<>>& names, const std::string& name);
// An empty chunk: a blank prefix and room for its records.
SpoolChunk newChunk();
// Appends one spooled record to the plain body of a chunk, without names
// when `same_names`.
void spoolRecord(const inventory::Record& record, bool same_names, std::string* out);
// Whether `record`'s names are `names`, in order (a spooled record and a
// record read for the spool are the same kind of map).
bool sameNames(const inventory::Record& record, const std::vector<std::string>& names);
// Spools the rows or records of one block of a delimited, jsonl or text
// file. Chunks end with the block: a block gives the same chunks on any
// thread. A record the spooling fails on ends the block without its chunk.
// A text file's blocks go through one `key_blocks` carry in order, so that
// the lines of a private key are cut wherever its blocks split it (null
// for any other kind).
SpooledBlock spoolBlock(const Context& ctx, std::string_view kind, const inventory::DelimitedShape& shape,
                        const inventory::LineBlock& block, sanitize::KeyBlockCarry* key_blocks = nullptr);
// Hands each record of a chunk's plain body to `fn`, in order; a body that
// is not whole records is kErrTruncatedStaging, after the records before.
// A record that `fn` leaves in place (it only reads it) is built over by
// the next, without allocating again.
Status unspoolChunk(std::string_view plain, const std::function<Status(sanitize::Values&&)>& fn);
// As unspoolChunk, into `out` from index `*next` on: its records become the
// chunk's, each built over the record that stood at its place, and `*next`
// moves past the last one read (on a failure, past the records before it).
// `out` keeps its entries beyond: the caller trims it once it is filled.
Status unspoolChunkInto(std::string_view plain, std::vector<sanitize::Values>& out, size_t* next);



// ---------------------------------------------------------------------------
// The package scan's steps: the spool (spool.cc), the dataset phase
// (dataset.cc) and the run that joins them (scan.cc)
// ---------------------------------------------------------------------------

// A spooled file: its staging key (zeroed when the scan returns) and what
// groups it.
struct FileState {
  SecretArray<32> stagingKey;
  // Its first sealed chunks, each as the spool would hold it, while the
  // scan's budget for them lasts; the spool holds the rest.
  std::vector<std::string> held;
  std::string spool;  // name in the work folder
  bool on_disk = false;  // whether any chunk went to the spool
  std::string kind;
  std::string fingerprint;
};

struct Group {
  std::string kind;
  std::string fingerprint;
  std::vector<size_t> files;  // into the file states, walk order
};

// The showcase draws: the same seed gives the same draws on every machine.
struct Sampler {
  SplitMix64 gen;
  uint64_t next() { return gen.Next(); }
  // Uniform in [0, n], by rejection so no value is favoured.
  uint64_t upTo(uint64_t n) {
    uint64_t range = n + 1;
    if (range == 0) return next();
    uint64_t limit = UINT64_MAX - (UINT64_MAX % range);
    uint64_t v;
    do {
      v = next();
    } while (v >= limit);
    return v % range;
  }
};

// Spool nonces drawn from the random source in batches: a call per record
// costs more than sealing the record. Each nonce is used once; nonces are
// not secret, so the batch needs no clearing.
class NonceSource {
 public:
  Status Next(const Entropy& entropy, std::span<uint8_t, seal::kNonceSize> out) {
    if (used_ == pool_.size()) {
      VEMRA_TRY(entropy(pool_));
      used_ = 0;
    }
    std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
    return Ok();
  }

 private:
  std::array<uint8_t, 256 * seal::kNonceSize> pool_{};
  size_t used_ = pool_.size();
};

// Threads kept for the whole scan. Every dataset's reader and workers run
// on them: a thread that ends hands its allocator caches back, which costs
// the memory of every thread a page-table flush, once per thread and
// dataset if each dataset made its own.
class TaskThreads {
 public:
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  ~TaskThreads() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs each task on a thread of its own, at the same time, and `here` on
  // the calling thread; returns when all have returned.
  void Run(std::vector<std::function<void()>> tasks, const std::function<void()>& here) {
    std::unique_lock<std::mutex> lock(mu_);
    while (threads_.size() < tasks.size()) threads_.emplace_back([this] { serve(); });
    running_ = tasks.size();
    for (auto& t : tasks) queue_.push_back(std::move(t));
    cv_.notify_all();
    lock.unlock();
    here();
    lock.lock();
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      if (--running_ == 0) cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t running_ = 0;
  bool closing_ = false;
};

// Opens sealed spool chunks (each its nonce, then ciphertext and tag) with
// the staging key of the chunk's file, into one buffer that is wiped
// before it takes the next chunk and at the end.
class ChunkOpener {
 public:
  explicit ChunkOpener(const std::vector<FileState>& files) : files_(files) {}
  ChunkOpener(const ChunkOpener&) = delete;
  ChunkOpener& operator=(const ChunkOpener&) = delete;
  ~ChunkOpener() { Cleanse(plain_.data(), plain_.size()); }

  // The plain body, good until the next call.
  Result<std::string_view> Open(size_t file, std::string_view sealed) {
    if (!gcm_ || file != file_) {
      VEMRA_ASSIGN(seal::Gcm gcm, seal::Gcm::New(files_[file].stagingKey.span()));
      gcm_ = std::move(gcm);
      file_ = file;
    }
    VEMRA_TRY(seal::OpenSpoolChunk(*gcm_, sealed, &plain_));
    return std::string_view(plain_);
  }

 private:
  const std::vector<FileState>& files_;
  std::optional<seal::Gcm> gcm_;
  size_t file_ = 0;
  std::string plain_;
};

struct DatasetWork;
class SaltsAhead;
class SpoolLanes;
class BlockPool;

class Scanner {
 public:
  Scanner(const Context& ctx, Options& opt, int workers, size_t held_spool_bytes)
      : ctx_(ctx), opt_(opt), workers_(workers), heldLeft_(held_spool_bytes) {}

  vemra::Result<pack::ScanResult> Run(std::string_view source_in);

 private:
  void emit() {
    if (opt_.Progress) opt_.Progress(progress_);
  }
  // Seals the plain body after the blank prefix of `buf` in place and
  // fills the prefix.
  Status sealSpooled(seal::Gcm& gcm, std::string* buf) {
    std::array<uint8_t, seal::kNonceSize> nonce;
    VEMRA_TRY(nonces_.Next(opt_.Entropy, nonce));
    return seal::SealSpoolChunk(gcm, nonce, buf);
  }
  Status spoolFile(int work, const inventory::File& file, size_t position, SpoolLanes* lanes, BlockPool* pool);
  Status spoolAll(int work, const std::vector<inventory::File>& files);
  // The dataset phase of one dataset, in named steps: its pseudonym key,
  // its records read back from the spool, sanitised (here or on workers)
  // and committed in order, then its state and catalog entry.
  Status datasetPhase(int work, OutFile& records, const std::string& id, const Group& group,
                      const scanning::Engine& engine, Sampler& sampler, pack::ScanResult& out);
  SecretArray<32> pseudonymKey(const std::string& id, Status* status);
  Status readSpooled(int work, const Group& group, const std::function<Status(sanitize::Values&&)>& fn);
  // The group's spooled chunks, sealed, file by file in order.
  Status readSealedSpool(int work, const Group& group,
                         const std::function<Status(size_t file, std::string_view sealed)>& fn);
  Status sanitizeSerially(int work, const Group& group, const sanitize::Sanitizer& sanitizer, DatasetWork& w,
                          OutFile& records, Sampler& sampler);
  Status sanitizeInParallel(int work, const Group& group, const sanitize::Sanitizer& sanitizer, DatasetWork& w,
                            OutFile& records, Sampler& sampler);
  // The records in order, up to the first that fails; salts made ahead
  // when `salts` is given.
  Status commitRecords(DatasetWork& w, std::span<const sanitize::RecordResult> results, OutFile& records,
                       Sampler& sampler, SaltsAhead* salts = nullptr);
  Status catalogDataset(DatasetWork& w, const Group& group, pack::ScanResult& out);

  const Context& ctx_;
  Options& opt_;
  int workers_;  // sanitising threads; 1 sanitises on the calling thread
  size_t heldLeft_;  // of the bytes of sealed chunks that may stay in memory
  Progress progress_;
  SecretArray<32> saltKey_;
  std::vector<FileState> files_;
  std::map<std::string, Group> groups_;  // kind 0x00 fingerprint
  inventory::Skipped skipped_;
  NonceSource nonces_;
  TaskThreads threads_;
};

}  // namespace detail
}  // namespace vemra::pack

#endif  // VEMRA_PLATFORM_TIDEWELL_PACK_INTERNAL_H_
