// Registry internals of the cli component, open to its own tests: the
// registry as a value, so that tests can fill one of their own.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_REGISTRY_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_REGISTRY_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/cmd/vemra-data/cli.h"

namespace vemra::cli::detail {

using Registry = std::map<std::string, Command, std::less<>>;

// The process-wide registry (`commandRegistry`).
Registry& commandRegistry();

// Register and keysRouter on a given registry.
void registerInto(Registry& registry, Command command);
void routeKeys(Registry& registry, Handler registerHandler);

// `run` after start-up, on a given registry, with a complete Env.
int dispatch(const Registry& registry, const Context& ctx, const std::vector<std::string>& args,
             const Env& env);
bool writeUsage(const Registry& registry, const Writer& w);

}  // namespace vemra::cli::detail

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_REGISTRY_H_
