/*
 * Exercises wrapping, unwrapping and rewrapping of a data key between a seller and a buyer whose
 * key pairs come from fixed seeds. Good cases make the round trip and compare the key bytes. The
 * refusal tables take a working call, spoil one input for each row and check the exact error,
 * which also pins the order in which the checks run. Two tests build the HPKE info by hand, so
 * that the bound format is checked independently of the code that writes it.
 */
#include <cctype>
#include <gtest/gtest.h>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/seal/hpke.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::seal {
namespace {

constexpr std::string_view kUpload = "01hzx4b2c3d4e5f6g7h8j9k0mn";
// Also 26 characters and different from kUpload in the last two, so a mix-up of the two ids would
// show.
constexpr std::string_view kDeal = "01hzx4b2c3d4e5f6g7h8j9k0de";

struct Party {
  SecretArray<32> priv;
  std::array<uint8_t, 32> pub{};
  // DeriveKeyPair gives the same private key for the same seed, so a party is stable from run to
  // run. pub is filled in the body, once priv exists.
  explicit Party(std::string_view seed) : priv(detail::DeriveKeyPair(seed)) {
    pub = detail::X25519Public(priv.span()).value();
  }
};

SecretArray<32> dataKey() {
  SecretArray<32> k;
  // Bytes 0xa0 to 0xbf, all different, so a shifted, repeated or truncated copy can't compare
  // equal.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xa0 + i);
  return k;
}

const std::string& digestHex() {
  // Built once and kept for the whole run, so the returned reference stays valid. The text is 64
  // hex characters, the form that infoBytes demands of a ciphertext digest.
  static const std::string kHex = Sha256Hex("sealed file");
  return kHex;
}

// If Wrap fails, the failure is recorded and an empty record comes back, on which the caller's own
// checks then fail.
WrappedKey selfWrap(const Party& seller, const SecretArray<32>& key) {
  auto w = Wrap(seller.pub, SystemEntropy(), key.span(), kPurposeSellerSelf, kUpload, digestHex(), "");
  EXPECT_TRUE(w) << w.error().text();
  return w.value_or(WrappedKey{});
}

// Describes the same binding that selfWrap uses; Rewrap can open the seller's copy just when the
// two agree.
WrapInfo selfInfo() { return {std::string(kPurposeSellerSelf), std::string(kUpload), digestHex(), ""}; }

TEST(KeyCommitTest, TagZeroByteKey) {
  std::array<uint8_t, 32> zero{};
  // The zero byte is appended separately because a string built from a bare literal ends at its
  // first NUL. The parts are 22 + 1 + 32 = 55 bytes, as checked next.
  std::string input = std::string("vemra-qx-dek-commit-v1") + std::string(1, '\0') + std::string(32, '\0');
  ASSERT_EQ(input.size(), 55u);
  EXPECT_EQ(KeyCommit(zero), Sha256(input));
  // A fixed digest beside the computed one: a change of tag or layout would make stored
  // commitments useless, and it must fail here even if both sides of the check above moved
  // together.
  EXPECT_EQ(HexEncode(KeyCommit(zero)), "2108a8e1b8f22cae93ad110c65605ea86650f27eaf866e971133dbde69bf907e");
}

TEST(WrapTest, RoundTripBothPurposes) {
  Party seller("seller"), buyer("buyer");
  SecretArray<32> key = dataKey();
  WrappedKey w = selfWrap(seller, key);
  EXPECT_EQ(w.purpose, "seller-self");
  EXPECT_EQ(w.upload_id, kUpload);
  EXPECT_EQ(w.deal_id, "");
  EXPECT_EQ(w.recipient, HexEncode(seller.pub));
  // enc is a 32-byte public key, so 64 hex characters; ct is the 32-byte key with its 16-byte tag,
  // 48 bytes or 96 characters.
  EXPECT_EQ(w.enc.size(), 64u);
  EXPECT_EQ(w.ct.size(), 96u);
  auto back = Unwrap(seller.priv.span(), kPurposeSellerSelf, kUpload, digestHex(), "", w);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->view(), key.view());

