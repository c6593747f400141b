// The entry of the sample-test builder and its isolated worker.
//
// Build turns the options into a bundle under Options.Out: the lab folder
// and its archive, published only after every gate has passed, and the
// seller folder. A build that carries a real-data binding never runs in
// this process: it goes to the isolated worker, this program started again
// with the one argument kLocalWorkerArg, which in this tool refuses every
// request at once (reply code 4, kErrNetworkBuild).
//
//   BuildResult b = Build(ctx, options);
//   if (!b.status && b.status.error().Is(kErrLeakCheck)) ...  // b.report filled up to the gate
//
//   int main(int argc, char** argv) {
//     RunLocalWorker(argc, argv);  // ends the process when it is the worker
//     ...
//   }
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_BUILD_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_BUILD_H_

#include <string_view>

#include "base/base.h"
#include "platform/tidewell/sampletest/lab.h"
#include "platform/tidewell/sampletest/sampletest.h"

namespace vemra::sampletest {

// The one argument that makes this program the isolated worker.
inline constexpr std::string_view kLocalWorkerArg = "--vemra-sampletest-local-worker-v1";

// What a build gives back. `report` is filled only on success and for a
// gate failure (leak check, residual findings, risk plan, subject key,
// released-view risk); every other failure leaves it empty.
struct BuildResult {
  Report report;
  Status status;
};

// Runs one build. Without Options.RealData the pipeline runs here: it
// refuses (with the error values of sampletest.h, wrapped with a fixed
// detail where one applies) an invalid option set, an Out that exists in
// any form, a bad secret, a folder without records, a corpus that is not a
// verified synthetic corpus (kErrRealSellerData), a sensitive title or
// notes, and a build without tasks; the gates refuse with kErrLeakCheck,
// kErrResidualFindings or deid::kErrDisclosureRefused. Before Out is made
// nothing is written; from then on a failure leaves Out with what its
// seller folder had received (after a gate failure also
// seller/quality_report.json) and never Out/lab or the archive. A cancelled
// context ends the build with its error at the next stage that looks.
//
// With Options.RealData the request goes to the isolated worker, which the
// build waits for and kills when `ctx` is cancelled (the result is then the
// context's error); a worker that fails or answers nothing readable gives
// kErrNetworkBuild.
BuildResult Build(const Context& ctx, const Options& options);

// Takes back what a finished build published under `out`: the archive,
// then the lab folder (either may be gone already), so that a caller whose
// own later step refuses the bundle leaves only the seller folder. Errors:
// those of files::OpenParent about `out`, the removals' SysError.
Status WithdrawLab(std::string_view out);

// The worker side: when the arguments are exactly the program path and
// kLocalWorkerArg, writes the reply to standard output and ends the process
// (exit 0, or 1 when the reply cannot be written), without reading standard
// input. With any other arguments it returns at once.
void RunLocalWorker(int argc, char** argv);

}  // namespace vemra::sampletest

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_BUILD_H_
