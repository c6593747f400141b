// sampletest: the builder of sample-test bundles and the records its stages
// share.
//
// A sample-test build turns a verified synthetic corpus into a lab folder
// for the buyer's model and a seller folder the seller keeps. Every refusal
// of the builder is one of a small fixed list of error values, compared by
// identity through wrapping; their 1-based position in that list is the
// reply code of the isolated worker, so the order is part of its protocol:
//
//   Error(kErrLeakCheck).Wrap("read-back")   reply code 8
//   deid::kErrDisclosureRefused              reply code 7
//   SysError("open", ENOENT)                 reply code 0 (none of the list)
//
// Inputs: the seller's risk plan (ReadRiskPlan, read strictly) and the
// records of the source files (CSV, TSV and JSON lines). Before anything is
// packaged, VerifySynthetic proves the records are the generator's own by
// regenerating the corpus from its truth record; its result is the report's
// Provenance.
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_SAMPLETEST_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_SAMPLETEST_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/deid/deid.h"
#include "scanning/scanning.h"

namespace vemra::sampletest {

// ===========================================================================
// Error values, in their fixed order (the worker's reply codes 1..11)
// ===========================================================================

inline constexpr ErrorCode kErrRealDataSwitch{"sampletest: real-data switch off or identity binding invalid"};
inline constexpr ErrorCode kErrConsent{"sampletest: sample-test consent missing or invalid"};
inline constexpr ErrorCode kErrScannerAdmission{"sampletest: scanner admission missing or invalid"};
inline constexpr ErrorCode kErrNetworkBuild{"sampletest: network-capable build dependency refused"};
inline constexpr ErrorCode kErrRealSellerData{
    "sampletest: real seller-data release is disabled; only a verified synthetic corpus can be packaged"};
inline constexpr ErrorCode kErrInvalidOptions{"sampletest: invalid options"};
// 7: deid::kErrDisclosureRefused, the same value.
inline constexpr ErrorCode kErrLeakCheck{"sampletest: leak check failed"};
inline constexpr ErrorCode kErrResidualFindings{"sampletest: residual sensitive findings in lab files"};
// 10: kErrCanceled ("context canceled"); 11: kErrDeadline ("context deadline exceeded").

// Carried beside the values above, never alone, so that the build command
// can say why without a reply code of their own: an output folder that
// exists already (with kErrInvalidOptions), and a temporary location
// (TMPDIR) that the file layer does not trust (with the file layer's own
// error). Their texts never show.
inline constexpr ErrorCode kErrOutputExists{"sampletest: output already exists"};
inline constexpr ErrorCode kErrTempLocation{"sampletest: untrusted temporary location"};

// ===========================================================================
// Risk plan and column contracts
// ===========================================================================

// The seller's declaration of who the records are about and what the
// released columns say about them. JSON keys are the field names.
struct RiskPlan {
  std::vector<std::vector<std::string>> Cohorts;    // sources holding the same subjects
  bool OmitExamples = false;                        // field cards carry no examples
  std::map<std::string, std::string> SubjectKeys;   // source path -> subject-key column
  std::vector<std::string> QI;                      // quasi-identifier columns
  std::vector<std::string> PHI;                     // sensitive columns
  std::vector<std::string> Public;                  // utility columns under a contract
  std::vector<std::string> Drop;                    // removed from every released record
};
VEMRA_JSON_FIELDS(RiskPlan, VEMRA_F(Cohorts), VEMRA_F(OmitExamples), VEMRA_F(SubjectKeys), VEMRA_F(QI), VEMRA_F(PHI),
                  VEMRA_F(Public), VEMRA_F(Drop))
VEMRA_JSON_POLICY(RiskPlan, json::Policy::kStrict)

// A risk-plan file that cannot stand as one.
inline constexpr ErrorCode kErrRiskPlan{"sampletest: invalid risk plan"};

// Reads the risk-plan file's bytes: exactly one JSON object (white space
// around it only), keys matched as the JSON core's strict policy says, no
// undeclared key anywhere, and at least one SubjectKeys entry. Every refusal
// is kErrRiskPlan (the build command's usage error); nothing is returned
// with it.
Result<RiskPlan> ReadRiskPlan(std::string_view bytes);

// ===========================================================================
// Provenance of the released records
// ===========================================================================

// What the synthetic corpus verification proved: generator "vemra-qx-synth",
// the truth record's scale and seed, verified true, the digests of the source
// files as read and of their regenerated twins, and the truth file's digest.
struct Provenance {
  std::string generator;
  std::string scale;
  int64_t seed = 0;
  bool verified = false;
  std::map<std::string, std::string> files_sha256;
  std::map<std::string, std::string> source_files_sha256;
  std::string truth_sha256;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};
VEMRA_JSON_FIELDS(Provenance, VEMRA_F(generator), VEMRA_F(scale), VEMRA_F(seed), VEMRA_F(verified),
                  VEMRA_F(files_sha256), VEMRA_FE(source_files_sha256), VEMRA_FE(truth_sha256))

// ===========================================================================
// Local receipts: the real-data switch and folder consent
// ===========================================================================
//
// Both are DSSE envelopes of a Receipt, signed with the local Ed25519 key
// and kept as private local files; they are never sent anywhere. The
// receipt bytes and the envelope bytes are compact standard JSON (not
// canonical); the signature covers PAE(payload type, receipt bytes). In
// this tool the receipts can be made and checked, but the real-data route
// they would open is refused by the isolated worker.

inline constexpr std::string_view kReceiptVersion = "vemra-sampletest-consent/v1";
// The sentence a consent receipt binds (191 characters).
inline constexpr std::string_view kSampleTestConsentText =
    "I consent to local preparation of this folder into a sample-test evaluation package. I will review the "
    "package before sharing it. This is not consent to sale, training, upload or publication.";

struct Receipt {
  std::string Kind;     // "setting" or "consent"
  std::string Version;  // kReceiptVersion, set when signing
  std::string Party;
  std::string KeyID;             // KeyID of the signing public key, set when signing
  std::string CredentialSHA256;  // setting: digest of credentials.json
  bool Enabled = false;          // setting: the switch is on
  std::string Folder;            // consent: the resolved folder
  std::string CatalogSHA256;     // consent: the folder's catalog digest
  std::string Purpose;           // consent: kSampleTestConsentText
  scanning::Versions Scanner;    // always written; left empty here
  bool Admitted = false;         // declared, never set by this system
};
VEMRA_JSON_FIELDS(Receipt, VEMRA_FK(Kind, "kind"), VEMRA_FK(Version, "version"),
                  ::vemra::json::Field("party", &Receipt::Party, true),
                  ::vemra::json::Field("key_id", &Receipt::KeyID, true),
                  ::vemra::json::Field("credential_sha256", &Receipt::CredentialSHA256, true),
                  ::vemra::json::Field("enabled", &Receipt::Enabled, true),
                  ::vemra::json::Field("folder", &Receipt::Folder, true),
                  ::vemra::json::Field("catalog_sha256", &Receipt::CatalogSHA256, true),
                  ::vemra::json::Field("purpose", &Receipt::Purpose, true), VEMRA_FK(Scanner, "scanner"),
                  ::vemra::json::Field("admitted", &Receipt::Admitted, true))
VEMRA_JSON_POLICY(Receipt, json::Policy::kStrict)

// The local identity binding of a build; JSON keys are the field names,
// byte strings base64. NetworkClient is a marker the worker alone may set.
struct RealData {
  std::string Party;             // party of the stored switch when it verifies
  json::Bytes PublicKey;         // local Ed25519 signing public key (32 bytes)
  std::string CredentialSHA256;  // digest of credentials.json
  json::Bytes Setting;           // bytes of the switch file
  json::Bytes Consent;           // bytes of --consent-receipt
  json::Bytes Admission;         // bytes of --scanner-admission (read by no check)
  json::Bytes AdmissionKey;      // always empty
  std::optional<bool> NetworkClient;
};
VEMRA_JSON_FIELDS(RealData, VEMRA_F(Party), VEMRA_F(PublicKey), VEMRA_F(CredentialSHA256), VEMRA_F(Setting),
                  VEMRA_F(Consent), VEMRA_F(Admission), VEMRA_F(AdmissionKey), VEMRA_F(NetworkClient))

// The options of one build, filled by the build command. No JSON tags: on
// the worker channel the keys are the field names, bytes base64.
struct Options {
  std::optional<RiskPlan> Risk;         // absent: the risk gate refuses
  std::optional<::vemra::sampletest::RealData> RealData;  // present only on the consented real-data route
  std::string Corpus;                   // synthetic corpus root or record folder
  std::vector<std::string> Files;       // relative names or globs; empty: all
  int64_t Records = 0;                  // subset size
  int64_t Tasks = 0;                    // most tasks
  int64_t Seed = 0;
  std::string Out;                      // must not exist
  std::string Notes;                    // never set by the build command
  std::string Title;                    // empty: "Sample dataset"
  json::Bytes Secret;                   // empty: a fresh random secret
};
VEMRA_JSON_FIELDS(Options, VEMRA_F(Risk), VEMRA_F(RealData), VEMRA_F(Corpus), VEMRA_F(Files), VEMRA_F(Records),
                  VEMRA_F(Tasks), VEMRA_F(Seed), VEMRA_F(Out), VEMRA_F(Notes), VEMRA_F(Title), VEMRA_F(Secret))

// Corpus and Out non-empty, Records in 1..100000, Tasks in 1..10000.
bool ValidOptions(const Options& options);

// Signs `receipt` (its Version and KeyID are set here) under a 64-byte
// Ed25519 signing key (seed, then public half) and returns the envelope
// bytes. kErrInvalidOptions for another key size or a kind other than
// "setting" or "consent"; nothing is signed then.
Result<std::string> SignLocalReceipt(std::string_view private_key, Receipt receipt);

// What a stored switch says for the local key and credentials: `party` is
// the receipt's party whenever the setting verifies under `public_key`;
// `enabled` only when it verifies, is enabled, names a party, carries the
// key's id and the 64-digit `credentials_sha256`.
struct SettingState {
  std::string party;
  bool enabled = false;
};
SettingState SettingParty(std::string_view setting, std::string_view public_key, std::string_view credentials_sha256);

// The identity a consent receipt binds: the folder with every link
// resolved, and the catalog digest of its supported files (those of its
// `dump` folder when it has one). kErrInvalidOptions for a folder without
// supported files; a missing folder or a bad file gives its own error.
struct FolderIdentity {
  std::string folder;
  std::string catalog_sha256;
};
Result<FolderIdentity> FolderCatalog(std::string_view folder);

}  // namespace vemra::sampletest

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_SAMPLETEST_H_
