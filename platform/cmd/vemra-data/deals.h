// The deal commands: a buyer's offer on a listing and funding of the deal,
// a seller's acceptance of an offer, and the list of one's deals. Each
// sends one request and prints the marketplace's answer as one JSON line;
// refusals are one "network command refused: " line and exit code 1,
// misuse exit code 2 with nothing printed (offer's flag parser excepted).
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_DEALS_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_DEALS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/cmd/vemra-data/cli.h"

namespace vemra::cli {

inline constexpr ErrorCode kErrMissingIdentifier{"missing identifier"};

// How long an offer stands, from the moment it is made.
inline constexpr int64_t kOfferSeconds = 86400;

// deals [--json]: GET /qx/v1/deals; prints the list alone (a JSON array of
// deals written again from the decoded records, or null when the answer
// has no list).
int dealsCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

// offer LISTING --price-cents N --exclusive|--non-exclusive --term-days N
// --use TEXT [--json]: POST /qx/v1/listings/<LISTING>/offers with the local
// public wrapping key; prints the raw answer. Exit 2 when the flags do not
// parse, a word is left after them, price_cents <= 0, term_days < 0, both or
// neither sale kind is given, or --use is blank.
int offerCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

// accept OFFER [--json]: POST /qx/v1/offers/<OFFER>/accept.
int acceptCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);
// fund DEAL [--json]: POST /qx/v1/deals/<DEAL>/fund; prints the payment
// instructions.
int fundCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

// The shared body of accept and fund: POST /qx/v1/<collection>/<id>/<action>
// with {} and the raw answer printed. Exit 2 unless the words are ID or
// ID --json; a first word beginning with '-' (of one or two words) is
// refused with kErrMissingIdentifier before the marketplace is contacted.
int networkAction(const Context& ctx, const std::vector<std::string>& args, std::string_view collection,
                  std::string_view action, const Env& env);

}  // namespace vemra::cli

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_DEALS_H_
