// A seller's package made by hand for the stand-in's tests.
#ifndef VEMRA_PLATFORM_TIDEWELL_STANDIN_TEST_PACKAGE_H_
#define VEMRA_PLATFORM_TIDEWELL_STANDIN_TEST_PACKAGE_H_

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/format/format.h"

namespace vemra::standin::testing {

// A seller's signed one-record package, made by hand: one dataset of one
// record, so the record's leaf is its dataset root and every path is empty.
struct Package {
  // Made anew for each Package. A field initializer runs before the constructor body, which names
  // and signs with these keys.
  format::GeneratedKeys keys = format::GenerateKeys(SystemEntropy());
  std::string record = R"({"city":"Oslo"})";
  std::string ciphertext = std::string(3000, 's');
  format::RecordProof proof;
  format::CatalogPredicate predicate;
  std::string envelope;

  // Builds the package bottom up: the record's leaf, the top root over its one dataset, the
  // predicate that carries that root, then the signature over the predicate. The seal's digest and
  // size are taken from the ciphertext passed in, so a body of another length still matches its
  // own statement.
  explicit Package(std::string ciphertext_bytes = std::string(3000, 's'),
                   std::string upload_id = "u0000000000000000000000001")
      : ciphertext(std::move(ciphertext_bytes)) {
    const std::string id = "csv-0a1b2c3d";
    std::array<uint8_t, 32> saltKey{};
    saltKey.fill(7);
    Digest salt = commit::Salt(saltKey, id, 0);
    // The leaf hashes the record's bytes as they stand, while the challenge endpoint verifies the
    // canonical form, so `record` must already be canonical JSON.
    Digest root = commit::Leaf(salt, record);
    std::vector<Digest> top = {commit::DatasetLeaf(id, 1, root)};
    // With a dataset size of 1 the challenge's index is v % 1 = 0 for whatever nonce, so this one
    // proof answers it.
    proof = {id, 0, 1, HexEncode(salt), {}, 0, 1, {}};
    predicate.upload_id = std::move(upload_id);
    predicate.seller_sign_key = keys.public_keys.sign;
    predicate.seller_wrap_key = keys.public_keys.wrap;
    predicate.catalog_sha256 = Sha256Hex("{}");
    predicate.samples_sha256 = Sha256Hex("");
    predicate.consent_sha256 = Sha256Hex("consent");
    predicate.commitment = {std::string(format::kMerkleScheme), HexEncode(commit::TopRoot(top)),
                            {{id, 1, HexEncode(root)}}};
    predicate.seal = {std::string(format::kSealScheme), Sha256Hex(ciphertext),
                      static_cast<int64_t>(ciphertext.size()), Sha256Hex("key")};
    predicate.sanitizer = {"detector-v1", "policy-v1", Sha256Hex("rules")};
    predicate.created_at = 1700000000;
    auto env = format::SignStatement(*HexDecode(keys.key_file.sign_priv), "catalog.json", predicate.catalog_sha256,
                                     format::kCatalogPredicateType, predicate);
    EXPECT_TRUE(env.has_value()) << env.error().text();
    envelope = env.value_or("");
  }
  std::string Upload() const {
    return R"({"catalog":{},"catalog_dsse":)" + envelope +
           R"(,"consent_dsse":{"payloadType":"x"},"consent_text":"consent","samples":[{"kind":"csv"}]})";
  }
  // The proof is an argument, so a test can send an altered one beside the true record.
  std::string Challenge(const format::RecordProof& p) const {
    return R"({"samples":[{"kind":"csv","record":)" + record + R"(,"proof":)" + json::Write(p) + "}]}";
  }
};

}  // namespace vemra::standin::testing

#endif  // VEMRA_PLATFORM_TIDEWELL_STANDIN_TEST_PACKAGE_H_