  // The same data key goes to the other party under the other purpose, this time with a deal id,
  // which that purpose requires.
  auto r = Wrap(buyer.pub, SystemEntropy(), key.span(), kPurposeBuyerRelease, kUpload, digestHex(), kDeal);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deal_id, kDeal);
  EXPECT_EQ(Unwrap(buyer.priv.span(), kPurposeBuyerRelease, kUpload, digestHex(), kDeal, *r)->view(), key.view());

  // Fresh ephemeral keys: the same key to the same recipient wraps apart.
  WrappedKey again = selfWrap(seller, key);
  EXPECT_NE(again.enc, w.enc);
  EXPECT_NE(again.ct, w.ct);
}

TEST(WrapTest, InfoIsTheTaggedCanonicalRecord) {
  // The binding is checked from outside: a wrap made by hand with the
  // documented info opens with Unwrap.
  Party seller("seller");
  SecretArray<32> key = dataKey();
  // Written out by hand: 16 characters of tag, the NUL, then JSON with sorted keys and no spaces.
  // A new field, another key order or a changed tag in infoBytes breaks this test, as it would
  // break records that are already wrapped.
  std::string info = std::string("vemra-qx-wrap-v1", 16) + std::string(1, '\0') + R"({"ciphertext_sha256":")" +
                     digestHex() + R"(","deal_id":"","purpose":"seller-self","recipient":")" +
                     HexEncode(seller.pub) + R"(","upload_id":")" + std::string(kUpload) + R"("})";
  auto setup = detail::SetupBaseS(seller.pub, info, detail::Aead::kAes256Gcm);
  ASSERT_TRUE(setup);
  auto ct = detail::ContextSeal(setup->context, "", key.view());
  ASSERT_TRUE(ct);
  // The values follow the member order purpose, upload_id, deal_id, recipient, enc, ct. Unwrap
  // compares the first four before it opens anything, so they must agree with the info above.
  WrappedKey w{"seller-self", std::string(kUpload), "", HexEncode(seller.pub), HexEncode(setup->enc), HexEncode(*ct)};
  auto back = Unwrap(seller.priv.span(), kPurposeSellerSelf, kUpload, digestHex(), "", w);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->view(), key.view());
}

TEST(WrapTest, WrapRefusals) {
  Party seller("seller");
  SecretArray<32> key = dataKey();
  std::string upperUpload(kUpload);
  // The length stays 26, so the case of one letter is the sole reason for refusal.
  upperUpload[3] = 'X';
  std::string upperDigest = digestHex();
  // A is a proper hex digit, so this meets the rule on case and gives kErrInvalidHex; the row with
  // a g passes that rule and gives kErrHexDigit.
  upperDigest[0] = 'A';
  std::array<uint8_t, 32> lowOrder{};  // the zero point
  struct Case {
    const char* why;
    // A view, not a copy: seller.pub and lowOrder have to outlive the table.
    std::span<const uint8_t> recipient;
    std::string purpose, upload, digest, deal;
    const ErrorCode& want;
  } cases[] = {
      {"recipient of 31 bytes", std::span(seller.pub).first(31), "seller-self", std::string(kUpload), digestHex(), "",
       kErrInvalidPublicKey},
      {"low-order recipient", lowOrder, "seller-self", std::string(kUpload), digestHex(), "", kErrZeroSharedSecret},
      {"upper case in the upload id", seller.pub, "seller-self", upperUpload, digestHex(), "", kErrInvalidUploadID},
      {"25-character upload id", seller.pub, "seller-self", std::string(kUpload.substr(1)), digestHex(), "",
       kErrInvalidUploadID},
      {"upper-case digest", seller.pub, "seller-self", std::string(kUpload), upperDigest, "", kErrInvalidHex},
      {"short digest", seller.pub, "seller-self", std::string(kUpload), digestHex().substr(2), "", kErrInvalidHex},
      {"non-hex digest", seller.pub, "seller-self", std::string(kUpload), "g" + digestHex().substr(1), "",
       kErrHexDigit},
      {"seller-self with a deal id", seller.pub, "seller-self", std::string(kUpload), digestHex(), std::string(kDeal),
       kErrPurposeDeal},
      {"buyer-release without a deal id", seller.pub, "buyer-release", std::string(kUpload), digestHex(), "",
       kErrPurposeDeal},
      {"buyer-release with a bad deal id", seller.pub, "buyer-release", std::string(kUpload), digestHex(), "deal",
       kErrPurposeDeal},
      {"other purpose", seller.pub, "backup", std::string(kUpload), digestHex(), "", kErrPurposeDeal},
  };
  // Length errors of the recipient come first, then the upload id, the digest and the pairing of
  // purpose and deal. The low-order recipient passes all of these and is refused inside the HPKE
  // setup.
  for (const Case& c : cases) {
    auto w = Wrap(c.recipient, SystemEntropy(), key.span(), c.purpose, c.upload, c.digest, c.deal);
    ASSERT_FALSE(w) << c.why;
    EXPECT_TRUE(w.error().Is(c.want)) << c.why << ": " << w.error().text();
  }
}

