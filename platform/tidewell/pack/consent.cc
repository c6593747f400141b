#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/files.h"
#include "platform/tidewell/pack/internal.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::pack {
namespace {

// The predicate of a sealed package that has no catalog statement yet,
// from its signed sealing record.
vemra::Result<format::CatalogPredicate> sealedPredicate(std::string_view dir, std::string_view sign_pub) {
  VEMRA_ASSIGN(std::string bytes, detail::readFile(detail::join(dir, detail::kSealedLocalName)));
  SealedLocal sealed;
  VEMRA_TRY(format::Decode(bytes, &sealed));
  VEMRA_ASSIGN(std::string signed_bytes, SigningBytes(sealed));
  std::optional<std::string> sig = HexDecode(sealed.signature);
  if (!sig || !format::Ed25519Verify(sign_pub, signed_bytes, *sig)) return Fail(kErrLocalSealedSignature);
  if (!sealed.predicate.consent_sha256.empty()) return Fail(kErrLocalSealedConsent);
  format::CatalogPredicate probe = sealed.predicate;
  probe.consent_sha256 = Sha256Hex("");
  VEMRA_TRY(format::Validate(probe));
  return sealed.predicate;
}

// Every name a consent publishes either is free or holds a regular file
// that a rename can replace.
Status replaceableTargets(int dir) {
  for (std::string_view name : {format::kConsentTextFile, format::kConsentStatementFile, format::kCatalogStatementFile}) {
    struct stat st;
    if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(SysError("lstat", errno));
    }
    if (!S_ISREG(st.st_mode)) return Fail(files::kErrPathType);
  }
  return Ok();
}

}  // namespace

vemra::Result<Bundle> OpenForConsent(std::string_view dir, const format::KeyFile& keys) {
  VEMRA_ASSIGN(SecretBytes sign_key, detail::signingKey(keys));
  SecretArray<32> wrap_key;
  VEMRA_TRY(detail::unhex(keys.wrap_priv, wrap_key.span()));
  VEMRA_ASSIGN(std::string wrap_pub, format::X25519PublicKey(wrap_key.view()));
  const std::string sign_pub(sign_key.view().substr(format::kEd25519SeedSize));

  format::CatalogPredicate p;
  struct stat st;
  std::string env_path = detail::join(dir, format::kCatalogStatementFile);
  if (::lstat(env_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysError("lstat", errno));
    VEMRA_ASSIGN(p, sealedPredicate(dir, sign_pub));
  } else {
    VEMRA_TRY(VerifyLocal(dir));
    VEMRA_ASSIGN(p, SignedCatalog(dir));
  }
  if (p.seller_sign_key != HexEncode(sign_pub) || p.seller_wrap_key != HexEncode(wrap_pub))
    return Fail(kErrConsentKeyIdentity);
  VEMRA_TRY(VerifyBindings(dir, false, p));

  format::WrappedKey wrapped;
  VEMRA_TRY(detail::readJSON(detail::join(dir, format::kWrappedSelfFile), &wrapped));
  {
    VEMRA_ASSIGN(SecretArray<32> dek, seal::Unwrap(wrap_key.span(), seal::kPurposeSellerSelf, p.upload_id,
                                                   p.seal.ciphertext_sha256, "", wrapped));
    if (HexEncode(seal::KeyCommit(dek.span())) != p.seal.key_commit) return Fail(kErrLocalKeyCommitment);
  }

  // The consent will publish into the folder: one it could not write as a
  // private folder is refused now, before anybody is asked to agree.
  VEMRA_TRY(files::OpenParent(detail::join(dir, format::kCatalogStatementFile)));

  Bundle bundle;
  bundle.Dir = std::string(dir);
  bundle.Predicate = std::move(p);
  bundle.keys = keys;
  VEMRA_TRY(detail::readJSON(detail::join(dir, format::kCatalogFile), &bundle.Catalog));
  VEMRA_TRY(LoadPrivateState(&bundle));
  return bundle;
}

Status ConsentWithPublisher(Bundle* bundle, std::string_view text, int64_t accepted_at,
                            const ConsentPublisher& publisher) {
  if (bundle == nullptr || TrimSpace(text).empty()) return Fail(kErrExplicitConsent);
  SecretBytes sign_key(format::kEd25519SigningKeySize);
  if (bundle->keys.sign_priv.size() != 2 * sign_key.size() || !HexDecodeInto(bundle->keys.sign_priv, sign_key.span()))
    return Fail(kErrSigningKeyUnavailable);

  format::CatalogPredicate p = bundle->Predicate;
  const std::string text_sha256 = Sha256Hex(text);
  p.consent_sha256 = text_sha256;
  format::ConsentPredicate consent{bundle->Catalog.upload_id, {"catalog", "samples", "ciphertext"},
                                   std::string(format::kConsentPurpose), text_sha256, accepted_at};
  VEMRA_ASSIGN(std::string consent_env,
               format::SignStatement(sign_key.view(), format::kConsentTextFile, text_sha256,
                                     format::kConsentPredicateType, consent));
  VEMRA_ASSIGN(std::string catalog_env,
               format::SignStatement(sign_key.view(), format::kCatalogFile, p.catalog_sha256,
                                     format::kCatalogPredicateType, p));

  // The old catalog statement goes first: a consent stopped part-way leaves
  // a package that reads as not consented, never one whose statement names
  // consent files it does not match. So the folder the three files go to is
  // judged before anything is removed, and the removal is made in the folder
  // so judged.
  std::string env_path = detail::join(bundle->Dir, format::kCatalogStatementFile);
  VEMRA_ASSIGN(files::PrivateParent folder, files::OpenParent(env_path));
  VEMRA_TRY(replaceableTargets(folder.dir.get()));
  if (::unlinkat(folder.dir.get(), folder.name.c_str(), 0) != 0 && errno != ENOENT)
    return Fail(SysError("unlink", errno));
  VEMRA_TRY(publisher(detail::join(bundle->Dir, format::kConsentTextFile), text));
  VEMRA_TRY(publisher(detail::join(bundle->Dir, format::kConsentStatementFile), consent_env));
  VEMRA_TRY(publisher(env_path, catalog_env));
  bundle->Predicate = std::move(p);
  return Ok();
}

Status ReplaceConsentFile(const std::string& path, std::string_view bytes) {
  // Flushed before the rename and the folder after it: a power loss leaves
  // the old file or the whole new one, never an empty one.
  return files::PublishPrivateFile(path, bytes, files::PublishOptions{.temp_prefix = ".consent-", .replace = true});
}

Status Consent(Bundle* bundle, std::string_view text, int64_t accepted_at) {
  return ConsentWithPublisher(bundle, text, accepted_at, ReplaceConsentFile);
}

vemra::Result<Bundle> Open(const Context& ctx, std::string_view dir) {
  VEMRA_TRY(detail::verifyLocal(ctx, dir));
  VEMRA_ASSIGN(format::CatalogPredicate p, SignedCatalog(dir));
  Bundle bundle;
  bundle.Dir = std::string(dir);
  bundle.Predicate = std::move(p);
  VEMRA_TRY(detail::readJSON(detail::join(dir, format::kCatalogFile), &bundle.Catalog));
  VEMRA_TRY(LoadPrivateState(&bundle));
  return bundle;
}

}  // namespace vemra::pack
