// pack: the package builder. It turns a seller's private folder into an
// upload package and keeps that package honest until it is uploaded:
//
//   - Scan walks the folder, spools every record encrypted under a per-file
//     staging key into the private work folder, groups the files into
//     datasets, sanitises and commits every record (one salted Merkle tree
//     per dataset), profiles the attributes, draws five showcase records per
//     dataset and writes catalog.json and pack-report.json.
//   - Seal seals the record bundle (its header line, then the committed
//     records straight from the work folder) into data.sealed under a fresh
//     data key, wraps that key to the seller (wrapped-self.json), writes the
//     showcase samples with their proofs (samples.jsonl) and publishes the
//     signed private state (state.json, .pack-local.json, .pack-sealed.json).
//   - Consent signs the consent and catalog statements and replaces the
//     three consent files in a fixed, crash-safe order.
//   - VerifyLocal binds every package file to the signed catalog statement
//     without any key and without decrypting anything.
//   - Open / OpenForConsent reopen a package with its authenticated private
//     state; AnswerChallenge reveals the records that a marketplace nonce
//     chooses, with their proofs.
//
//   VEMRA_ASSIGN(pack::ScanResult scanned, pack::Scan(ctx, src, {.OutDir = out}));
//   VEMRA_ASSIGN(pack::Bundle bundle, pack::Seal(ctx, scanned, keys));
//   VEMRA_TRY(pack::Consent(bundle, text, now));
//   VEMRA_TRY(pack::VerifyLocal(out));
//   ...
//   VEMRA_ASSIGN(pack::Bundle opened, pack::Open(ctx, out));
//   VEMRA_ASSIGN(auto answers, pack::AnswerChallenge(ctx, &opened, nonce, statement));
//
// Every package file is created exclusively as a private file and never
// replaced (the consent files alone are replaced, atomically and durably);
// a failing step leaves what it wrote. Errors begin with "pack: " and carry
// no path and no value of the data; errors of the layers below pass through
// unchanged. The kErr codes named below live in pack/internal.h: no caller
// outside the builder tells them apart, so they are not part of this
// interface. Staging keys, the salt key, the data key and the pseudonym keys
// live in secret buffers or are zeroed with the records that hold them.
#ifndef VEMRA_PLATFORM_TIDEWELL_PACK_PACK_H_
#define VEMRA_PLATFORM_TIDEWELL_PACK_PACK_H_

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/inventory/inventory.h"

