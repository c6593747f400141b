/*
 * Registers a command that prints the build's version and its toolchain, answers any argument with
 * the usage text and exit code 2, and returns 1 when the output cannot be written.
 */
#include "platform/cmd/vemra-data/cli.h"

#ifndef VEMRA_VERSION
#error "VEMRA_VERSION must be set by the build"
#endif

namespace vemra::cli {
namespace {

#if defined(__clang__)
// Clang defines __GNUC__ as well, so it is tested first; in the other order a clang build would
// report itself as gcc.
constexpr const char* kToolchain = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kToolchain = "gcc " __VERSION__;
#else
constexpr const char* kToolchain = "unknown toolchain";
#endif

int versionCommand(const Context&, const std::vector<std::string>& args, const Env& env) {
  if (!args.empty()) {
    usage(env.Stderr);
    return 2;
  }
  return env.Stdout(VersionLine()) ? 0 : 1;
}

}  // namespace

std::string VersionLine() { return Format("vemra-data %s (%s)\n", VEMRA_VERSION, kToolchain); }

void RegisterVersionCommand() {
  Register({.Name = "version", .Summary = "print the program and toolchain versions", .Run = versionCommand});
}

}  // namespace vemra::cli
