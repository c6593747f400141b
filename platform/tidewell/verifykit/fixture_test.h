// Packages made by the package builder from a small source folder, and
// deliveries made from them as the seller's release and the buyer's fetch
// make them; helpers to tamper with their files.
#ifndef VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_FIXTURE_TEST_H_
#define VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_FIXTURE_TEST_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/pack/pack.h"
#include "platform/tidewell/seal/seal.h"
#include "platform/tidewell/verifykit/verifykit.h"

namespace vemra::verifykit::testing {

inline constexpr char kDeal[] = "deal0000000000000000000001";
inline constexpr char kConsentText[] = "I agree to share the catalog, samples and sealed data for listing review.";

inline format::KeyFile KeysFrom(int salt) {
  std::string seed(64, '\0');
  for (int i = 0; i < 64; ++i) seed[i] = static_cast<char>(i * salt + 3);
  return format::GenerateKeys(FixedEntropy(seed)).key_file;
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-verifykit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    seller_ = KeysFrom(7);
    buyer_ = KeysFrom(11);
    stranger_ = KeysFrom(13);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 public:
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Content(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }
  std::string SignPublic(const format::KeyFile& k) const { return *HexDecode(k.sign_priv.substr(64)); }
  static std::span<const uint8_t> Bytes(const std::string& s) { return {U8(s), s.size()}; }
  std::string WrapPublic(const format::KeyFile& k) const {
    return *format::X25519PublicKey(*HexDecode(k.wrap_priv));
  }

  // Two datasets: `people` people (csv, so 5 showcase samples; 7 unless a
  // test needs more) and 3 events (jsonl).
  void MakeSource(const std::string& rel, int variant, int people = 7) const {
    std::string csv = "name,city,score\n";
    for (int i = 0; i < people; ++i) csv += Format("person%d,town%d,%d\n", i + variant * 10, i % 3, i * variant);
    Write(rel + "/people.csv", csv);
    Write(rel + "/events.jsonl",
          "{\"event\":\"login\",\"ok\":\"yes\"}\n{\"event\":\"view\",\"ok\":null}\n{\"event\":\"logout\",\"ok\":\"no\"}\n");
  }

  // A consented package in `rel` (variant 1 and 2 give two packages with
  // different upload ids, salt keys and data keys, by the same seller).
  void MakePackage(const std::string& rel, int variant = 1, int people = 7) {
    MakeSource(rel + "-src", variant, people);
    pack::Options o;
    o.OutDir = Path(rel);
    o.Seed = 42;
    o.UploadID = variant == 1 ? "upload00000000000000000001" : "upload00000000000000000002";
    o.CreatedAt = 1765000000;
    o.TestSaltKey = std::string(32, static_cast<char>(0x10 + variant));
    o.TestDEK = std::string(32, static_cast<char>(0x20 + variant));
    auto scanned = pack::Scan(Context::Background(), Path(rel + "-src"), o);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
    auto bundle = pack::Seal(Context::Background(), &*scanned, seller_);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
    auto consented = pack::Consent(&*bundle, kConsentText, 1765000060);
    ASSERT_TRUE(consented.has_value()) << consented.error().text();
  }

  format::CatalogPredicate Predicate(const std::string& rel) const {
    format::CatalogPredicate p;
    auto s = format::VerifyStatement(Content(rel + "/catalog.dsse.json"), SignPublic(seller_),
                                     format::kCatalogPredicateType, &p);
    EXPECT_TRUE(s.has_value());
    return p;
  }

  // The delivery of package `pkg` to the buyer for kDeal, as fetch writes it.
  void MakeDelivery(const std::string& pkg, const std::string& rel) {
    format::CatalogPredicate p = Predicate(pkg);
    auto self = format::Decode(Content(pkg + "/wrapped-self.json"), &self_wrapped_);
    ASSERT_TRUE(self.has_value());
    Digest commitment{};
    ASSERT_TRUE(HexDecodeInto(p.seal.key_commit, commitment));
    auto wrapped = seal::Rewrap(Bytes(*HexDecode(seller_.wrap_priv)), Bytes(WrapPublic(buyer_)), kDeal, self_wrapped_,
                                seal::WrapInfo{"seller-self", p.upload_id, p.seal.ciphertext_sha256, ""}, commitment);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().text();
    std::string wrapped_bytes = *format::Canonical(*wrapped);
    format::KeyReleasePredicate rp{kDeal,        p.upload_id, p.seal.ciphertext_sha256, p.seal.key_commit,
                                   HexEncode(WrapPublic(buyer_)), Sha256Hex(wrapped_bytes), 1765000100};
    auto release = format::SignStatement(*HexDecode(seller_.sign_priv), "wrapped-key.json", Sha256Hex(wrapped_bytes),
                                         format::kKeyReleasePredicateType, rp);
    ASSERT_TRUE(release.has_value()) << release.error().text();
    for (const char* name : {"catalog.json", "catalog.dsse.json", "consent.txt", "consent.dsse.json",
                             "samples.jsonl", "data.sealed"})
      Write(rel + "/" + name, Content(pkg + "/" + name));
    Write(rel + "/wrapped-key.json", wrapped_bytes);
    Write(rel + "/key-release.dsse.json", *release);
    Write(rel + "/delivery.json", Format("{\"deal_id\":\"%s\",\"listing_id\":\"l1\",\"seller_sign_key\":\"%s\"}",
                                         kDeal, HexEncode(SignPublic(seller_)).c_str()));
  }

  // The bundle that the package's data.sealed seals, opened with the data
  // key of its variant (the builder keeps no plaintext copy of it).
  std::string Plaintext(const std::string& rel, int variant = 1) const {
    std::array<uint8_t, 32> dek;
    dek.fill(static_cast<uint8_t>(0x20 + variant));
    std::string plain;
    auto s = seal::Decrypt(StringWriter(&plain), StringReader(Content(rel + "/data.sealed")), dek);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return plain;
  }

  // Replaces the package's sealed data with `bundle` sealed under its own
  // data key, and signs the catalog statement and the seller's wrapping
  // anew, so that only what the bundle says can fail.
  void Reseal(const std::string& rel, const std::string& bundle, int variant = 1) {
    std::array<uint8_t, 32> dek;
    dek.fill(static_cast<uint8_t>(0x20 + variant));
    std::string sealed;
    auto s = seal::Encrypt(StringWriter(&sealed), StringReader(bundle), SystemEntropy(), dek);
    ASSERT_TRUE(s.has_value());
    format::CatalogPredicate p = Predicate(rel);
    p.seal.ciphertext_sha256 = HexEncode(s->sha256);
    p.seal.ciphertext_size = s->size;
    auto wrapped = seal::Wrap(Bytes(WrapPublic(seller_)), SystemEntropy(), dek, "seller-self", p.upload_id,
                              p.seal.ciphertext_sha256, "");
    ASSERT_TRUE(wrapped.has_value());
    auto env = format::SignStatement(*HexDecode(seller_.sign_priv), "catalog.json", p.catalog_sha256,
                                     format::kCatalogPredicateType, p);
    ASSERT_TRUE(env.has_value()) << env.error().text();
    Write(rel + "/data.sealed", sealed);
    Write(rel + "/wrapped-self.json", *format::Canonical(*wrapped));
    Write(rel + "/catalog.dsse.json", *env);
  }

  // The ids of the checks that did not pass.
  static std::set<std::string> Failed(const Report& r) {
    std::set<std::string> out;
    for (const format::Check& c : r.Checks)
      if (c.status != "pass") out.insert(c.id);
    return out;
  }
  static std::vector<std::string> Ids(const Report& r) {
    std::vector<std::string> out;
    for (const format::Check& c : r.Checks) out.push_back(c.id);
    return out;
  }

  std::string root_;
  format::KeyFile seller_, buyer_, stranger_;
  format::WrappedKey self_wrapped_;
};

}  // namespace vemra::verifykit::testing

#endif  // VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_FIXTURE_TEST_H_
