// The buyer declaration command: `declare` fetches the marketplace's
// declaration text, accepts it only when it is byte for byte the built-in
// v1 text (kyc::kDeclarationText), shows it on standard error and, on the
// explicit --yes-i-declare, signs the buyer declaration with the local
// signing key (which must be the party's registered one) and posts it;
// `declare --status` only reads the review state.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_DECLARE_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_DECLARE_H_

#include <string>
#include <vector>

#include "base/base.h"
#include "platform/cmd/vemra-data/cli.h"

namespace vemra::cli {

inline constexpr ErrorCode kErrDeclarationVersion{"unsupported declaration text version"};
inline constexpr ErrorCode kErrDeclarationText{"declaration text differs from the known version"};
inline constexpr ErrorCode kErrAffirmationRequired{"explicit --yes-i-declare is required"};
inline constexpr ErrorCode kErrSigningKeyMismatch{
    "local signing key does not match the party's registered signing key; use the registered keys"};
inline constexpr ErrorCode kErrNotConfirmed{"market did not confirm declaration"};

// declare --legal-name TEXT --entity-type individual|business --country CC
//         [--subdivision SS] --use TEXT --yes-i-declare [--json]
// declare --status [--json]
// Exit 2 for flags that do not parse (the flag parser's report), and with
// the two usage lines for a word left over, --status with any other flag
// but --json, or without --status a blank legal name or use, an entity
// type other than "individual"/"business", a country other than two
// letters A-Z. Prints
// "declaration: true|false" or, with --json, the state as one JSON line.
// Every refusal goes through declarationError.
int declareCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

// "network command refused: " and the error's text on Stderr, the four
// declaration statuses put in words ("client: HTTP 400" -> "invalid buyer
// declaration", 403 -> "country refused or buyer authorization denied",
// 409 -> "declaration conflict; check declare --status", 503 ->
// "declaration service unavailable"); returns 1.
int declarationError(const Env& env, const Error& error);

}  // namespace vemra::cli

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_DECLARE_H_
