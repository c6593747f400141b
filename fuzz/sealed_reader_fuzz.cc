// The sealed-stream reader on outside bytes. Two properties:
//  - raw input: Decrypt either fails, or the input is exactly what Encrypt
//    makes of the plaintext it returned (same key, the header's prefix), so
//    no second spelling of a stream is ever accepted;
//  - a real stream with one change (a flipped byte, a cut, appended bytes):
//    Decrypt fails, and what it wrote is a prefix of the plaintext.
// The source hands out bytes in pieces of sizes drawn from the input, to
// cross the reader's buffer edges.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewell/seal/seal.h"

namespace {

using namespace vemra;

const std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

Reader pieces(std::string_view data, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  return [data, step, pos](std::span<uint8_t> out) -> Result<size_t> {
    size_t n = std::min({out.size(), step, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, out.data());
    *pos += n;
    return n;
  };
}

std::string sealWith(std::string_view plain, std::string prefix) {
  std::string out;
  if (!seal::Encrypt(StringWriter(&out), StringReader(plain), FixedEntropy(std::move(prefix)), kKey)) abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  uint8_t mode = data[0];
  size_t step = 1 + (static_cast<size_t>(data[1]) << 8 | data[2]);
  uint8_t arg = data[3];
  in.remove_prefix(4);

  if (mode & 1) {
    std::string out;
    if (seal::Decrypt(StringWriter(&out), pieces(in, step), kKey)) {
      // The prefix is the 14 hex digits at a fixed place of the header line.
      auto hex = HexDecode(in.substr(seal::kMagic.size() + 25, 14));
      if (!hex || sealWith(out, *hex) != in) abort();
    }
    return 0;
  }
  std::string plain(in);
  std::string sealed = sealWith(plain, "fuzzpfx");
  size_t at = (static_cast<size_t>(arg) * 2654435761u + size) % sealed.size();
  switch ((mode >> 1) % 3) {
    case 0:
      sealed[at] = static_cast<char>(sealed[at] ^ (arg | 1));
      break;
    case 1:
      sealed.resize(at);
      break;
    default:
      sealed.append(1 + arg % 17, static_cast<char>(arg));
      break;
  }
  std::string out;
  if (seal::Decrypt(StringWriter(&out), pieces(sealed, step), kKey)) abort();
  if (plain.compare(0, out.size(), out) != 0) abort();
  return 0;
}
