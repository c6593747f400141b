#include "platform/cmd/vemra-data/deals.h"

#include "base/json/json.h"
#include "platform/cmd/vemra-data/keys.h"
#include "platform/cmd/vemra-data/network.h"
#include "platform/tidewell/client/client.h"

namespace vemra::cli {
namespace {

// Keys in sorted order, as the marketplace expects the body.
struct offerBody {
  std::string buyer_wrap_key;
  std::string currency;
  std::string exclusivity;
  int64_t expires_at = 0;
  int64_t price_cents = 0;
  int64_t term_days = 0;
  std::string use;
};
VEMRA_JSON_FIELDS(offerBody, VEMRA_F(buyer_wrap_key), VEMRA_F(currency), VEMRA_F(exclusivity), VEMRA_F(expires_at),
                  VEMRA_F(price_cents), VEMRA_F(term_days), VEMRA_F(use))

// POSTs `body` to `path` and prints the answer, which must be one JSON value.
int postAndShow(const Context& ctx, const Env& env, const client::Client& c, const std::string& path,
                const std::string& body) {
  json::Raw answer;
  if (auto s = client::JSON(c, ctx, "POST", path, body, &answer); !s) return networkError(env, s.error());
  return networkOutput(env, answer);
}

}  // namespace

int dealsCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (!(args.empty() || (args.size() == 1 && args[0] == "--json"))) return 2;
  auto c = networkClient(env);
  if (!c) return networkError(env, c.error());
  auto deals = client::Deals(*c, ctx);
  if (!deals) return networkError(env, deals.error());
  return networkOutput(env, *deals);
}

int offerCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (args.empty()) return 2;
  int64_t priceCents = 0, termDays = 0;
  bool exclusive = false, nonExclusive = false, jsonOut = false;
  std::string use;
  const Flag flags[] = {
      {"price-cents", &priceCents, "USD cents"},    {"exclusive", &exclusive, "exclusive sale"},
      {"non-exclusive", &nonExclusive, "non-exclusive sale"}, {"term-days", &termDays, "term in days"},
      {"use", &use, "intended use"},               {"json", &jsonOut, "JSON output"},
  };
  auto rest = ParseFlags("offer", flags, std::span(args).subspan(1), env.Stderr);
  if (!rest || !rest->empty() || priceCents <= 0 || termDays < 0 || exclusive == nonExclusive ||
      TrimSpace(use).empty()) {
    return 2;
  }
  auto local = localPublic(env);
  if (!local) return networkError(env, local.error());
  auto c = networkClient(env);
  if (!c) return networkError(env, c.error());
  auto listing = client::Segment(args[0]);
  if (!listing) return networkError(env, listing.error());
  offerBody body{.buyer_wrap_key = local->wrap,
                 .currency = "usd",
                 .exclusivity = exclusive ? "exclusive" : "none",
                 .expires_at = UnixSeconds(env.Now()) + kOfferSeconds,
                 .price_cents = priceCents,
                 .term_days = termDays,
                 .use = use};
  auto text = json::TryWrite(body);
  if (!text) return networkError(env, text.error());
  return postAndShow(ctx, env, *c, "/qx/v1/listings/" + *listing + "/offers", *text);
}

int networkAction(const Context& ctx, const std::vector<std::string>& args, std::string_view collection,
                  std::string_view action, const Env& env) {
  if (args.empty() || args.size() > 2) return 2;
  // A flag in the id's place means the id was left out ("accept --json O1"
  // included), which says more than a usage error.
  if (args[0].starts_with('-')) return networkError(env, Error(kErrMissingIdentifier));
  if (args.size() == 2 && args[1] != "--json") return 2;
  auto c = networkClient(env);
  if (!c) return networkError(env, c.error());
  auto id = client::Segment(args[0]);
  if (!id) return networkError(env, id.error());
  return postAndShow(ctx, env, *c, "/qx/v1/" + std::string(collection) + "/" + *id + "/" + std::string(action), "{}");
}

int acceptCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  return networkAction(ctx, args, "offers", "accept", env);
}

int fundCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  return networkAction(ctx, args, "deals", "fund", env);
}

void RegisterDealCommands() {
  Register({.Name = "deals", .Summary = "list your deals (--json)", .Run = dealsCommand});
  Register({.Name = "offer",
            .Summary = "offer LISTING --price-cents N --exclusive|--non-exclusive --term-days N --use TEXT",
            .Run = offerCommand});
  Register({.Name = "accept", .Summary = "accept OFFER", .Run = acceptCommand});
  Register({.Name = "fund", .Summary = "fund DEAL [--json]; print market payment instructions", .Run = fundCommand});
}

}  // namespace vemra::cli
