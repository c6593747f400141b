// Deal times from the marketplace: no crash, and a normalised time is its
// own normal form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewell/client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto once = vemra::client::NormalizeTime(input);
  if (!once) return 0;
  auto twice = vemra::client::NormalizeTime(*once);
  if (!twice || *twice != *once) abort();
  return 0;
}
