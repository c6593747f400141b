// The seller's and buyer's local commands: pack (alias package), consent
// and verify, and the consent prompt that pack and consent share.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_LOCAL_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_LOCAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/cmd/vemra-data/cli.h"

namespace vemra::cli {

// The text the seller agrees to and signs as consent.txt (127 characters).
inline constexpr std::string_view packageConsentText =
    "I consent to sharing the catalog, samples for review, and encrypted data for marketplace listing review. "
    "The key stays with me.";
inline constexpr std::string_view kPackUsage =
    "Usage: vemra-data pack DIR --out OUT [--keys PATH] [--seed N] [--progress] [--json] [--yes-i-agree]\n"
    "       vemra-data package DIR (same options)\n";
inline constexpr std::string_view kPackRefused = "pack: refused or local operation failed; no private details printed\n";
inline constexpr std::string_view kConsentUsage = "Usage: vemra-data consent OUT [--keys PATH] [--yes-i-agree] [--json]\n";
inline constexpr std::string_view kConsentRefused =
    "consent: refused or local operation failed; no private details printed\n";
inline constexpr std::string_view kVerifyUsage = "usage: vemra-data verify DIR [--json]\n";

// Shows packageConsentText on stderr; true with `yes`, else true exactly
// when the first line read from `input_fd` is "I AGREE" (one trailing "\n",
// then one "\r", removed). End of input ends the line; a read error, a
// write error or anything else is false. A cancelled `ctx` (an interrupt)
// ends a waiting read: the prompt is declined.
bool agreement(const Context& ctx, const Env& env, bool yes, int input_fd);

// pack DIR --out OUT ...: scan, seal, consent, verify locally, manifest,
// summary. OUT is created new and private and removed on every refusal.
int packageCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);
// consent OUT ...: signs the consent of a sealed package again.
int consentCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);
// verify DIR [--json], or the verifier's own `verify package|delivery ...`.
int runVerify(const Context& ctx, const std::vector<std::string>& args, const Env& env);

}  // namespace vemra::cli

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_LOCAL_H_
