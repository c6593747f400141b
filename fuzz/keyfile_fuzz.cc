// The key file is read from disk as outside bytes: strict decoding, then the
// key rules. Properties: nothing crashes; a key file that decodes and
// validates has public halves, and its canonical form (the 235 bytes that
// SaveKeyFile writes) decodes and validates again to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tidewell/format/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemra::format;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  KeyFile keys;
  if (!Decode(input, &keys) || !ValidateKeyFile(keys)) return 0;
  if (!PublicKeysOf(keys)) abort();
  auto canonical = Canonical(keys);
  if (!canonical || canonical->size() != 235) abort();
  KeyFile again;
  if (!Decode(*canonical, &again) || !ValidateKeyFile(again)) abort();
  if (again.sign_priv != keys.sign_priv || again.wrap_priv != keys.wrap_priv || again.version != 1) abort();
  return 0;
}
