/*
 * Turns the words of four commands into one marketplace call each. A command answers a lone help
 * request first, then checks its words, and only then builds a client, so misuse is told without
 * any contact. The offer command builds its request body here, while accept and fund share one
 * body and differ only in their usage form and client call. networkError and networkAnswer supply
 * the output and exit code once the words have passed.
 */
#include "platform/cmd/vemra-data/deals.h"

#include "platform/cmd/vemra-data/keys.h"
#include "platform/cmd/vemra-data/network.h"
#include "platform/tidewell/client/client.h"

namespace vemra::cli {
namespace {

constexpr std::string_view kOfferForm =
    "offer LISTING --price-cents N --exclusive|--non-exclusive --term-days N --use TEXT [--json]";

}  // namespace

int dealsCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (HelpRequest(args)) return helpLine(env, "deals [--json]");
  if (!(args.empty() || (args.size() == 1 && args[0] == "--json"))) {
    return usageLine(env, "deals [--json]");
  }
  auto c = networkClient(env);
  if (!c) return networkError(env, c.error());
  return networkAnswer(env, client::Deals(*c, ctx));
}

int offerCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (HelpRequest(args)) return helpLine(env, kOfferForm);
  if (args.empty()) return usageLine(env, kOfferForm);
  int64_t priceCents = 0, termDays = 0;
  bool exclusive = false, nonExclusive = false, jsonOut = false;
  std::string use;
  const Flag flags[] = {
      {"price-cents", &priceCents, "USD cents"},    {"exclusive", &exclusive, "exclusive sale"},
      {"non-exclusive", &nonExclusive, "non-exclusive sale"}, {"term-days", &termDays, "term in days"},
      {"use", &use, "intended use"},               {"json", &jsonOut, "JSON output"},
  };
  auto rest = ParseFlags("offer", flags, std::span(args).subspan(1), env.Stderr);
  if (!rest) return 2;  // the flag parser has told why
  // Comparing the two sale flags catches both given and neither given in one test. An omitted
  // price keeps its initial 0 and is refused, but an omitted term also stays 0 and is accepted.
  // Blanks are trimmed for this check only; the use is sent as typed.
  if (!rest->empty() || priceCents <= 0 || termDays < 0 || exclusive == nonExclusive || TrimSpace(use).empty()) {
    return usageLine(env, kOfferForm);
  }
  // The local keys are read before the client is built, so a user who lacks both hears about the
  // keys.
  auto local = localPublic(env);
  if (!local) return networkError(env, local.error());
  auto c = networkClient(env);
  if (!c) return networkError(env, c.error());
  // The expiry is an absolute time in seconds: an offer made at 1000 carries 87400.
  client::OfferBody body{.buyer_wrap_key = local->wrap,
                         .currency = "usd",
                         .exclusivity = exclusive ? "exclusive" : "none",
                         .expires_at = UnixSeconds(env.Now()) + kOfferSeconds,
                         .price_cents = priceCents,
                         .term_days = termDays,
                         .use = use};
  return networkAnswer(env, client::Offer(*c, ctx, args[0], body));
}

int networkAction(const Context& ctx, const std::vector<std::string>& args, std::string_view form,
                  const IdAction& action, const Env& env) {
  if (HelpRequest(args)) return helpLine(env, form);
  if (args.empty() || args.size() > 2) return usageLine(env, form);
  // A flag in the id's place means the id was left out ("accept --json O1"
  // included), which says more than a usage error.
  if (args[0].starts_with('-')) return networkError(env, Error(kErrMissingIdentifier));
  // A trailing --json is accepted but changes nothing, since the answer is printed raw either way.
  if (args.size() == 2 && args[1] != "--json") return usageLine(env, form);
  auto c = networkClient(env);
  if (!c) return networkError(env, c.error());
  return networkAnswer(env, action(*c, ctx, args[0]));
}

int acceptCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  return networkAction(ctx, args, "accept OFFER [--json]", client::AcceptOffer, env);
}

int fundCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  return networkAction(ctx, args, "fund DEAL [--json]", client::FundDeal, env);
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
