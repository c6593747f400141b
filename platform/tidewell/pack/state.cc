#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/tidewell/pack/internal.h"

namespace vemra::pack {
namespace {

std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", errno));
    }
    if (n == 0) return Fail(kErrShortWrite);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status step(const Boundary& boundary, std::string_view name) {
  if (!boundary) return Ok();
  return boundary(name);
}

}  // namespace

Status PublishPrivateState(std::string_view target_in, std::string_view bytes, const Boundary& boundary) {
  VEMRA_ASSIGN(std::string target, format::AbsolutePath(target_in));
  auto [folder, name] = splitPath(target);
  VEMRA_TRY(PrivatePath(folder, true));
  VEMRA_ASSIGN(UniqueFd dir, format::OpenPrivateDir(folder));

  std::string temp;
  UniqueFd file;
  for (int attempt = 0;; ++attempt) {
    uint64_t r = 0;
    VEMRA_TRY(SystemRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r)));
    temp = ".state-" + std::to_string(r);
    auto made = format::CreatePrivateFileAt(dir.get(), temp);
    if (made) {
      file = std::move(*made);
      break;
    }
    if (!made.error().Is(kErrExist) || attempt >= 15) return Fail(made.error());
  }
  // From here the temporary name goes on every way out.
  Cleanup remove_temp([&] { ::unlinkat(dir.get(), temp.c_str(), 0); });

  VEMRA_TRY(step(boundary, "created"));
  VEMRA_TRY(writeAll(file.get(), bytes));
  VEMRA_TRY(step(boundary, "written"));
  if (::fsync(file.get()) != 0) return Fail(SysError("fsync", errno));
  VEMRA_TRY(step(boundary, "synced"));
  VEMRA_TRY(detail::closeFd(std::move(file)));
  // A hard link never replaces: an existing state stays as it was.
  if (::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) != 0) return Fail(SysError("link", errno));
  VEMRA_TRY(step(boundary, "published"));
  // Drop the temporary name before the folder is flushed, so the flush
  // makes the final set of names durable.
  ::unlinkat(dir.get(), temp.c_str(), 0);
  remove_temp.Cancel();
  if (::fsync(dir.get()) != 0) return Fail(SysError("fsync", errno));
  return step(boundary, "durable");
}

Status LoadPrivateState(Bundle* bundle) {
  Locator locator;
  VEMRA_TRY(detail::readJSON(detail::join(bundle->Dir, detail::kLocatorName), &locator));
  VEMRA_TRY(PrivatePath(locator.work_dir, true));
  std::string state_path = detail::join(locator.work_dir, detail::kStateName);
  VEMRA_TRY(PrivatePath(state_path, false));
  VEMRA_ASSIGN(std::string state_bytes, format::ReadPrivateFile(state_path, detail::kMaxReadBytes));
  Cleanup clear_state([&state_bytes] { Cleanse(state_bytes.data(), state_bytes.size()); });

  SealedLocal sealed;
  VEMRA_TRY(detail::readJSON(detail::join(bundle->Dir, detail::kSealedLocalName), &sealed));
  VEMRA_ASSIGN(std::string signed_bytes, SigningBytes(sealed));
  std::optional<std::string> pub = HexDecode(bundle->Predicate.seller_sign_key);
  if (!pub) return Fail(kErrInvalidHashKey);
  std::optional<std::string> sig = HexDecode(sealed.signature);
  if (!sig || pub->size() != format::kEd25519PublicKeySize || !format::Ed25519Verify(*pub, signed_bytes, *sig))
    return Fail(kErrStateAuth);
  if (Sha256Hex(state_bytes) != sealed.state_sha256) return Fail(kErrStateAuth);

  format::CatalogPredicate bare = bundle->Predicate;
  bare.consent_sha256.clear();
  VEMRA_ASSIGN(std::string have, format::Canonical(bare));
  VEMRA_ASSIGN(std::string want, format::Canonical(sealed.predicate));
  if (have != want) return Fail(kErrStaleState);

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
    for (size_t j = 0; j < i && !repeated; ++j) repeated = state.datasets[j].pseudonym_key == ds.pseudonym_key;
    if (zero || repeated) return Fail(kErrPseudonymKey);
    if (ds.id != committed[i].dataset_id || ds.count != committed[i].count || ds.root != committed[i].root)
      return Fail(kErrLocalDatasetMismatch);
  }
  return Ok();
}

}  // namespace vemra::pack
