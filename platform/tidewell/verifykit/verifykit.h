// verifykit: the offline verifier of an upload package or a buyer's
// delivery. It checks one folder check by check and says whether it is
// sound:
//
//   package mode   the seller's own package folder, with the seller's key
//                  file; the trusted signing key is the key file's own, the
//                  data key is unwrapped from wrapped-self.json;
//   delivery mode  a buyer's delivery folder, with the buyer's key file, a
//                  trusted seller signing key and the deal id; the data key
//                  is unwrapped from wrapped-key.json under the seller's
//                  signed key-release statement.
//
//   verifykit::Report report;
//   Status s = verifykit::VerifyDelivery(ctx, dir, keys, seller_key, deal, "", &report);
//   for (const format::Check& c : report.Checks) ...   // every check, pass or fail
//   VEMRA_ASSIGN(std::string dsse, report.Statement(keys, deal, report.UploadID(), now));
//
// Every check always runs (as far as its inputs allow) and is recorded; no
// check stops another. After an interrupt (a cancelled context) a check on
// data.sealed or samples.jsonl that did not pass is left out, since it may
// not have finished. The checks, in their order (a package report has 11,
// a delivery report 12):
//
//   seller_signature   catalog.dsse.json verifies under the trusted key and
//                      binds catalog.json (digest, upload id, seller keys;
//                      in package mode also the key file's wrapping key)
//   consent_binding    consent.txt (not blank) and consent.dsse.json bind
//                      to the catalog statement
//   release_signature  delivery only: key-release.dsse.json binds this deal,
//                      this upload, this buyer and wrapped-key.json
//   ciphertext_digest  data.sealed has the signed size and SHA-256
//   unwrap             the data key unwraps for this package (and deal)
//   key_commit         the data key matches the signed key commitment
//   decrypt            data.sealed decrypts completely and authentically
//   bundle_header      the first bundle line is this package's header
//   dataset_roots      every committed dataset root is rebuilt from the data
//   top_root           the top root is rebuilt from those roots
//   dataset_counts     record counts agree: data, commitment, catalog
//   samples_in_data    every sample of samples.jsonl is proven against the
//                      top root and found byte for byte in the data
//
// data.sealed is read once: a second thread reads it through SHA-256 and
// decrypts it into a bounded queue of chunks (at most four 64 KiB chunks in
// memory), the caller's thread cuts the bundle into lines, and up to three
// helper threads read the lines and hash their salts and leaves, a few
// 64 KiB batches at a time; the records enter the Merkle trees, the checks
// and the output strictly in bundle order, so the result is that of
// reading line by line.
// Nothing decrypted counts as verified before the last chunk authenticated:
// records go only to a private staging folder, published as the output
// folder only when every check passed, and removed otherwise. Samples are
// kept as digests, so no input makes memory grow with its size.
//
// Files are read only directly inside the folder, never through a link at
// their own name, never when they are not regular files, and within fixed
// limits (catalog.json 4 MiB; statements 350,552 bytes; consent.txt and the
// wrapped keys 256 KiB; lines of samples.jsonl and of the bundle 256 KiB
// with their line end). Nothing in the verified folder is ever changed.
#ifndef VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_VERIFYKIT_H_
#define VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_VERIFYKIT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/format/format.h"

namespace vemra::verifykit {

// The one error of a run that did not verify; the report says why.
inline constexpr ErrorCode kErrVerificationFailed{"verifykit: verification failed"};
// A read file's own name is a symbolic link or a folder.
inline constexpr ErrorCode kErrLinkOrDirectory{"verifykit: path is a reparse point or directory"};

inline constexpr std::string_view kResultVerified = "verified";
inline constexpr std::string_view kResultFailed = "failed";

// Check ids, in report order.
inline constexpr std::string_view kCheckSellerSignature = "seller_signature";
inline constexpr std::string_view kCheckConsentBinding = "consent_binding";
inline constexpr std::string_view kCheckReleaseSignature = "release_signature";
inline constexpr std::string_view kCheckCiphertextDigest = "ciphertext_digest";
inline constexpr std::string_view kCheckUnwrap = "unwrap";
inline constexpr std::string_view kCheckKeyCommit = "key_commit";
inline constexpr std::string_view kCheckDecrypt = "decrypt";
inline constexpr std::string_view kCheckBundleHeader = "bundle_header";
inline constexpr std::string_view kCheckDatasetRoots = "dataset_roots";
inline constexpr std::string_view kCheckTopRoot = "top_root";
inline constexpr std::string_view kCheckDatasetCounts = "dataset_counts";
inline constexpr std::string_view kCheckSamplesInData = "samples_in_data";

// One row of the report per dataset of the signed commitment.
struct Dataset {
  std::string ID;     // the dataset id
  int64_t Count = 0;  // records taken from the data, up to the first faulty line
  std::string Root;   // their root, 64 lowercase hex; 64 zeros when none
};
VEMRA_JSON_FIELDS(Dataset, VEMRA_FK(ID, "id"), VEMRA_FK(Count, "count"), VEMRA_FK(Root, "root"))

// The result of one run, filled by VerifyPackage and VerifyDelivery in
// every case. Its JSON form (json::Write) has the keys result, checks,
// computed_top_root and datasets; both lists are written [] when empty.
struct Report {
  std::string Result{kResultFailed};  // "verified" or "failed"
  std::vector<format::Check> Checks;  // in the order above, "pass" or "fail"
  // The top root rebuilt from the data; empty unless the data decrypted
  // and its bundle scanned to the end without a fault.
  std::string ComputedTopRoot;
  std::vector<Dataset> Datasets;  // commitment order

