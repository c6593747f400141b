#include <mutex>

#include "platform/cmd/vemra-data/cli.h"
#include "platform/cmd/vemra-data/release.h"

namespace vemra::cli {

// The one place that fixes the family order. It matters once: the network
// family replaces the `keys` row that the local key family registered
// before it.
void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDealCommands();
    RegisterConsentCommand();
    RegisterDeclareCommand();
    RegisterLocalKeyCommand();
    RegisterNetworkCommands();
    RegisterPackCommands();
    RegisterRecoverCommand();
    RegisterReleaseCommands();
    RegisterSanitizeCommand();
    RegisterScanCommand();
    RegisterUploadCommand();
    RegisterVersionCommand();
    RegisterVerifyCommand();
    RegisterSampleTestCommands();
  });
}

}  // namespace vemra::cli
