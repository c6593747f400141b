// What a folder holds of the package layout.
#include <string>

#include "base/files/files.h"
#include "platform/tidewell/format/format.h"

namespace vemra::format {

// True only when the catalog statement is absent and none of the four other files is; an empty
// folder gives false at the first name in the loop.
bool UnfinishedConsent(std::string_view dir) {
  const auto absent = [dir](std::string_view name) {
    return files::Absent(std::string(dir) + "/" + std::string(name));
  };
  if (!absent(kCatalogStatementFile)) return false;
  for (std::string_view name : {kCatalogFile, kSealedFile, kWrappedSelfFile, kSamplesFile}) {
    if (absent(name)) return false;
  }
  return true;
}

}  // namespace vemra::format
