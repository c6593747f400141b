#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/tidewell/recovery/internal.h"
#include "platform/tidewell/recovery/recovery.h"

namespace vemra::recovery {
namespace {

struct ScryptVector {
  std::string password;
  std::string salt;
  uint64_t N = 0;
  uint32_t r = 0;
  uint32_t p = 0;
  size_t dkLen = 0;
  std::string derived_key;
};
VEMRA_JSON_FIELDS(ScryptVector, VEMRA_F(password), VEMRA_F(salt), VEMRA_FK(N, "N"), VEMRA_F(r), VEMRA_F(p),
                  VEMRA_F(dkLen), VEMRA_F(derived_key))

std::vector<ScryptVector> loadVectors() {
  std::ifstream in(std::string(VEMRA_SOURCE_DIR) + "/testdata/vectors/scrypt_rfc7914.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  auto v = json::Read<std::vector<ScryptVector>>(s.str(), {.refuse_unknown = true});
  EXPECT_TRUE(v.has_value());
  return v ? *v : std::vector<ScryptVector>{};
}

// All four vectors of RFC 7914, the 1 GiB one included: the memory limit
// follows the parameters, so no vector trips OpenSSL's default limit.
TEST(Scrypt, Rfc7914Vectors) {
  std::vector<ScryptVector> vectors = loadVectors();
  ASSERT_EQ(vectors.size(), 4u);
  for (const ScryptVector& v : vectors) {
    SCOPED_TRACE(v.N);
    std::string out(v.dkLen, '\0');
    ASSERT_TRUE(detail::Scrypt(Context::Background(), v.password, v.salt, v.N, v.r, v.p,
                               std::span(reinterpret_cast<uint8_t*>(out.data()), out.size())));
    EXPECT_EQ(HexEncode(out), v.derived_key);
  }
}

TEST(Scrypt, BackupParametersFitTheirLimit) {
  // OpenSSL's default limit is 32 MiB; N = 32768, r = 8 needs a little more.
  EXPECT_GT(detail::ScryptMemory(kScryptN, kScryptR, kScryptP), uint64_t{32} << 20);
  EXPECT_EQ(detail::ScryptMemory(kScryptN, kScryptR, kScryptP), 128ull * 8 * (32768 + 2) + 128ull * 8);
  SecretArray<32> key;
  ASSERT_TRUE(detail::Scrypt(Context::Background(), "twelve bytes", std::string(32, 's'), kScryptN, kScryptR, kScryptP,
                             key.span()));
  EXPECT_NE(HexEncode(key.span()), std::string(64, '0'));
}

TEST(Scrypt, RefusedParameters) {
  std::array<uint8_t, 32> out;
  out.fill(0xaa);
  // N must be a power of two above 1.
  EXPECT_FALSE(detail::Scrypt(Context::Background(), "pw", "salt", 1000, 8, 1, out));
  EXPECT_EQ(HexEncode(out), std::string(64, '0'));  // no partial key left
  EXPECT_FALSE(detail::Scrypt(Context::Background(), "pw", "salt", 1024, 0, 1, out));
  EXPECT_EQ(detail::ScryptMemory(~uint64_t{0}, 8, 1), 0u);
  EXPECT_FALSE(detail::Scrypt(Context::Background(), "pw", "salt", 16, 1, 1, std::span<uint8_t>()));
  // N below 2^(128 r / 8): 2^16 is one too many for r = 1.
  EXPECT_FALSE(detail::Scrypt(Context::Background(), "pw", "salt", uint64_t{1} << 16, 1, 1, out));
  EXPECT_TRUE(detail::Scrypt(Context::Background(), "pw", "salt", uint64_t{1} << 15, 1, 1, out));
}

// A cancelled context ends the derivation with its error and leaves no
// partial key: one cancelled before, and a deadline that passes early in a
// derivation of about a second (N = 2^18, 256 MiB), long before its end.
TEST(Scrypt, ContextEndsTheDerivation) {
  struct Case {
    const char* why;
    Context ctx;
    const ErrorCode* want;
  };
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  const Case cases[] = {
      {"cancelled before", cancelled, &kErrCanceled},
      {"deadline passing while it runs", Context::Background().WithTimeout(std::chrono::milliseconds(20)),
       &kErrDeadline},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 32> out;
    out.fill(0xaa);
    Status got = detail::Scrypt(c.ctx, "twelve bytes", std::string(32, 's'), uint64_t{1} << 18, 8, 1, out);
    ASSERT_FALSE(got) << c.why;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.why << ": " << got.error().text();
    EXPECT_EQ(HexEncode(out), std::string(64, '0')) << c.why;
  }
}

}  // namespace
}  // namespace vemra::recovery