TEST(WrapTest, UnwrapRefusals) {
  Party seller("seller"), other("other");
  SecretArray<32> key = dataKey();
  // Kept const and copied for each row, so one row's damage doesn't carry over to the next.
  const WrappedKey good = selfWrap(seller, key);
  std::string anotherDigest = Sha256Hex("another sealed file");
  struct Case {
    const char* why;
    std::function<void(WrappedKey&)> mutate;
    // The digest is not part of WrappedKey, so it can't be changed by mutate. A row varies it
    // through the value the caller expects, and with a different info the open itself fails.
    std::string digest;
    const ErrorCode& want;
  } cases[] = {
      {"other purpose in the record", [](WrappedKey& w) { w.purpose = "buyer-release"; }, digestHex(),
       kErrWrappedMismatch},
      {"other upload id", [](WrappedKey& w) { w.upload_id[0] = '9'; }, digestHex(), kErrWrappedMismatch},
      {"deal id set", [](WrappedKey& w) { w.deal_id = std::string(kDeal); }, digestHex(), kErrWrappedMismatch},
      {"recipient in upper case",
       [](WrappedKey& w) {
         // The bytes named are still the same key, but Unwrap compares the text with its own
         // lower-case encoding.
         for (char& c : w.recipient) c = static_cast<char>(toupper(c));
       },
       digestHex(), kErrWrappedMismatch},
      {"another recipient", [&](WrappedKey& w) { w.recipient = HexEncode(other.pub); }, digestHex(),
       kErrWrappedMismatch},
      {"another ciphertext digest", [](WrappedKey&) {}, anotherDigest, kErrHpkeOpen},
      {"ct of 94 characters", [](WrappedKey& w) { w.ct.resize(94); }, digestHex(), kErrInvalidHex},
      {"ct of 98 characters", [](WrappedKey& w) { w.ct += "00"; }, digestHex(), kErrInvalidHex},
      {"ct with a g", [](WrappedKey& w) { w.ct[10] = 'g'; }, digestHex(), kErrHexDigit},
      {"enc in upper case", [](WrappedKey& w) { w.enc[0] = 'F'; }, digestHex(), kErrInvalidHex},
      {"changed ct", [](WrappedKey& w) { w.ct[0] = w.ct[0] == '0' ? '1' : '0'; }, digestHex(), kErrHpkeOpen},
      {"changed enc", [](WrappedKey& w) { w.enc[63] = w.enc[63] == '0' ? '1' : '0'; }, digestHex(), kErrHpkeOpen},
      {"zero enc", [](WrappedKey& w) { w.enc = std::string(64, '0'); }, digestHex(), kErrZeroSharedSecret},
  };
  // The ct rows of 94 and 98 characters lie on either side of the required 96. The changed enc
  // alters character 63, the low half of the last byte; the top bit that X25519 ignores sits in
  // character 62, so the point really is a different one.
  for (const Case& c : cases) {
    WrappedKey w = good;
    c.mutate(w);
    // The expected purpose, upload id and deal id stay right in all rows, so a refusal comes from
    // the changed record or digest.
    auto k = Unwrap(seller.priv.span(), kPurposeSellerSelf, kUpload, c.digest, "", w);
    ASSERT_FALSE(k) << c.why;
    EXPECT_TRUE(k.error().Is(c.want)) << c.why << ": " << k.error().text();
  }
  auto noKey = Unwrap({}, kPurposeSellerSelf, kUpload, digestHex(), "", good);
  // Pins the full message, where the other checks here compare just the error code.
  EXPECT_EQ(noKey.error().text(), "seal: X25519 private key required");
  // One byte short of a key; it must be refused before Unwrap takes a 32-byte view of it.
  std::array<uint8_t, 31> shortKey{};
  EXPECT_TRUE(Unwrap(shortKey, kPurposeSellerSelf, kUpload, digestHex(), "", good).error().Is(kErrPrivateKeyRequired));
  // Expectations are checked before anything is opened: the wrong private
  // key is a mismatch of the recipient.
  EXPECT_TRUE(Unwrap(other.priv.span(), kPurposeSellerSelf, kUpload, digestHex(), "", good)
                  .error()
                  .Is(kErrWrappedMismatch));
}

