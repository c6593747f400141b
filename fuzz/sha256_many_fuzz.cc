// SHA-256 of many messages side by side (sixteen lanes where the machine
// has AVX-512). Property: cut any input into messages of any lengths and
// pieces, half of them after a block already hashed, and every digest is
// the one-shot digest of its message's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemra;
  std::array<uint8_t, 64> block{};
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  static const Sha256Midstate after_block = Sha256MidstateOf(block);
  const std::string block_bytes(AsView(block));

  // Each message: a length byte, three cut bytes, then its bytes.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<Sha256Message> messages;
  std::vector<std::string> wanted;
  while (in.size() >= 4 && messages.size() < 64) {
    const size_t len = std::min<size_t>(static_cast<uint8_t>(in[0]) * 2u, in.size() - 4);
    std::string_view text = in.substr(4, len);
    size_t a = len ? static_cast<uint8_t>(in[1]) % (len + 1) : 0;
    size_t b = a + (len - a ? static_cast<uint8_t>(in[2]) % (len - a + 1) : 0);
    Sha256Message m;
    m.pieces = {text.substr(0, a), text.substr(a, b - a), "", text.substr(b)};
    const bool after = in[3] & 1;
    if (after) m.start = &after_block;
    messages.push_back(m);
    wanted.push_back(after ? block_bytes + std::string(text) : std::string(text));
    in.remove_prefix(4 + len);
  }
  std::vector<Digest> got(messages.size());
  Sha256Many(messages, got);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (got[i] != Sha256(wanted[i])) abort();
  }
  return 0;
}
