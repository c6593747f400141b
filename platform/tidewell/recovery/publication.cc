// The publication log: a chain of signed receipts ending at a trusted
// checkpoint, and the artifact files its latest receipts name.
#include <algorithm>
#include <map>

#include "platform/tidewell/recovery/internal.h"
#include "platform/tidewell/recovery/recovery.h"

namespace vemra::recovery {
namespace {

std::string artifactHash(std::string_view bytes) { return Sha256Hex(bytes); }

// Puts the receipt's index, counted from 0, after the code's text and keeps the code itself, so
// Is() still matches.
Error atIndex(const ErrorCode& code, size_t i) { return Error(code, Format("%s at %zu", code.text, i)); }

}  // namespace

// The signature is emptied, not left out: its member stays in the JSON as "". Signer and verifier
// both go through here and so agree on the bytes.
std::string PublicationBytes(const PublicationReceipt& receipt) {
  PublicationReceipt unsigned_form = receipt;
  unsigned_form.signature.clear();
  std::string out(kPublicationTag);
  // Ends the tag, so that it cannot run into the JSON behind it.
  out.push_back('\0');
  out += json::Write(unsigned_form);
  return out;
}

// Covers the signature as well, unlike PublicationBytes, so the next receipt's link also fixes how
// this one was signed.
std::string PublicationHash(const PublicationReceipt& receipt) { return Sha256Hex(json::Write(receipt)); }

// Checks the checkpoint, then each receipt in order, then the head, and returns the first failure.
// Sequence 0 is refused, so an empty history never passes.
Status VerifyPublicationHistory(std::span<const PublicationReceipt> history, const PublicationTrust& trust) {
  const PublicationCheckpoint& current = trust.current;
  if (trust.account.empty() || trust.origin.empty() || current.account != trust.account ||
      current.origin != trust.origin || current.sequence == 0 || !detail::CanonicalDigest(current.head) ||
      history.size() != current.sequence) {
    return Fail(kErrCheckpoint);
  }
  // Empty for the first receipt, whose `previous` must therefore be empty.
  std::string link;
  for (size_t i = 0; i < history.size(); ++i) {
    const PublicationReceipt& r = history[i];
    if (r.version != 1 || r.account != trust.account || r.origin != trust.origin || r.sequence != i + 1 ||
        r.previous != link || r.artifact_id.empty() || r.key_version.empty() || !detail::CanonicalDigest(r.artifact_root)) {
      return Fail(atIndex(kErrHistoryBinding, i));
    }
    // HexDecode is strict: upper-case hex is refused even when the bytes
    // it spells are the right signature.
    auto key = trust.keys.find(r.key_version);
    std::optional<std::string> sig = HexDecode(r.signature);
    if (key == trust.keys.end() || key->second.data.size() != format::kEd25519PublicKeySize || !sig ||
        sig->size() != format::kEd25519SignatureSize ||
        !format::Ed25519Verify(key->second.data, PublicationBytes(r), *sig)) {
      return Fail(atIndex(kErrHistorySignature, i));
    }
    link = PublicationHash(r);
  }
  // A chain can be valid throughout and still end elsewhere than the trusted head.
  if (link != current.head) return Fail(kErrHead);
  return Ok();
}

Status VerifyPublishedArtifacts(std::span<const PublicationReceipt> history,
                                const std::map<std::string, std::string>& artifacts, const PublicationTrust& trust) {
  // Must come first: the roots below count only once their receipts are verified.
  VEMRA_TRY(VerifyPublicationHistory(history, trust));
  // A republished artifact counts only with its latest root.
  std::map<std::string_view, std::string_view> latest;
  for (const PublicationReceipt& r : history) latest.insert_or_assign(r.artifact_id, r.artifact_root);
  // With equal sizes, finding each latest id among the files proves the two sets equal.
  if (artifacts.size() != latest.size()) return Fail(kErrArtifactSet);
  for (const auto& [id, root] : latest) {
    auto file = artifacts.find(std::string(id));
    if (file == artifacts.end() || artifactHash(file->second) != root) {
      return Fail(Error(kErrArtifactBytes, Format("%s for %s", kErrArtifactBytes.text, Quote(id).c_str())));
    }
  }
  return Ok();
}

}  // namespace vemra::recovery