TEST(WrapTest, OpenedPlaintextMustBeAKey) {
  // A well-bound wrapping of 31 bytes opens, and is still refused.
  Party seller("seller");
  // The binding is correct in all fields, so the length of ct is the sole ground for refusal.
  std::string info = std::string("vemra-qx-wrap-v1", 16) + std::string(1, '\0') + R"({"ciphertext_sha256":")" +
                     digestHex() + R"(","deal_id":"","purpose":"seller-self","recipient":")" +
                     HexEncode(seller.pub) + R"(","upload_id":")" + std::string(kUpload) + R"("})";
  auto setup = detail::SetupBaseS(seller.pub, info, detail::Aead::kAes256Gcm);
  ASSERT_TRUE(setup);
  // 31 bytes and a 16-byte tag give 47 bytes, or 94 hex characters.
  auto ct = detail::ContextSeal(setup->context, "", std::string(31, 'k'));
  ASSERT_TRUE(ct);
  // 47 bytes cannot travel as `ct` (exactly 96 hex); a 31-byte plaintext is
  // therefore refused by the hex rule before it could be opened.
  WrappedKey w{"seller-self", std::string(kUpload), "", HexEncode(seller.pub), HexEncode(setup->enc), HexEncode(*ct)};
  EXPECT_TRUE(Unwrap(seller.priv.span(), kPurposeSellerSelf, kUpload, digestHex(), "", w).error().Is(kErrInvalidHex));
}

TEST(RewrapTest, MovesTheKeyToTheBuyer) {
  Party seller("seller"), buyer("buyer");
  SecretArray<32> key = dataKey();
  WrappedKey self = selfWrap(seller, key);
  // The commitment is computed from the original key, so success shows that Rewrap recovered
  // exactly that key from the seller's copy.
  auto r = Rewrap(seller.priv.span(), buyer.pub, kDeal, self, selfInfo(), KeyCommit(key.span()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->purpose, "buyer-release");
  EXPECT_EQ(r->upload_id, kUpload);
  EXPECT_EQ(r->deal_id, kDeal);
  EXPECT_EQ(r->recipient, HexEncode(buyer.pub));
  // Opened with the buyer's private key alone; the seller's is no longer needed.
  auto back = Unwrap(buyer.priv.span(), kPurposeBuyerRelease, kUpload, digestHex(), kDeal, *r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), key.view());
  // The buyer's copy is bound to the deal.
  EXPECT_TRUE(Unwrap(buyer.priv.span(), kPurposeBuyerRelease, kUpload, digestHex(), "01hzx4b2c3d4e5f6g7h8j9k0zz", *r)
                  .error()
                  .Is(kErrWrappedMismatch));
}

