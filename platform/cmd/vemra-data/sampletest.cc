// The sample-test command: one handler under two names. The sub-commands
// live in the sampletestcmd component.
#include "platform/cmd/vemra-data/cli.h"
#include "platform/tidewell/sampletestcmd/sampletestcmd.h"

namespace vemra::cli {
namespace {

constexpr std::string_view kSampleTestSummary =
    "build, consent, review and grade local sample tests; real-data enable|disable|status";

int sampletestCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  return sampletestcmd::Run(ctx, args, env.Stdout, env.Stderr);
}

}  // namespace

void RegisterSampleTestCommands() {
  Register({"sample-test", std::string(kSampleTestSummary), sampletestCommand});
  Register({"sampletest", std::string(kSampleTestSummary), sampletestCommand});
}

}  // namespace vemra::cli
