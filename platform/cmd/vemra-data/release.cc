/*
 * Turns a packed folder and a deal identifier into one posted key release. releaseCommand reads
 * the words, loads the local public keys, prepares the client and holds the folder; releaseRequest
 * then does the checks and the key work and hands back the request to post. The order of the steps
 * decides which error is reported: the package first, then the local keys, then the client, then
 * the deal.
 */
#include "platform/cmd/vemra-data/release.h"

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/cmd/vemra-data/keys.h"
#include "platform/cmd/vemra-data/network.h"
#include "platform/tidewell/client/client.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/pack/pack.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::cli {
namespace {

// Everything up to the posted request; the data key and the wrapping
// private key live only inside.
Result<client::ReleaseRequest> releaseRequest(const Context& ctx, const LocalKeys& local,
                                   const std::string& deal_id, const std::string& pkg, const Env& env,
                                   const Result<client::Client>& made) {
  // The plain error is refined from the closer cause outward: an unfinished consent first, then a
  // folder that is no package at all. Other failures keep the verifier's own error.
  if (auto s = pack::VerifyLocal(pkg); !s) {
    if (format::UnfinishedConsent(pkg)) return Fail(s.error().Under(format::kErrUnfinishedConsent));
    if (s.error().Is(kErrNotExist) && NoPackageFolder(pkg)) return Fail(s.error().Under(kErrReleaseNotPackage));
    return Fail(s.error());
  }
  VEMRA_ASSIGN(std::string envelope, files::ReadPrivateFile(pkg + "/" + std::string(format::kCatalogStatementFile), format::kMaxPackageFileBytes));
  format::CatalogPredicate predicate;
  if (auto s = format::VerifyStatement(envelope, *HexDecode(local.sign), format::kCatalogPredicateType, &predicate);
      !s) {
    // Only a key identifier mismatch means that other keys packed the folder; other refusals of
    // the statement pass through unchanged.
    if (!s.error().Is(format::kErrKeyID)) return Fail(s.error());
    return Fail(s.error().Under(kErrPackedWithOtherKeys).WithText(s.error().text() + ": " +
                                                                   std::string(kErrPackedWithOtherKeys.text)));
  }
  SecretBytes priv(32);
  if (!HexDecodeInto(local.key_file.wrap_priv, priv.span())) return Fail(format::kErrX25519);
  // Called only for its error: a private key that gives no public key is refused before it is used
  // to unwrap.
  VEMRA_TRY(format::X25519PublicKey(priv.view()));
  VEMRA_ASSIGN(std::string wrappedText, files::ReadPrivateFile(pkg + "/" + std::string(format::kWrappedSelfFile), format::kMaxPackageFileBytes));
  VEMRA_ASSIGN(format::WrappedKey self, json::ReadLenient<format::WrappedKey>(wrappedText));
  // The seller's own wrap belongs to no deal, so deal_id is empty here; the buyer's copy gets its
  // deal in Rewrap. The other values come from the statement whose signature was just checked.
  const seal::WrapInfo info{.purpose = std::string(seal::kPurposeSellerSelf),
                            .upload_id = predicate.upload_id,
                            .ciphertext_sha256 = predicate.seal.ciphertext_sha256,
                            .deal_id = ""};
  Digest commitment{};
  {
    // The block ends the life of the unwrapped key before any network call; only its commitment
    // leaves.
    VEMRA_ASSIGN(SecretArray<32> key, seal::Unwrap(priv.span(), info.purpose, info.upload_id,
                                                  info.ciphertext_sha256, info.deal_id, self));
    commitment = seal::KeyCommit(key.span());
  }
  if (HexEncode(commitment) != predicate.seal.key_commit) return Fail(kErrLocalKeyCommitment);
  // A client that could not be built is reported only now, after the local checks have passed.
  if (!made) return Fail(made.error());
  VEMRA_ASSIGN(client::Deal deal, client::GetDeal(*made, ctx, deal_id));
  // The answer must be for the deal asked for, and both seller keys must match, since the signing
  // key signs the release and the wrapping key opens the data key.
  if (deal.id != deal_id || deal.state != client::kDealFunded || deal.seller_sign_key != local.sign ||
      deal.seller_wrap_key != local.wrap) {
    return Fail(kErrNotFundedForKeys);
  }
  auto buyer = HexDecode(deal.buyer_wrap_key);
  if (!buyer) return Fail(seal::kErrInvalidHex);
  VEMRA_ASSIGN(format::WrappedKey wrapped,
               seal::Rewrap(priv.span(), AsBytes(*buyer), deal_id, self, info, commitment));
  // The digest is taken over the canonical form and goes into both the predicate and the
  // statement's subject, which binds the signature to this one wrapped key.
  VEMRA_ASSIGN(std::string canonical, format::Canonical(wrapped));
  const format::KeyReleasePredicate release{.deal_id = deal_id,
                                            .upload_id = predicate.upload_id,
                                            .ciphertext_sha256 = predicate.seal.ciphertext_sha256,
                                            .key_commit = predicate.seal.key_commit,
                                            .buyer_wrap_key = deal.buyer_wrap_key,
                                            .wrapped_sha256 = Sha256Hex(canonical),
                                            .released_at = UnixSeconds(env.Now())};
  VEMRA_ASSIGN(SecretBytes signing, SigningKey(local));
  VEMRA_ASSIGN(std::string statement, format::SignStatement(signing.view(), format::kWrappedKeyFile,
                                                            release.wrapped_sha256,
                                                            format::kKeyReleasePredicateType, release));
  return client::ReleaseRequest{.release_dsse = {statement}, .wrapped_key = std::move(wrapped)};
}

}  // namespace

int releaseCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (HelpRequest(args)) return helpLine(env, "release DEAL PKG [--json]");
  if (!(args.size() == 2 || (args.size() == 3 && args[2] == "--json"))) {
    return usageLine(env, "release DEAL PKG [--json]");
  }
  const std::string& deal_id = args[0];
  auto local = localPublic(env);
  if (!local) return networkError(env, local.error());
  // The client is built after the local checks, so a bad package never
  // depends on credentials; releaseRequest reports its error in order.
  auto made = networkClient(env);
  // A consent of the package replaces the statements read here: the two
  // take the folder in turn, as a consent and an upload do. A folder that
  // cannot be held is left to the package checks to refuse.
  auto held = files::HoldFolder(args[1]);
  // A failed hold ends the command only when the context is done. Otherwise `held` stays in scope
  // until the return, so a hold that was gained also covers the post.
  if (!held && ctx.Done()) return networkError(env, ctx.Err().error());
  auto request = releaseRequest(ctx, *local, deal_id, args[1], env, made);
  if (!request) return networkError(env, request.error());
  // Dereferencing `made` is valid here because releaseRequest fails when the client was not built.
  return networkAnswer(env, client::Release(*made, ctx, deal_id, *request));
}

// May run only once per process: a second call would meet its own names in the registry and abort.
void RegisterReleaseCommands() {
  Register({.Name = "release",
            .Summary = "release DEAL PKG [--json]; requires matching local DEK commitment",
            .Run = releaseCommand});
  Register({.Name = "fetch", .Summary = std::string(kFetchForm), .Run = fetchCommand});
}

}  // namespace vemra::cli
