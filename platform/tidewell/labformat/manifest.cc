/*
 * Streams the entries through one SHA-256 to get the manifest root, so the same entries in another
 * order give another root.
 */
#include "base/base.h"
#include "platform/tidewell/labformat/labformat.h"

namespace vemra::labformat {

std::string ManifestRoot(const std::vector<ManifestEntry>& entries) {
  Sha256Stream h;
  for (const ManifestEntry& e : entries) {
    h.Update(e.sha256);
    h.Update(" ");
    h.Update(e.path);
    h.Update("\n");
  }
  Digest d = h.Finish();
  return HexEncode(std::span<const uint8_t>(d));
}

}  // namespace vemra::labformat