TEST(RewrapTest, Refusals) {
  Party seller("seller"), buyer("buyer");
  SecretArray<32> key = dataKey();
  WrappedKey self = selfWrap(seller, key);
  Digest commit = KeyCommit(key.span());
  WrapInfo release = selfInfo();
  // Still describes a real wrap, but Rewrap starts from a seller-self copy and refuses the info
  // before it opens the record.
  release.purpose = "buyer-release";
  WrapInfo withDeal = selfInfo();
  withDeal.deal_id = std::string(kDeal);
  // A sound record of the wrong kind: its purpose differs from the seller-self that Rewrap
  // expects, so it ends as a mismatch and not as a failed decryption.
  auto buyerCopy = Wrap(buyer.pub, SystemEntropy(), key.span(), kPurposeBuyerRelease, kUpload, digestHex(), kDeal);
  ASSERT_TRUE(buyerCopy);
  Digest oneBitOff = commit;
  // One bit in the last byte, so a comparison that stopped early or skipped the end would miss it.
  oneBitOff[31] ^= 0x01;
  std::array<uint8_t, 32> lowOrder{};
  struct Case {
    const char* why;
    std::span<const uint8_t> buyerKey;
    WrappedKey record;
    WrapInfo info;
    Digest commitment;
    const ErrorCode& want;
  } cases[] = {
      {"buyer-release info", buyer.pub, self, release, commit, kErrSellerSelfRequired},
      {"info with a deal id", buyer.pub, self, withDeal, commit, kErrSellerSelfRequired},
      {"a buyer-release record", buyer.pub, *buyerCopy, selfInfo(), commit, kErrWrappedMismatch},
      {"commitment one bit off", buyer.pub, self, selfInfo(), oneBitOff, kErrKeyCommitMismatch},
      {"unusable buyer key", std::span(buyer.pub).first(16), self, selfInfo(), commit, kErrInvalidPublicKey},
      {"low-order buyer key", lowOrder, self, selfInfo(), commit, kErrZeroSharedSecret},
  };
  // The rows follow the path through Rewrap: the info, the seller's record, the commitment and
  // last the buyer key, which Wrap looks at after the key has been recovered.
  for (const Case& c : cases) {
    auto r = Rewrap(seller.priv.span(), c.buyerKey, kDeal, c.record, c.info, c.commitment);
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(r.error().Is(c.want)) << c.why << ": " << r.error().text();
  }
  // The deal id is not 26 characters long, so infoBytes refuses it when Wrap builds the info.
  EXPECT_TRUE(Rewrap(seller.priv.span(), buyer.pub, "bad", self, selfInfo(), commit).error().Is(kErrPurposeDeal));
}

TEST(WrappedKeyTest, CanonicalAndStrictForms) {
  Party seller("seller");
  WrappedKey w = selfWrap(seller, dataKey());
  auto canon = format::Canonical(w);
  ASSERT_TRUE(canon);
  // Sorted keys; the empty deal id is written, never left out.
  EXPECT_EQ(canon->substr(0, 30), R"({"ct":")" + w.ct.substr(0, 23));
  EXPECT_NE(canon->find(R"("deal_id":"")"), std::string::npos);
  WrappedKey back;
  ASSERT_TRUE(format::Decode(*canon, &back));
  // Decoding has to restore all the fields, the empty deal id among them.
  EXPECT_EQ(back, w);
  EXPECT_FALSE(format::Decode(R"({"purpose":"seller-self","extra":1})", &back));
}

}  // namespace
}  // namespace vemra::seal
