/*
 * Publishes a seller's private state once, and loads it back only when it agrees with the signed
 * package. Publishing writes through the descriptor of a folder that has been checked first.
 * Loading follows a locator in the bundle's folder to the work folder, then checks the signature,
 * the state's digest, the predicate and the dataset entries in that order. The bundle's Dir and
 * Predicate must be filled in before loading.
 */
#include "base/files/files.h"
#include "platform/tidewell/pack/internal.h"

namespace vemra::pack {
namespace {

// "/a/b" gives "/a" and "b"; "/b" gives "/" and "b", where a plain cut at the slash would leave
// the folder empty.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Status PublishPrivateState(std::string_view target_in, std::string_view bytes, const Boundary& boundary) {
  VEMRA_ASSIGN(std::string target, files::AbsolutePath(target_in));
  auto [folder, name] = splitPath(target);
  VEMRA_TRY(PrivatePath(folder, true));
  VEMRA_ASSIGN(UniqueFd dir, files::OpenPrivateDir(folder));
  // A hard link never replaces: an existing state stays as it was.
  return files::PublishPrivateFileAt(dir.get(), name, bytes,
                                     {.temp_prefix = ".state-", .replace = false, .step = boundary});
}

Status LoadPrivateState(Bundle* bundle) {
  Locator locator;
  VEMRA_TRY(detail::readJSON(detail::join(bundle->Dir, detail::kLocatorName), &locator));
  VEMRA_TRY(PrivatePath(locator.work_dir, true));
  std::string state_path = detail::join(locator.work_dir, detail::kStateName);
  VEMRA_TRY(PrivatePath(state_path, false));
  VEMRA_ASSIGN(std::string state_bytes, files::ReadPrivateFile(state_path, format::kMaxPackageFileBytes));
  // Wipes the raw bytes on each return below, failures included.
  Cleanup clear_state([&state_bytes] { Cleanse(state_bytes.data(), state_bytes.size()); });

  SealedLocal sealed;
  VEMRA_TRY(detail::readJSON(detail::join(bundle->Dir, detail::kSealedLocalName), &sealed));
  VEMRA_ASSIGN(std::string signed_bytes, SigningBytes(sealed));
  std::optional<std::string> pub = HexDecode(bundle->Predicate.seller_sign_key);
  if (!pub) return Fail(kErrInvalidHashKey);
  std::optional<std::string> sig = HexDecode(sealed.signature);
  if (!sig || pub->size() != format::kEd25519PublicKeySize || !format::Ed25519Verify(*pub, signed_bytes, *sig))
    return Fail(kErrStateAuth);
  // The signature covers the state through this digest, so the bytes are tied to it before they
  // are decoded.
  if (Sha256Hex(state_bytes) != sealed.state_sha256) return Fail(kErrStateAuth);

  format::CatalogPredicate bare = bundle->Predicate;
  // Only this copy is cleared, so the sealed predicate must itself carry an empty consent hash to
  // match.
  bare.consent_sha256.clear();
  VEMRA_ASSIGN(std::string have, format::Canonical(bare));
  VEMRA_ASSIGN(std::string want, format::Canonical(sealed.predicate));
  if (have != want) return Fail(kErrStaleState);

  // Decodes straight into the bundle: a failure further down leaves bundle->state filled, so
  // callers may use it only after Ok.
  VEMRA_TRY(format::Decode(state_bytes, &bundle->state));
  const LocalState& state = bundle->state;
  const auto& committed = bundle->Predicate.commitment.datasets;
  if (state.work_dir != locator.work_dir || committed.size() != state.datasets.size())
    return Fail(kErrLocalStateMismatch);
  SecretArray<32> salt;
  VEMRA_TRY(detail::unhex(state.salt_key, salt.span()));
  for (size_t i = 0; i < state.datasets.size(); ++i) {
    const DatasetState& ds = state.datasets[i];
    SecretArray<32> key;
    if (!detail::unhex(ds.pseudonym_key, key.span())) return Fail(kErrPseudonymKey);
    bool zero = true;
    for (size_t b = 0; b < key.size(); ++b) zero = zero && key[b] == 0;
    bool repeated = ds.pseudonym_key == state.salt_key;
    // Dataset 2 is compared with the salt key and with datasets 0 and 1, so each pair is covered
    // once.
    for (size_t j = 0; j < i && !repeated; ++j) repeated = state.datasets[j].pseudonym_key == ds.pseudonym_key;
    if (zero || repeated) return Fail(kErrPseudonymKey);
    if (ds.id != committed[i].dataset_id || ds.count != committed[i].count || ds.root != committed[i].root)
      return Fail(kErrLocalDatasetMismatch);
  }
  return Ok();
}

}  // namespace vemra::pack