namespace vemra::pack {

// ===========================================================================
// Fixed texts and limits
// ===========================================================================

// Most distinct attribute names in one file.
inline constexpr size_t kMaxFileNames = 4096;
// Largest seed that canonical JSON can write: 2^53 - 1.
inline constexpr int64_t kMaxSeed = (int64_t{1} << 53) - 1;

// A dataset with more attributes than a catalog lists
// (format::kMaxCatalogAttributes): the one scan error a caller tells apart,
// so that it can say which limit the folder's files passed.
inline constexpr ErrorCode kErrDatasetTooWide{"pack: dataset too wide"};

// Skip reasons that Scan adds to the walk's.
inline constexpr std::string_view kSkipUnsupportedType = "unsupported_type";
inline constexpr std::string_view kSkipUnreadable = "unreadable";
inline constexpr std::string_view kSkipMalformed = "malformed_records";
inline constexpr std::string_view kSkipOversize = "oversize_records";

// ===========================================================================
// Records
// ===========================================================================

// pack-report.json.
struct Report {
  int64_t Files = 0;        // files of catalogued datasets
  int64_t Records = 0;      // committed records
  int64_t Quarantined = 0;  // records the sanitiser refused, all datasets
  int64_t Bytes = 0;        // bytes of every walked file
  int64_t ScanMilliseconds = 0;
  int64_t Seed = 0;
};
VEMRA_JSON_FIELDS(Report, VEMRA_FK(Files, "files"), VEMRA_FK(Records, "records"),
                  VEMRA_FK(Quarantined, "quarantined"), VEMRA_FK(Bytes, "bytes"),
                  VEMRA_FK(ScanMilliseconds, "scan_ms"), VEMRA_FK(Seed, "seed"))

// The private state of one dataset. Holds a secret: zeroed when destroyed.
struct DatasetState {
  std::string pseudonym_key;  // 64 hex
  std::string id;
  int64_t count = 0;
  std::string root;                // 64 hex
  std::vector<int64_t> showcase;   // ascending, 1 to 5
  ~DatasetState();
};
VEMRA_JSON_FIELDS(DatasetState, VEMRA_F(pseudonym_key), VEMRA_F(id), VEMRA_F(count), VEMRA_F(root),
                  VEMRA_F(showcase))

// The private state of a package (work/state.json). Holds the salt key:
// zeroed when destroyed.
struct LocalState {
  std::string work_dir;  // absolute
  std::string salt_key;  // 64 hex
  std::vector<DatasetState> datasets;  // ascending id order
  ~LocalState();
};
VEMRA_JSON_FIELDS(LocalState, VEMRA_F(work_dir), VEMRA_F(salt_key), VEMRA_F(datasets))

// .pack-local.json: where the work folder is.
struct Locator {
  std::string work_dir;
};
VEMRA_JSON_FIELDS(Locator, VEMRA_F(work_dir))

// .pack-sealed.json: the sealed predicate and state digest, signed.
struct SealedLocal {
  format::CatalogPredicate predicate;  // consent_sha256 empty
  std::string signature;               // 128 hex, Ed25519
  std::string state_sha256;            // 64 hex
};
VEMRA_JSON_FIELDS(SealedLocal, VEMRA_F(predicate), VEMRA_F(signature), VEMRA_F(state_sha256))

// The bytes that .pack-sealed.json signs: "vemra-data-local-sealed-v1", one zero byte,
// the canonical JSON of {predicate, state_sha256}.
Result<std::string> SigningBytes(const SealedLocal& sealed);

// ===========================================================================
// Scan
// ===========================================================================

// Progress of the spool phase.
struct Progress {
  int64_t FilesDone = 0;    // files begun
  int64_t RecordsDone = 0;  // records spooled
  int64_t BytesDone = 0;    // bytes of files begun
};

// Records of a file read by an outside reader: each call gives the next
// record, std::nullopt at the end of the file, or an error.
using RecordIterator = std::function<Result<std::optional<inventory::Record>>()>;
// The reader of parquet files: an iterator for the absolute path, or an
// error. An empty iterator without an error is kErrNilIterator.
using ExternalReader = std::function<Result<RecordIterator>(const Context&, const std::string&)>;

struct Options {
  std::string OutDir;   // required; made absolute
  std::string WorkDir;  // default OutDir/work; must not exist
  // Showcase sampler seed; 0 draws one inside ±kMaxSeed. A given seed
  // outside that range is refused (kErrSeedRange) before any work.
  int64_t Seed = 0;
  std::string UploadID;  // default 26 hex digits of fresh random bytes
  int64_t CreatedAt = 0; // default now (Unix seconds)
  inventory::Limits Limits;
  std::function<void(const pack::Progress&)> Progress;
  // Called on this thread when no record is left to package, before Scan
  // fails on the empty catalog, with what was left out by reason and the
  // count of records withheld (0: no file gave a record; else every record
  // given was withheld): so that a caller can say why there is nothing to
  // package.
  std::function<void(const inventory::Skipped&, int64_t withheld)> NoRecords;
  pack::ExternalReader ExternalReader;
  // The random source of everything Scan and Seal draw: the upload id and
  // the seed when not given, the salt key, the staging and pseudonym keys,
  // the spool nonces, the data key and the sealing nonces. Empty: the
  // system's. Called on the calling thread only, in an order fixed by the
  // source folder, so that a source of fixed bytes replays a whole package
  // byte for byte, wrapped-self.json aside (seal::Wrap takes its ephemeral
  // key from the system alone) and pack-report.json's elapsed time.
  vemra::Entropy Entropy;
  // Fixed keys for tests; each exactly 32 bytes when present.
  std::optional<std::string> TestSaltKey;
  std::optional<std::string> TestDEK;
};

struct ScanResult {
  format::Catalog Catalog;  // exactly as written to catalog.json
  pack::Report Report;
  Options opt;        // in effect after the defaults were filled in
  LocalState state;
};

// Turns `source` into a scanned package in opt.OutDir (see the header
// comment), in this order: the context; OutDir (kErrOutDirRequired);
// output or work folder within the source (kErrInsideSource); a given seed
// (kErrSeedRange); the test salt key (kErrTestKeyLength); the new private
// work folder (an existing one is the system's kErrExist); the walk; the
// detection engine; the spool phase (a file of more than 4,096 names is
// counted as inventory::kSkipTooManyNames and unreadable files are counted,
// neither fatal); dataset ids (kErrDatasetIDCollision); the dataset phase
// (kErrTruncatedStaging, the sanitiser's errors); catalog validation
// ("tidewell: invalid ..."; an empty folder fails with "datasets"); the
// state size (kErrStateTooLarge); the private output folder
// (kErrDirNotPrivate); catalog.json and pack-report.json. Nothing is rolled back: files written
// before a failure stay. Progress goes to opt.Progress on this thread.
vemra::Result<pack::ScanResult> Scan(const Context& ctx, std::string_view source, Options opt);

namespace testing {
// Makes every later Scan sanitise on `workers` threads whatever the
// machine's load (0: the free cores again), so that a test or test-only
// build takes the paths of many threads on a busy machine too; the package
// is the same for any count. The shipped program never calls it.
void ForceScanWorkers(int workers);
}  // namespace testing

// ===========================================================================
// Opened package
// ===========================================================================

// Which file a read saw, and in which state: device, inode, size and the
// modification and change times in nanoseconds.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// data.sealed as Seal read it back from disk, to its end, while writing it:
// the digest of the bytes read (found byte for byte the bytes written, so
// the digest sealing made of those) and the file's stamp after the last
// write, which it still had when the read ended.
struct SealedReadBack {
  std::string sha256;  // 64 hex
  FileStamp stamp;
};

// An opened package, from Seal, OpenForConsent or Open.
struct Bundle {
  std::string Dir;  // the package folder as passed (absolute after Seal)
  format::Catalog Catalog;
  format::CatalogPredicate Predicate;  // consent_sha256 empty until consent
  format::KeyFile keys;                // empty when opened by Open
  LocalState state;                    // authenticated private state
  // Set by Seal alone, for VerifyLocal(const Bundle&): the read-back, which
  // may still be running (nullopt when it failed).
  std::shared_future<std::optional<SealedReadBack>> sealed_read;
};

// ===========================================================================
// Seal
// ===========================================================================

// Called with the name of each durable step of sealing just completed, in
// this order: "ciphertext", "wrapped", "samples", "created", "written",
// "synced", "published", "durable", "locator", "sealed". An error stops
// sealing at once; what was written stays.
using Boundary = std::function<Status(std::string_view step)>;

// Seals a scanned package (see the header comment). Errors, in order:
// kErrNilScanResult; kErrInvalidSigningKey (sign_priv not 64 bytes of seed
// and its public half, or version not 1); kErrInvalidHashKey (wrap_priv); the
// X25519 key's error; kErrCatalogChanged (catalog.json not the scan's canonical
// catalog, byte for byte); kErrTestKeyLength; a taken data.sealed (sealing runs
// once); the context's error once it is cancelled while the records are sealed
// (data.sealed then stays partly written, like every file written before a
// failure); Encrypt, Wrap, Proofs, TopPath errors; the publication errors of
// the private state. The data key is cleared on every way out. The returned
// bundle's predicate lacks only consent_sha256. Two reads run beside the
// sealing on threads of their own: the showcase samples (taken, or their error
// returned, at their step) and data.sealed read back as it is written
// (Bundle::sealed_read).
vemra::Result<Bundle> Seal(const Context& ctx, const pack::ScanResult* scanned, const format::KeyFile& keys);

// The samples of kind `kind` at `indexes` (one list per dataset of the
// state, in its order; repeats give one sample each), with their proofs,
// read from the work folder's records.jsonl (just their lines, found by
// bisection, while the file is in the scan's order) and leaf files. Errors:
// kErrInvalidHashKey, kErrSampleIndex, kErrMissingLocalRecord, file and
// decoding errors, Proofs and TopPath errors. No samples on failure.
vemra::Result<std::vector<format::Sample>> Samples(const Bundle& bundle, const std::vector<std::vector<int64_t>>& indexes,
                                           std::string_view kind);

// The dataset leaves of the top tree, one per dataset state in order
// (kErrInvalidHashKey for a root that is not 64 lowercase hex).
vemra::Result<std::vector<Digest>> TopLeaves(const LocalState& state);

// ===========================================================================
// Private local state
// ===========================================================================

// Publishes `bytes` at `target` (a new name in a private folder) with
// files::PublishPrivateFile, never replacing (an existing target is
// kErrExist and stays as it was): an unnamed file, or where the file system
// lacks one an exclusive private ".state-<32 hex>" file, written, fsynced
// and linked into place, then the folder fsynced. `boundary` (may be empty)
// is the publication's step hook: "created", "written", "synced",
// "published", "durable". No temporary name outlives the call; a failure
// before the link leaves no target.
Status PublishPrivateState(std::string_view target, std::string_view bytes, const Boundary& boundary);

// Judges an existing private folder (folder = true) or regular file:
// kErrStateSymlink (an ancestor is a link or no folder), kErrStateAncestor
// (an ancestor not trusted), kErrStateType (the object a link, of the wrong
// kind or not owner-only); other errors of the owner-only layer and the
// system (a missing object: kErrNotExist) as they are.
Status PrivatePath(std::string_view path, bool folder);

// Loads .pack-local.json, state.json and .pack-sealed.json of bundle->Dir
// into bundle->state, authenticated with bundle->Predicate.seller_sign_key
// and bound to bundle->Predicate (consent digest aside). Errors: file and
// reader errors; PrivatePath's; kErrStateAuth; kErrStaleState; the strict
// decoder's (a state.json above 262,144 bytes); kErrLocalStateMismatch;
// kErrInvalidHashKey; kErrPseudonymKey; kErrLocalDatasetMismatch. Nothing
// is written; on failure bundle->state is not to be used.
Status LoadPrivateState(Bundle* bundle);

// ===========================================================================
// Consent and opening
// ===========================================================================

// Writes one consent file (full path, bytes).
using ConsentPublisher = std::function<Status(const std::string& path, std::string_view bytes)>;

// Opens a sealed or consented package in `dir` owned by `keys`, with its
// data key checked against the key commitment (the key is cleared at once).
// Errors: kErrInvalidSigningKey, kErrInvalidHashKey, the X25519 error
// (before any file is read); on a sealed package kErrLocalSealedSignature,
// kErrLocalSealedConsent, the predicate rules; on a consented one
// VerifyLocal's; kErrConsentKeyIdentity; VerifyBindings' (consent not
// required); Unwrap's; kErrLocalKeyCommitment; those of files::OpenParent
// for the folder the consent will publish into; LoadPrivateState's.
vemra::Result<Bundle> OpenForConsent(std::string_view dir, const format::KeyFile& keys);

// The consent, published with ReplaceConsentFile.
Status Consent(Bundle* bundle, std::string_view text, int64_t accepted_at);

// Signs the consent statement over `text` and the catalog statement whose
// predicate carries the text's digest, removes catalog.dsse.json, then
// publishes consent.txt, consent.dsse.json and catalog.dsse.json in that
// order through `publisher`. Errors: kErrExplicitConsent (no bundle, or a
// text of white space only; nothing written), kErrSigningKeyUnavailable,
// signing errors (nothing written); the package folder's, judged as by
// files::OpenParent, and files::kErrPathType when one of the three names
// holds anything but a regular file (both before anything is removed); the
// removal's, the publisher's first.
// Interrupted part-way, the package has no catalog statement and reads as
// not consented. On success bundle->Predicate carries the new digest.
Status ConsentWithPublisher(Bundle* bundle, std::string_view text, int64_t accepted_at,
                            const ConsentPublisher& publisher);

// Replaces `path` with `bytes` atomically and durably: an exclusive
// ".consent-" temporary file, written, flushed and closed, renamed over the
// path, then the folder flushed. The temporary name never survives.
Status ReplaceConsentFile(const std::string& path, std::string_view bytes);

// Opens a consented package for upload, without keys: VerifyLocal, the
// signed predicate, catalog.json, LoadPrivateState. Their errors, and
// ctx's error once it is cancelled while data.sealed is read.
vemra::Result<Bundle> Open(const Context& ctx, std::string_view dir);

// ===========================================================================
// Local verification
// ===========================================================================

// SignedCatalog, then VerifyBindings with consent required. Reads only;
// needs no key and decrypts nothing.
Status VerifyLocal(std::string_view dir);

// VerifyLocal(bundle.Dir), except that data.sealed is not read once more
// while the file under that name has the stamp of bundle.sealed_read (the
// same file, unchanged in size, modification and change time since Seal's
// last write), waited for when its check comes: its digest and size are then
// the read-back's. The same checks in the same order, with the same errors,
// with two things unseen: a change in place that keeps the whole
// stamp (none can where the file system gives a change a time finer than
// the last one read, as Linux's multigrain times do; else one within a tick
// of the clock that stamps files), and another writer's change, made while
// Seal was still writing, to bytes already read back.
Status VerifyLocal(const Bundle& bundle);

// The catalog predicate of catalog.dsse.json, verified with its own
// seller_sign_key: Decode errors, kErrInvalidHashKey, VerifyStatement's
// errors, kErrSubjectMismatch.
vemra::Result<format::CatalogPredicate> SignedCatalog(std::string_view dir);

// Binds catalog.json, the commitment, the consent files (when
// `consent_required`), data.sealed, wrapped-self.json and samples.jsonl to
// `predicate` (errors in that order: kErrInvalidHashKey, Decode/Validate,
// kErrCatalogBinding, kErrCommitmentCount, kErrCommitmentBinding,
// kErrTopRootBinding, kErrConsentTextBinding, kErrConsentStatementBinding,
// kErrCiphertextBinding, kErrWrapBinding, kErrWrapEnc, kErrWrapCt,
// kErrSamplesBinding, per sample line kErrExpectedShowcase, VerifySample's,
// kErrDuplicateShowcase, base's kErrUnexpectedEof for a last line without
// its line feed, then kErrShowcaseCount).
Status VerifyBindings(std::string_view dir, bool consent_required, const format::CatalogPredicate& predicate);

// Checks one sample against the commitment: kErrSampleKind,
// kErrSampleDatasetIndex, kErrSampleDatasetBinding, kErrInvalidHashKey, then
// commit::VerifyRecord of the record's canonical JSON.
Status VerifySample(const format::Commitment& commitment, const format::Sample& sample);

// ===========================================================================
// Challenge answers
// ===========================================================================

// The record indexes that draw j = 0 .. min(5, count) - 1 chooses for one
// dataset: the first 8 bytes, big-endian, of SHA-256("vemra-qx-challenge-v1" 0x00 ||
// SHA-256(statement) || nonce || dataset id || 0x00 || u32be(j)) modulo the
// count. Repeats stay. `statement_sha256` and `nonce` are 32 bytes each.
std::vector<int64_t> ChallengeIndexes(const Digest& statement_sha256, std::span<const uint8_t> nonce,
                                      std::string_view dataset_id, int64_t count);

// The challenge samples for `nonce`: kErrNonce (no bundle, or not 32
// bytes); VerifyLocal's errors; kErrStatementMismatch (`statement` is not
// the bytes of catalog.dsse.json); Samples' errors (the work folder gone);
// VerifySample's; ctx's error once it is cancelled while data.sealed is
// read. Datasets in state order, draws in order. Writes nothing.
vemra::Result<std::vector<format::Sample>> AnswerChallenge(const Context& ctx, const Bundle* bundle,
                                                           std::span<const uint8_t> nonce, std::string_view statement);

}  // namespace vemra::pack

#endif  // VEMRA_PLATFORM_TIDEWELL_PACK_PACK_H_
