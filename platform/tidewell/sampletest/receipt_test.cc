/*
 * Tests signing, verification, the setting switch, folder catalogs and the order of admission
 * checks. Keys are built from fixed seeds, so signatures and whole envelopes can be compared byte
 * by byte. A helper signs envelopes by hand to produce forms the real signer refuses or never
 * emits, and most refusal cases alter one part of an otherwise valid receipt. The folder tests
 * write real files through a fixture and feed the resulting catalog into a consent receipt.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/sampletest/fixture_test.h"
#include "platform/tidewell/sampletest/internal.h"
#include "training/training.h"

namespace vemra::sampletest::detail {
namespace {

namespace fs = std::filesystem;

// A fixed signing key: seed 0x01..0x20 and its public half.
std::string FixedKey(char first = 1) {
  std::string seed;
  // The default gives bytes 1 to 32; first = 40 gives 40 to 71, a different key that is just as
  // repeatable.
  for (int i = 0; i < 32; ++i) seed.push_back(static_cast<char>(first + i));
  // Seed plus public half makes the 64-byte form SignLocalReceipt asks for, and PublicOf relies on
  // the split at byte 32.
  return seed + *format::Ed25519PublicKey(seed);
}
std::string PublicOf(const std::string& key) { return key.substr(32); }

// Version and key id stay empty because the signer fills them in. The credential digest only needs
// 64 characters to pass the length test.
Receipt Setting(bool enabled = true) {
  Receipt r;
  r.Kind = "setting";
  r.Party = "seller-1";
  r.CredentialSHA256 = std::string(64, 'c');
  r.Enabled = enabled;
  return r;
}

// An envelope signed by hand, for the rows that a correct signer never makes.
std::string Envelope(const std::string& key, const std::string& type, const std::string& payload,
                     std::string keyid = "", int signatures = 1) {
  if (keyid.empty()) keyid = format::KeyID(PublicOf(key));
  // The signature covers type and payload but not the key id or the number of signatures, so a row
  // can vary those two while the signature itself stays valid.
  std::string sig = Base64Encode(*format::Ed25519Sign(key, training::PAE(type, payload)));
  format::Envelope env{type, Base64Encode(payload), {}};
  // Repeats the same signature; a count of 0 leaves the list empty.
  for (int i = 0; i < signatures; ++i) env.signatures.push_back({keyid, sig});
  return json::Write(env);
}

TEST(Receipts, DeterministicEnvelopeBytes) {
  const std::string key = FixedKey();
  auto a = SignLocalReceipt(key, Setting());
  auto b = SignLocalReceipt(key, Setting());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b) << "Ed25519 is deterministic: same key, same receipt, same bytes";
  // Pins the field order and which fields appear: the unset folder and purpose are left out, while
  // scanner is written with empty strings. Changing either would change the signed bytes.
  const std::string payload =
      R"({"kind":"setting","version":"vemra-sampletest-consent/v1","party":"seller-1","key_id":")" +
      format::KeyID(PublicOf(key)) + R"(","credential_sha256":")" + std::string(64, 'c') +
      R"(","enabled":true,"scanner":{"policy":"","detector":"","transform":"","model":""}})";
  // Compares against the envelope assembled by hand, which proves the type, the encoding and the
  // key id in one step.
  EXPECT_EQ(*a, Envelope(key, "application/vnd.fernhollow.sampletest.setting+json", payload));
  EXPECT_THAT(*a, ::testing::StartsWith(R"({"payloadType":"application/vnd.fernhollow.sampletest.setting+json",)"));
  auto r = verifyReceipt(*a, PublicOf(key), "setting");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Party, "seller-1");
  EXPECT_TRUE(r->Enabled);

  // The first 32 bytes are the seed alone, without the public half.
  EXPECT_FALSE(SignLocalReceipt(key.substr(0, 32), Setting()).has_value()) << "a 32-byte key";
  Receipt odd = Setting();
  odd.Kind = "other";
  auto refused = SignLocalReceipt(key, odd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrInvalidOptions));
}

TEST(Receipts, VerificationRefusals) {
  // The seeds start at 1 and 40, so the two keys share no seed byte.
  const std::string key = FixedKey(), other = FixedKey(40);
  const std::string good = *SignLocalReceipt(key, Setting());
  const std::string type = receiptType("setting");
  const std::string payload = *Base64Decode(json::Read<format::Envelope>(good)->payload);
  std::string extra = payload;
  // Goes in just before the closing brace, so the payload is still valid JSON and, once signed
  // again, fails only for its unknown key.
  extra.insert(extra.size() - 1, R"(,"more":1)");
  std::string versioned = payload;
  // Swaps ten characters for ten, leaving the rest of the payload as it was.
  versioned.replace(versioned.find("consent/v1"), 10, "consent/v2");
  format::Envelope bad_b64 = *json::Read<format::Envelope>(good);
  bad_b64.payload.back() = bad_b64.payload.back() == '=' ? 'A' : bad_b64.payload.back();
  bad_b64.signatures[0].sig = bad_b64.signatures[0].sig.substr(0, 84) + "B=";  // unused bits set
  format::Envelope with_extra = *json::Read<format::Envelope>(good);

  struct Case {
    std::string envelope, public_key, kind;
    const char* why;
  } cases[] = {
      {good, PublicOf(other), "setting", "signed with another key"},
      {good, PublicOf(key).substr(1), "setting", "a 31-byte public key"},
      {good, PublicOf(key), "consent", "asked as consent"},
      {Envelope(key, receiptType("consent"), payload), PublicOf(key), "setting", "payload type names consent"},
      {Envelope(key, type, extra), PublicOf(key), "setting", "an extra key in the payload"},
      {Envelope(key, type, versioned), PublicOf(key), "setting", "another version"},
      {Envelope(key, type, payload, "", 2), PublicOf(key), "setting", "two signatures"},
      {Envelope(key, type, payload, "", 0), PublicOf(key), "setting", "no signature"},
      {Envelope(key, type, payload, format::KeyID(PublicOf(other))), PublicOf(key), "setting", "another key id"},
      {json::Write(bad_b64), PublicOf(key), "setting", "base64 with unused bits"},
      {good.substr(0, good.size() - 1) + R"(,"x":1})", PublicOf(key), "setting", "an extra envelope key"},
      {good + " {}", PublicOf(key), "setting", "data after the envelope"},
      {good.substr(0, good.size() - 2) + "x\"}", PublicOf(key), "setting", "signature bytes changed"},
      {std::string(1048577, ' '), PublicOf(key), "setting", "beyond 1 MiB"},
  };
  // The last row is 1,048,577 bytes, one more than the limit.
  for (const Case& c : cases) {
    EXPECT_FALSE(verifyReceipt(c.envelope, c.public_key, c.kind).has_value()) << c.why;
  }
  // The counterpart to the table: the untouched envelope verifies with the same key and kind.
  EXPECT_TRUE(verifyReceipt(good, PublicOf(key), "setting").has_value());
}

TEST(Receipts, SettingPartyAndSwitch) {
  const std::string key = FixedKey();
  const std::string cred = std::string(64, 'c');
  const std::string on = *SignLocalReceipt(key, Setting(true));
  const std::string off = *SignLocalReceipt(key, Setting(false));
  SettingState s = SettingParty(on, PublicOf(key), cred);
  EXPECT_EQ(s.party, "seller-1");
  EXPECT_TRUE(s.enabled);
  s = SettingParty(off, PublicOf(key), cred);
  EXPECT_EQ(s.party, "seller-1") << "the party even when disabled";
  EXPECT_FALSE(s.enabled);
  // The receipt carries 64 times "c", so a digest of full length but other content must switch it
  // off.
  EXPECT_FALSE(SettingParty(on, PublicOf(key), std::string(64, 'd')).enabled) << "new credentials";
  EXPECT_FALSE(SettingParty(on, PublicOf(key), "cc").enabled) << "a short digest";
  // With nothing verified there is no party to report, unlike the disabled receipt above.
  EXPECT_EQ(SettingParty(on, PublicOf(FixedKey(9)), cred).party, "") << "another key: nothing verifies";
  Receipt nobody = Setting();
  nobody.Party.clear();
  // The signature is valid here; the empty party alone keeps the setting disabled.
  EXPECT_FALSE(SettingParty(*SignLocalReceipt(key, nobody), PublicOf(key), cred).enabled) << "no party";

  RealData real{"seller-1", {PublicOf(key)}, cred, {on}, {}, {}, {}, std::nullopt};
  EXPECT_TRUE(checkSwitch(real).has_value());
  // The signed receipt still names seller-1, so the caller's claim no longer fits it.
  real.Party = "seller-2";
  auto refused = checkSwitch(real);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrRealDataSwitch));
}

using FolderTest = testing::FolderFixture;

// Once a dump subfolder exists, only its files are covered, and their paths are relative to it:
// "a.csv", not "dump/a.csv".
TEST_F(FolderTest, CatalogOfTheFolder) {
  Write("f/dump/a.csv", "id\n1\n");
  Write("f/dump/b.jsonl", "{\"x\":1}\n");
  Write("f/top.csv", "id\n2\n");  // outside dump: not covered
  ASSERT_EQ(::symlink(Path("f").c_str(), Path("link").c_str()), 0);
  auto id = FolderCatalog(Path("link"));
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(id->folder, Path("f")) << "the link is resolved; the top folder is named";
  // Rebuilds the digest from its definition: the hash of the JSON map from path to file hash.
  std::map<std::string, std::string> digests = {{"a.csv", Sha256Hex("id\n1\n")}, {"b.jsonl", Sha256Hex("{\"x\":1}\n")}};
  EXPECT_EQ(id->catalog_sha256, Sha256Hex(json::Write(digests)));

  Write("f/dump/a.csv", "id\n3\n");
  EXPECT_NE(FolderCatalog(Path("f"))->catalog_sha256, id->catalog_sha256) << "one byte changed";
  Write("f/dump/h.csv", "id\n");  // a header only still counts as a file
  auto more = FolderCatalog(Path("f"));
  ASSERT_TRUE(more.has_value());
  // Puts the first content back, so the difference checked next can come only from the added
  // h.csv.
  Write("f/dump/a.csv", "id\n1\n");
  EXPECT_NE(FolderCatalog(Path("f"))->catalog_sha256, id->catalog_sha256) << "a file added";

  fs::create_directories(Path("empty"));
  // An existing folder without source files is an error, not an empty catalog.
  auto none = FolderCatalog(Path("empty"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrInvalidOptions));
  EXPECT_FALSE(FolderCatalog(Path("missing")).has_value());
}

// Starts from a case that is admitted, then breaks one condition at a time and reads the error
// code.
TEST_F(FolderTest, AdmitInOrder) {
  Write("f/a.csv", "id\n1\n");
  const std::string key = FixedKey();
  const std::string cred = std::string(64, 'c');
  auto id = FolderCatalog(Path("f"));
  ASSERT_TRUE(id.has_value());
  Receipt c;
  c.Kind = "consent";
  c.Party = "seller-1";
  // Folder and digest are taken from FolderCatalog, because admit compares them exactly with what
  // the caller passes.
  c.Folder = id->folder;
  c.CatalogSHA256 = id->catalog_sha256;
  c.Purpose = std::string(kSampleTestConsentText);
  const std::string consent = *SignLocalReceipt(key, c);
  RealData real{"seller-1", {PublicOf(key)}, cred, {*SignLocalReceipt(key, Setting())}, {consent}, {}, {},
                std::nullopt};
  scanning::Versions v;

  auto ok = admit(real, id->folder, id->catalog_sha256, true, v);
  ASSERT_TRUE(ok.has_value());
  // The hash is over the complete signed envelope, not over its payload.
  EXPECT_EQ(ok->consent_sha256, Sha256Hex(consent));
  EXPECT_EQ(ok->scanner_admission, "verified-synthetic");

  // Turns the outcome into a number: 0 admitted, 1 switch, 2 consent, 3 scanner admission, 4
  // network.
  auto code = [&](RealData r, std::string folder, std::string digest, bool synthetic) {
    auto a = admit(r, folder, digest, synthetic, v);
    return a ? 0 : localErrorCode(a.error());
  };
  EXPECT_EQ(code(real, Path("other"), id->catalog_sha256, true), 2) << "a receipt for another folder";
  EXPECT_EQ(code(real, id->folder, std::string(64, '0'), true), 2) << "another catalog digest";
  Receipt changed = c;
  // One trailing space, signed properly, so the purpose comparison is the only check that can
  // refuse it.
  changed.Purpose += " ";
  RealData purpose = real;
  purpose.Consent = {*SignLocalReceipt(key, changed)};
  EXPECT_EQ(code(purpose, id->folder, id->catalog_sha256, true), 2) << "a changed purpose";
  EXPECT_EQ(code(real, id->folder, id->catalog_sha256, false), 3) << "not admitted as synthetic (e.g. a title)";
  RealData off = real;
  off.Setting = {*SignLocalReceipt(key, Setting(false))};
  // The consent is missing as well, which alone would give 2; getting 1 shows that the switch is
  // checked first.
  off.Consent = {};
  EXPECT_EQ(code(off, id->folder, id->catalog_sha256, true), 1) << "switch first, before the receipt";
  RealData marked = real;
  // Everything else is valid and synthetic, so the call reaches the last check.
  marked.NetworkClient = true;
  EXPECT_EQ(code(marked, id->folder, id->catalog_sha256, true), 4) << "a network-capable caller";
}

TEST(Receipts, RealDataJsonForm) {
  // The bytes 1 and 2 become "AQI=", which shows that the key is written as base64 while the party
  // stays plain text. An unset network client is written as null.
  RealData r{"p", {"\x01\x02"}, "d", {}, {}, {}, {}, std::nullopt};
  EXPECT_EQ(json::Write(r),
            R"({"Party":"p","PublicKey":"AQI=","CredentialSHA256":"d","Setting":"","Consent":"","Admission":"",)"
            R"("AdmissionKey":"","NetworkClient":null})");
  // Guards the consent text by its length. admit compares it whole, so an edit would make receipts
  // signed with the earlier wording fail.
  EXPECT_EQ(kSampleTestConsentText.size(), 191u);
}

}  // namespace
}  // namespace vemra::sampletest::detail
