// The deal commands: a buyer's offer on a listing and funding of the deal,
// a seller's acceptance of an offer, and the list of one's deals. Each
// sends one request and prints the marketplace's answer as one JSON line;
// refusals are one "network command refused: " line and exit code 1,
// misuse exit code 2 with the command's usage line (or, for a flag of
// offer's that does not parse, the flag parser's report); a help request
// alone (HelpRequest) the usage line on standard output and exit code 0.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_DEALS_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_DEALS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/cmd/vemra-data/cli.h"
#include "platform/tidewell/client/client.h"

namespace vemra::cli {

inline constexpr ErrorCode kErrMissingIdentifier{"missing identifier"};

// How long an offer stands, from the moment it is made.
inline constexpr int64_t kOfferSeconds = 86400;

// deals [--json]: client::Deals; prints the list alone (a JSON array of
// deals written again from the decoded records, or null when the answer
// has no list).
int dealsCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

// offer LISTING --price-cents N --exclusive|--non-exclusive --term-days N
// --use TEXT [--json]: client::Offer on LISTING with the local public
// wrapping key; prints the raw answer. Exit 2 when the flags do not
// parse, a word is left after them, price_cents <= 0, term_days < 0, both or
// neither sale kind is given, or --use is blank.
int offerCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

// accept OFFER [--json]: client::AcceptOffer.
int acceptCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);
// fund DEAL [--json]: client::FundDeal; prints the payment instructions.
int fundCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

// A marketplace call on one id whose answer is printed raw.
using IdAction =
    std::function<Result<json::Raw>(const client::Client&, const Context&, std::string_view id)>;

// The shared body of accept and fund: `action` on the id and the raw
// answer printed. Exit 2, with the usage line of `form` (the command's
// words), unless the words are ID or ID --json; a first word beginning
// with '-' (of one or two words) is refused with kErrMissingIdentifier
// before the marketplace is contacted, except a help request alone.
int networkAction(const Context& ctx, const std::vector<std::string>& args, std::string_view form,
                  const IdAction& action, const Env& env);

}  // namespace vemra::cli

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_DEALS_H_