  // Appends a check with status "pass" or "fail".
  void Add(std::string_view id, bool passed);
  // True when every check recorded so far has status "pass".
  bool Passed() const;

  // The verified catalog statement's catalog digest and upload id (empty
  // when it did not verify), and the deal id the run was given. Not part of
  // the JSON form; Statement signs with them.
  const std::string& CatalogSHA256() const { return catalog_sha256_; }
  const std::string& UploadID() const { return upload_id_; }
  const std::string& DealID() const { return deal_id_; }

  // The signed verification statement of this report (DSSE envelope
  // bytes): subject catalog.json with the catalog digest, and a
  // VerificationPredicate {deal_id, upload_id, result, checks,
  // computed_top_root, verified_at}. kErrVerificationFailed when the catalog
  // digest is empty, `upload_id` is not UploadID(), or `deal_id` is empty or
  // not DealID(); then ValidateKeyFile's errors; then SignStatement's (the
  // predicate rules refuse, for instance, a "verified" result with a failing
  // check or an empty computed root). Writes nothing.
  vemra::Result<std::string> Statement(const format::KeyFile& keys, std::string_view deal_id,
                                       std::string_view upload_id, int64_t verified_at) const;

 private:
  friend struct ReportAccess;
  std::string catalog_sha256_;
  std::string upload_id_;
  std::string deal_id_;
};
VEMRA_JSON_FIELDS(Report, VEMRA_FK(Result, "result"), VEMRA_FK(Checks, "checks"),
                  VEMRA_FK(ComputedTopRoot, "computed_top_root"), VEMRA_FK(Datasets, "datasets"))

// Verifies the package folder `dir` with the seller's own key file. The
// trusted signing key is the key file's public signing half when the key
// file is sound, else none (every signature check then fails). With a
// non-empty `out`, the decrypted records are published there as a new
// private folder (one "<dataset id>.jsonl" file of canonical record lines
// per dataset with records) when, and only when, the run verified; an
// existing `out` fails the run and is left untouched. Returns success
// exactly when report->Result is "verified", else kErrVerificationFailed;
// *report is replaced either way.
Status VerifyPackage(const Context& ctx, std::string_view dir, const format::KeyFile& keys, std::string_view out,
                     Report* report);

// Verifies the delivery folder `dir` with the buyer's key file, the trusted
// seller key (raw 32-byte Ed25519 public key) and the deal id. As
// VerifyPackage otherwise.
Status VerifyDelivery(const Context& ctx, std::string_view dir, const format::KeyFile& keys,
                      std::string_view seller_key, std::string_view deal_id, std::string_view out, Report* report);

// Opens the file `name` directly inside the folder `dir` as the verifier
// opens its own inputs: never through a link at its own name, without
// waiting (a FIFO or a device planted there is refused at once), and only
// a regular file. For the command's reads of a folder's other files.
// Errors: kErrLinkOrDirectory, kErrVerificationFailed (not a regular file,
// or a name that is not one plain name), the system's.
vemra::Result<UniqueFd> OpenFolderFile(std::string_view dir, std::string_view name);

// The verifier's own command entry. `args` is "verify", then "package" or
// "delivery", then DIR, then options (one or two dashes, value as the next
// word or after "="; a later repeat wins):
//   --keys F                 key file, required
//   --seller-sign-key HEX    delivery only, required: 64 lowercase hex
//   --deal ID                delivery only, required, not empty
//   --out DATA_DIR           absent destination of the verified records
//   --statement OUT.dsse.json  delivery only: where to write the signed
//                              verification statement (a new private file)
//   --json                   print the report as one compact JSON line
// Prints the report on `out` whatever the result (without --json one
// "<id>: PASS" or "<id>: FAIL" line per check). Exit codes: 2 usage (the
// two usage lines on `err`); 1 "verify: key file refused", "verify:
// verification failed or output refused" (then "verify: interrupted" when
// an interrupt cancelled `ctx`), "verify: statement refused",
// "verify: statement output refused" (on `err`), or a failed write of the
// report (no message); 0 otherwise. A help request alone in place of DIR
// ("--help" or "-h") prints the two usage lines on `out`: exit 0 (1 when
// they cannot be written). `now` gives the statement's time.
int Run(const Context& ctx, const std::vector<std::string>& args, const Writer& out, const Writer& err,
        const Clock& now = SystemClock());

}  // namespace vemra::verifykit

#endif  // VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_VERIFYKIT_H_
