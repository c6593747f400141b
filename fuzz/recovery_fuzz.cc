// A backup file and a publication log come from outside. Properties: nothing
// crashes; a backup file is always refused under a password too short to
// derive a key (its decoding runs, scrypt never does); a log that verifies
// ends at the link of its last receipt, and any other head is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tidewell/recovery/recovery.h"

namespace {

struct logInput {
  vemra::recovery::PublicationTrust trust;
  std::vector<vemra::recovery::PublicationReceipt> history;
  std::map<std::string, std::string> artifacts;
};
VEMRA_JSON_FIELDS(logInput, VEMRA_F(trust), VEMRA_F(history), VEMRA_F(artifacts))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemra::recovery;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (RestoreBackup(vemra::Context::Background(), input, "short", RestorePolicy{})) abort();

  logInput log;
  if (!DecodeRecord(input, &log)) return 0;
  if (!VerifyPublishedArtifacts(log.history, log.artifacts, log.trust)) return 0;
  if (log.history.empty() || PublicationHash(log.history.back()) != log.trust.current.head) abort();
  log.trust.current.head[0] = log.trust.current.head[0] == '0' ? '1' : '0';
  if (VerifyPublicationHistory(log.history, log.trust)) abort();
  return 0;
}
