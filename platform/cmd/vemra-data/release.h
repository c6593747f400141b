// The closing steps of a deal: the seller's `release` hands the data key to
// the buyer of a funded deal, the buyer's `fetch` takes the delivery into a
// new private folder for the verifier.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_RELEASE_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_RELEASE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/cmd/vemra-data/cli.h"

namespace vemra::cli {

inline constexpr ErrorCode kErrLocalKeyCommitment{"local key commitment mismatch"};
inline constexpr ErrorCode kErrNotFundedForKeys{"deal is not funded for these seller keys"};
inline constexpr ErrorCode kErrDeliveryIdentity{"delivery identity mismatch"};
inline constexpr ErrorCode kErrInvalidSellerKey{"invalid seller key"};
// PKG lacks a file that every package holds (a records folder or a
// delivery, say): what release takes, rather than the file system's text.
// Carries kErrNotExist.
inline constexpr ErrorCode kErrReleaseNotPackage{"not a package folder: release takes a folder made by pack"};
// A delivery refused because its data key is not released, named by the
// deal that fetch read just before: a funded deal waits for the seller's
// release, an accepted one for the buyer's funds (the seller releases only
// a funded deal). Each also carries client::kErrKeyNotReleased.
inline constexpr ErrorCode kErrAwaitRelease{
    "client: HTTP 409: the data key is not released yet; fetch again after the seller's release"};
inline constexpr ErrorCode kErrFundFirst{
    "client: HTTP 409: the deal is not funded yet; fund it, then fetch after the seller's release"};
// The package's catalog statement names another signing key than the local
// one; its text follows the statement checker's, which stays first.
inline constexpr ErrorCode kErrPackedWithOtherKeys{"the local keys are not the ones this package was packed with"};

// release DEAL PKG [--json]: checks the package and its catalog statement
// against the local keys, unwraps the data key and checks it against the
// key commitment, reads the deal (funded, for exactly these seller keys),
// re-wraps the key to the buyer and posts it with a signed key-release
// statement; prints the answer. Writes nothing locally; the data key is
// cleared on every way out. Usage errors 2 with the usage line, refusals
// 1.
int releaseCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

// fetch DEAL --out DIR [--json]: reads the deal and its delivery, checks
// they belong together and that the catalog statement is the deal seller's,
// then writes the nine delivery files into DIR, a new private folder that is
// removed again on every refusal; prints {ciphertext_sha256, deal_id,
// files}. Usage errors 2 with the usage line (the flag parser's report
// for a flag that does not parse).
int fetchCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);
// fetch's words, its summary too.
inline constexpr std::string_view kFetchForm = "fetch DEAL --out DIR [--json]";

// Registers `release` and `fetch`, in that order.
void RegisterReleaseCommands();

}  // namespace vemra::cli

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_RELEASE_H_
