/*
 * Fetches the delivery of a deal into a new private folder and reports it with the hash of the
 * sealed data. fetchCommand reads the deal first, then the delivery, and holds the two against
 * each other before it verifies the catalog statement with the seller's key. Only then does it
 * create the folder, which writeDelivery fills with the small files and finally the sealed
 * download. The verified catalog predicate links the halves: its hash and size are what the
 * download is given to check against.
 */
#include <utility>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/cmd/vemra-data/network.h"
#include "platform/cmd/vemra-data/release.h"
#include "platform/tidewell/client/client.h"
#include "platform/tidewell/format/format.h"
#include "training/training.h"

namespace vemra::cli {
namespace {

struct fetchResult {
  std::string ciphertext_sha256;
  std::string deal_id;
  int64_t files = 0;
};
VEMRA_JSON_FIELDS(fetchResult, VEMRA_F(ciphertext_sha256), VEMRA_F(deal_id), VEMRA_F(files))

constexpr int64_t kDeliveryFiles = 9;

// Steps 10-14: the folder's content, the sealed data last.
Status writeDelivery(const Context& ctx, const client::Client& c, int dirFd, const std::string& dir,
                     const std::string& deal_id, const client::Delivery& d, const format::CatalogPredicate& p) {
  std::string samples;
  for (const json::Raw& sample : d.samples) {
    // One canonical JSON text per line, each ended by a newline, the last one too; without samples
    // the file is written empty.
    VEMRA_ASSIGN(std::string line, training::Canonical(sample.text));
    samples += line;
    samples.push_back('\n');
  }
  VEMRA_ASSIGN(std::string metadata, json::TryWrite(format::DeliveryNote{
                                         .deal_id = deal_id,
                                         .listing_id = d.listing_id,
                                         .seller_sign_key = d.seller_sign_key}));
  VEMRA_ASSIGN(std::string catalog, training::Canonical(d.catalog.text));
  // Eight entries, and the sealed data makes nine: kDeliveryFiles must change along with this
  // table. The entries point to strings owned by this function or by `d`, so nothing is copied.
  const std::pair<std::string_view, const std::string*> files[] = {
      {format::kCatalogFile, &catalog},
      {format::kCatalogStatementFile, &d.catalog_dsse.text},
      {format::kConsentTextFile, &d.consent_text},
      {format::kConsentStatementFile, &d.consent_dsse.text},
      {format::kSamplesFile, &samples},
      {format::kWrappedKeyFile, &d.wrapped_key.text},
      {format::kKeyReleaseFile, &d.release_dsse.text},
      {format::kDeliveryFile, &metadata},
  };
  for (const auto& [name, bytes] : files) VEMRA_TRY(files::WritePrivateFileAt(dirFd, name, *bytes));
  // Hash and size come from the signed predicate, not from the delivery's unsigned fields.
  return client::Download(c, ctx, d.ciphertext_url, dir + "/" + std::string(format::kSealedFile), p.seal.ciphertext_sha256,
                          p.seal.ciphertext_size);
}

// A refused delivery, named by what the deal read just before says of it;
// any other state leaves the client's text alone.
Error deliveryRefusal(const client::Deal& deal, const Error& e) {
  // Only an unreleased key is explained by the deal's state: funded means waiting for the release,
  // accepted means the buyer has yet to fund.
  if (!e.Is(client::kErrKeyNotReleased)) return e;
  if (deal.state == client::kDealFunded) return e.Under(kErrAwaitRelease);
  if (deal.state == client::kDealAccepted) return e.Under(kErrFundFirst);
  return e;
}

}  // namespace

int fetchCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  // Comes before args[0] is taken as the deal id, so a request for help isn't mistaken for one.
  if (HelpRequest(args)) return helpLine(env, kFetchForm);
  if (args.empty()) return usageLine(env, kFetchForm);
  const std::string& deal_id = args[0];
  std::string out;
  bool jsonOut = false;
  const Flag flags[] = {{"out", &out, "delivery directory"}, {"json", &jsonOut, "JSON output"}};
  auto rest = ParseFlags("fetch", flags, std::span(args).subspan(1), env.Stderr);
  if (!rest) return 2;  // the flag parser has told why
  if (!rest->empty() || out.empty()) return usageLine(env, kFetchForm);
  // The refusal, and the interrupt when one stopped the run.
  auto refused = [&](const Error& e) {
    networkError(env, e);
    InterruptedLine(ctx, env, "fetch");
    return 1;
  };

  auto c = networkClient(env);
  if (!c) return refused(c.error());
  // Read before the delivery because deliveryRefusal needs the state to explain a refusal.
  auto deal = client::GetDeal(*c, ctx, deal_id);
  if (!deal) return refused(deal.error());
  auto delivery = client::GetDelivery(*c, ctx, deal_id);
  if (!delivery) return refused(deliveryRefusal(*deal, delivery.error()));
  const client::Delivery& d = *delivery;
  auto sealedPath = client::SealedDataPath(deal_id);
  if (!sealedPath) return refused(sealedPath.error());
  // The delivery must agree with the deal on listing and seller key, and its URL must equal the
  // path derived from the deal id, so the answer can't point the download elsewhere.
  if (deal->id != deal_id || d.listing_id != deal->listing_id || d.seller_sign_key != deal->seller_sign_key ||
      d.ciphertext_url != *sealedPath) {
    return refused(Error(kErrDeliveryIdentity));
  }
  auto sellerKey = HexDecode(d.seller_sign_key);
  // An Ed25519 public key has 32 bytes, hence 64 hex digits.
  if (!sellerKey || sellerKey->size() != 32) return refused(Error(kErrInvalidSellerKey));
  format::CatalogPredicate predicate;
  if (auto s = format::VerifyStatement(d.catalog_dsse.text, *sellerKey, format::kCatalogPredicateType, &predicate);
      !s) {
    return refused(s.error());
  }

  // The cleanup is set up only after this succeeds, so a failure here doesn't remove whatever
  // already stands at that path.
  auto dirFd = files::CreatePrivateDir(out);
  if (!dirFd) return refused(dirFd.error());
  // Removed again unless the fetch completes, so a refusal or an interrupt
  // never leaves a partial delivery that looks like a real one.
  Cleanup removeOut([&out] { (void)files::RemoveTree(out); });
  if (auto s = writeDelivery(ctx, *c, dirFd->get(), out, deal_id, d, predicate); !s) {
    return refused(s.error());
  }
  // Cancelled before the result is printed: a failed write to standard output leaves the complete
  // delivery in place.
  removeOut.Cancel();
  return networkOutput(env, fetchResult{.ciphertext_sha256 = predicate.seal.ciphertext_sha256,
                                        .deal_id = deal_id,
                                        .files = kDeliveryFiles});
}

}  // namespace vemra::cli
