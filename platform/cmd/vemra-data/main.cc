#include "platform/cmd/vemra-data/cli.h"
#include "platform/tidewell/sampletest/build.h"

int main(int argc, char** argv) {
  // The isolated worker answers before anything of the command line is
  // looked at, and ends the process when it does.
  vemra::sampletest::RunLocalWorker(argc, argv);
  return vemra::cli::Main(argc, argv);
}
