/*
 * Runs the buyer declaration from flags to a posted, signed envelope as one straight sequence that
 * stops at the first refusal. declareCommand settles the flags before it opens a client, then
 * either reads the state or goes through offered text, affirmation, party identity, local key,
 * signature and post, in that order. Each later step uses what an earlier one established, so the
 * order matters: the key is touched only after text, affirmation and identity have passed. Both
 * forms end in showState, and refusals after the flag checks leave through declarationError with
 * exit 1.
 */
#include "platform/cmd/vemra-data/declare.h"

#include <string_view>

#include "base/json/json.h"
#include "platform/cmd/vemra-data/keys.h"
#include "platform/cmd/vemra-data/network.h"
#include "platform/tidewell/client/client.h"
#include "platform/tidewell/kyc/kyc.h"

namespace vemra::cli {
namespace {

// The command's two forms: its summary joins them, its usage line puts the
// second below the first.
constexpr std::string_view kDeclareWords =
    "declare --legal-name TEXT --entity-type individual|business --country CC [--subdivision SS] --use TEXT "
    "--yes-i-declare [--json]";
constexpr std::string_view kDeclareStatusWords = "declare --status [--json]";
std::string declareForm() {
  return std::string(kDeclareWords) + "\n       vemra-data " + std::string(kDeclareStatusWords);
}

// The state without an empty business_state, as one JSON line.
int showState(const Env& env, const client::DeclarationState& state, bool jsonOut) {
  if (jsonOut) return networkOutput(env, state);
  // A failed write to standard output turns into exit 1, even when the declaration itself went
  // through.
  return env.Stdout(state.declaration ? "declaration: true\n" : "declaration: false\n") ? 0 : 1;
}

// True when `args` hold no flag but --status and --json.
bool onlyStatusFlags(const std::vector<std::string>& args) {
  // Parsing again against just these two flags finds others by presence, not by value: `--status
  // --subdivision=` leaves subdivision empty in the first parse, yet is an unknown flag here.
  bool status = false, jsonOut = false;
  const Flag flags[] = {{"status", &status, ""}, {"json", &jsonOut, ""}};
  // The report of this second parse is discarded, so the caller's usage lines are the only output.
  auto rest = ParseFlags("declare", flags, args, DiscardWriter());
  return rest && rest->empty();
}

}  // namespace

int declarationError(const Env& env, const Error& error) {
  struct Mapping {
    std::string_view from, to;
  };
  static constexpr Mapping kMappings[] = {
      {"client: HTTP 400", "invalid buyer declaration"},
      {"client: HTTP 403", "country refused or buyer authorization denied"},
      {"client: HTTP 409", "declaration conflict; check declare --status"},
      {"client: HTTP 503", "declaration service unavailable"},
  };
  std::string text = error.text();
  for (const Mapping& m : kMappings) {
    // The whole text must match, so an error with a wrapped prefix, or "client: HTTP 404", is
    // printed unchanged.
    if (text == m.from) text = std::string(m.to);
  }
  env.Stderr("network command refused: " + text + "\n");
  return 1;
}

int declareCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  std::string legalName, entityType, country, subdivision, use;
  bool affirmed = false, status = false, jsonOut = false;
  const Flag flags[] = {
      {"legal-name", &legalName, "legal name"},
      {"entity-type", &entityType, "individual or business"},
      {"country", &country, "two-letter country code"},
      {"subdivision", &subdivision, "subdivision code"},
      {"use", &use, "intended use (20\u20132000 characters)"},
      {"yes-i-declare", &affirmed, "explicitly affirm the displayed buyer declaration"},
      {"status", &status, "read declaration status"},
      {"json", &jsonOut, "JSON output"},
  };
  auto rest = ParseFlags("declare", flags, args, env.Stderr);
  if (!rest) return 2;  // the flag parser has told why
  if (!rest->empty() || (status && !onlyStatusFlags(args))) return usageLine(env, declareForm());
  // The length of the use is not checked here: 19 characters pass and are refused later by
  // SignDeclaration.
  if (!status && (TrimSpace(legalName).empty() || (entityType != "individual" && entityType != "business") ||
                  !kyc::ValidCountry(country) || TrimSpace(use).empty())) {
    return usageLine(env, declareForm());
  }

  auto c = networkClient(env);
  if (!c) return declarationError(env, c.error());
  if (status) {
    auto state = client::DeclarationStatus(*c, ctx);
    if (!state) return declarationError(env, state.error());
    return showState(env, *state, jsonOut);
  }

  auto offered = client::GetDeclarationText(*c, ctx);
  if (!offered) return declarationError(env, offered.error());
  if (offered->text_version != kyc::kDeclarationVersion) return declarationError(env, Error(kErrDeclarationVersion));
  if (offered->text != kyc::kDeclarationText) return declarationError(env, Error(kErrDeclarationText));
  // Shown before the affirmation check, so a run without --yes-i-declare still lets the buyer read
  // the text; if it can't be written, nothing gets signed.
  if (!env.Stderr(offered->text + "\n")) return 1;
  if (!affirmed) return declarationError(env, Error(kErrAffirmationRequired));

  auto identity = client::GetDeclarationIdentity(*c, ctx);
  if (!identity) return declarationError(env, identity.error());
  auto local = localPublic(env);
  if (!local) return declarationError(env, local.error());
  // The empty check stands on its own because two empty keys would compare equal.
  if (identity->sign_key.empty() || identity->sign_key != local->sign) {
    return declarationError(env, Error(kErrSigningKeyMismatch));
  }

  kyc::Declaration declaration{.party = identity->party_id,
                               .legal_name = legalName,
                               .entity_type = entityType,
                               .country = country,
                               .subdivision = subdivision,
                               .use_case = use,
                               .doj = kyc::AllAffirmed(),
                               .text_version = offered->text_version,
                               .text_sha256 = Sha256Hex(offered->text),
                               .declared_at = UnixSeconds(env.Now())};
  auto signingKey = SigningKey(*local);
  if (!signingKey) return declarationError(env, signingKey.error());
  auto envelope = kyc::SignDeclaration(signingKey->view(), offered->text, declaration);
  // Cleared before the envelope is looked at, so the failing path drops the key as well.
  signingKey->Clear();
  if (!envelope) return declarationError(env, envelope.error().Wrap("invalid declaration"));

  auto state = client::Declare(*c, ctx, offered->text, *envelope);
  if (!state) return declarationError(env, state.error());
  // A successful answer is not enough: the returned state must itself say that the declaration
  // stands.
  if (!state->declaration) return declarationError(env, Error(kErrNotConfirmed));
  return showState(env, *state, jsonOut);
}

void RegisterDeclareCommand() {
  Register({.Name = "declare", .Summary = std::string(kDeclareWords) + "; " + std::string(kDeclareStatusWords), .Run = declareCommand});
}

}  // namespace vemra::cli
