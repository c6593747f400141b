#include "platform/cmd/vemra-data/cli.h"

int main(int argc, char** argv) { return vemra::cli::Main(argc, argv); }
