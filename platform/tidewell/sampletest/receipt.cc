/*
 * Signs and verifies the receipts that open the way to real data, and computes the folder catalog
 * a consent receipt is bound to. Signing puts a JSON payload into an envelope with one Ed25519
 * signature; verification undoes this step by step and yields a receipt only if everything agrees.
 * The setting check and admission both build on that verification. The catalog digest covers paths
 * and file contents, so a consent holds for one exact state of a folder.
 */
#include <sys/stat.h>

#include "base/files/files.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/sampletest/internal.h"
#include "training/training.h"

namespace vemra::sampletest {
namespace detail {
namespace {

// 1,048,576 bytes; an envelope of exactly this size is still decoded.
constexpr size_t kMaxEnvelopeBytes = 1 << 20;

}  // namespace

// The signature covers this type, so a setting receipt cannot be relabelled as consent without
// breaking it.
std::string receiptType(std::string_view kind) {
  return "application/vnd.fernhollow.sampletest." + std::string(kind) + "+json";
}

// Returns nothing on any refusal, without saying which check failed. The payload is decoded into a
// receipt only after its signature holds.
std::optional<Receipt> verifyReceipt(std::string_view envelope, std::string_view public_key, std::string_view kind) {
  if (public_key.size() != 32 || envelope.size() > kMaxEnvelopeBytes) return std::nullopt;
  format::Envelope env;
  if (!format::Decode(envelope, &env)) return std::nullopt;
  if (env.payloadType != receiptType(kind) || env.signatures.size() != 1) return std::nullopt;
  if (env.signatures[0].keyid != format::KeyID(public_key)) return std::nullopt;
  auto payload = Base64Decode(env.payload);
  auto sig = Base64Decode(env.signatures[0].sig);
  if (!payload || !sig) return std::nullopt;
  // Signs off on the decoded payload bytes together with the type, the same input SignLocalReceipt
  // signs.
  if (!format::Ed25519Verify(public_key, training::PAE(env.payloadType, *payload), *sig)) return std::nullopt;
  Receipt r;
  // The kind is stated twice, in the envelope type and inside the payload, and both must match the
  // one asked for.
  if (!format::Decode(*payload, &r) || r.Kind != kind || r.Version != kReceiptVersion) return std::nullopt;
  return r;
}

Status checkSwitch(const RealData& real) {
  SettingState s = SettingParty(real.Setting.data, real.PublicKey.data, real.CredentialSHA256);
  // SettingParty names the party even when the setting is disabled, so comparing parties alone
  // would not be enough.
  if (!s.enabled || s.party != real.Party) return Fail(kErrRealDataSwitch);
  return Ok();
}

// The order of checks decides the error: switch, consent, synthetic, then network. A caller with
// several problems sees the first one.
Result<Admission> admit(const RealData& real, std::string_view folder, std::string_view catalog_sha256,
                        bool synthetic, const scanning::Versions& versions) {
  (void)versions;  // recorded by the caller; no check of this system reads them
  VEMRA_TRY(checkSwitch(real));
  auto consent = verifyReceipt(real.Consent.data, real.PublicKey.data, "consent");
  // Folder, digest and purpose must match to the byte; a single added space in the purpose refuses
  // the consent.
  if (!consent || consent->Party != real.Party || consent->KeyID != format::KeyID(real.PublicKey.data) ||
      consent->Folder != folder || consent->CatalogSHA256 != catalog_sha256 ||
      consent->Purpose != kSampleTestConsentText) {
    return Fail(kErrConsent);
  }
  if (!synthetic) return Fail(kErrScannerAdmission);
  // Presence is what counts here: a field set to false is refused as well.
  if (real.NetworkClient.has_value()) return Fail(kErrNetworkBuild);
  return Admission{Sha256Hex(real.Consent.data), "verified-synthetic"};
}

// The map keeps paths in byte order, so the same files give the same digest in whatever order they
// were read.
std::string catalogDigest(const std::map<std::string, std::string>& digests) {
  return Sha256Hex(json::Write(digests));
}

Result<FolderSnapshot> folderSnapshot(std::string_view folder) {
  FolderSnapshot snap;
  VEMRA_ASSIGN(snap.resolved, files::ResolvedPath(folder));
  snap.record_folder = snap.resolved;
  struct stat st;
  // For the root folder this yields "/dump" rather than "//dump".
  const std::string dump = snap.resolved + (snap.resolved == "/" ? "dump" : "/dump");
  // stat follows links, so a link to a directory also counts as the dump folder.
  if (::stat(dump.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) snap.record_folder = dump;
  VEMRA_ASSIGN(std::vector<std::string> paths, sourceFiles(snap.record_folder, {}));
  if (paths.empty()) return Fail(kErrInvalidOptions);
  for (const std::string& path : paths) {
    VEMRA_ASSIGN(FileRecords f, readFile(snap.record_folder, path));
    // Records and digest come from the same readFile call, so the catalog describes the records
    // held in the snapshot.
    snap.records[path] = std::move(f.records);
    snap.digests[path] = std::move(f.sha256);
  }
  return snap;
}

}  // namespace detail

// Overwrites the version and key id the caller set. The private key is the seed followed by the
// public half, which starts at byte 32.
Result<std::string> SignLocalReceipt(std::string_view private_key, Receipt receipt) {
  if (private_key.size() != format::kEd25519SigningKeySize || (receipt.Kind != "setting" && receipt.Kind != "consent")) {
    return Fail(kErrInvalidOptions);
  }
  receipt.Version = std::string(kReceiptVersion);
  receipt.KeyID = format::KeyID(private_key.substr(32));
  VEMRA_ASSIGN(std::string payload, json::TryWrite(receipt));
  const std::string type = detail::receiptType(receipt.Kind);
  VEMRA_ASSIGN(std::string sig, format::Ed25519Sign(private_key, training::PAE(type, payload)));
  format::Envelope env{type, Base64Encode(payload), {{receipt.KeyID, Base64Encode(sig)}}};
  return json::TryWrite(env);
}

SettingState SettingParty(std::string_view setting, std::string_view public_key, std::string_view credentials_sha256) {
  auto r = detail::verifyReceipt(setting, public_key, "setting");
  if (!r) return {};
  // The length test also keeps an empty digest from matching a receipt that carries none.
  const bool enabled = r->Enabled && !r->Party.empty() && r->KeyID == format::KeyID(public_key) &&
                       credentials_sha256.size() == 64 && r->CredentialSHA256 == credentials_sha256;
  return {r->Party, enabled};
}

Result<FolderIdentity> FolderCatalog(std::string_view folder) {
  VEMRA_ASSIGN(detail::FolderSnapshot snap, detail::folderSnapshot(folder));
  // Names the resolved folder even when the files were read from its dump subfolder.
  return FolderIdentity{snap.resolved, detail::catalogDigest(snap.digests)};
}

}  // namespace vemra::sampletest
