/*
 * Runs a seller's backup state through EncryptBackup and RestoreBackup and checks what comes back,
 * what is refused and with which error. Tests build on GoodState, change one thing in a copy, and
 * restore under PolicyFor of the state, which is the policy that the good file meets. FixedEntropy
 * supplies the salt and nonce where a test needs repeatable bytes. Two tests also call scrypt and
 * AES-GCM directly, one to open a file and one to seal a state that EncryptBackup would refuse.
 * The last test reads a restore policy through DecodeRecord. No test depends on another, so their
 * order is free.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/tidewell/recovery/fixture_test.h"
#include "platform/tidewell/recovery/internal.h"
#include "platform/tidewell/recovery/recovery.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::recovery {
namespace {

using testing::GoodState;
using testing::KeyFileOf;
using testing::kPassword;
using testing::PolicyFor;

// The file's members as the test reads them back, independently of the
// component's own record.
struct FileForm {
  // Also the associated data of the AES-GCM seal, so it is bound to the ciphertext and is more
  // than a label in the JSON.
  std::string schema;
  // 32 raw bytes after reading; the file carries them as padded base64.
  json::Bytes salt;
  json::Bytes nonce;
  // The encrypted JSON of the state followed by the 16-byte GCM tag.
  json::Bytes ciphertext;
};
// The fields stand in the order in which the file carries them. FileFormOpensIndependently writes
// the form back and compares bytes, so another order here would fail it.
VEMRA_JSON_FIELDS(FileForm, VEMRA_F(schema), VEMRA_F(salt), VEMRA_F(nonce), VEMRA_F(ciphertext))

std::string fixedEntropy(char fill) { return std::string(32, fill) + std::string(12, static_cast<char>(fill + 1)); }

// With the default fill the salt is 32 times 'x' and the nonce 12 times 'y', so equal arguments
// give equal files. A failure is recorded by EXPECT, since ASSERT cannot be used in a function
// that returns a value; the caller then goes on with an empty string.
std::string encrypt(const BackupState& s, std::string_view password = kPassword, char fill = 'x') {
  auto file = EncryptBackup(Context::Background(), password, s, FixedEntropy(fixedEntropy(fill)));
  EXPECT_TRUE(file.has_value());
  return file ? *file : "";
}

// Compares the written JSON, so a difference in any member that is written counts, including the
// order of keys and artifacts.
bool sameState(const BackupState& a, const BackupState& b) { return json::Write(a) == json::Write(b); }

// The file is the compact JSON of the four members, and its ciphertext opens
// with scrypt and AES-256-GCM computed here from their definitions.
TEST(Backup, FileFormOpensIndependently) {
  BackupState s = GoodState();
  std::string file = encrypt(s);
  ASSERT_TRUE(file.starts_with("{\"schema\":\"vemra-seller-backup-v1\",\"salt\":\""));
  EXPECT_NE(file.back(), '\n');
  auto form = json::Read<FileForm>(file, {.refuse_unknown = true});
  ASSERT_TRUE(form.has_value());
  // Writing the members back must give the same bytes. That pins their order, the compact form and
  // the base64 spelling, which comparing the values one by one would miss.
  EXPECT_EQ(json::Write(*form), file);
  // The first 32 bytes of entropy become the salt and the next 12 the nonce. Swapping the two
  // draws in the component would change these values.
  EXPECT_EQ(form->salt.data, std::string(32, 'x'));
  EXPECT_EQ(form->nonce.data, std::string(12, 'y'));
  const std::string plaintext = json::Write(s);
  // GCM keeps the length of the plaintext and adds a 16-byte tag. This has to stay an ASSERT:
  // `opened` is sized from the plaintext below, and Open gets only a raw pointer to it, without a
  // length.
  ASSERT_EQ(form->ciphertext.data.size(), plaintext.size() + 16);

  SecretArray<32> key;
  // The cost is written as numbers, not as kScryptN, kScryptR and kScryptP, so that changing those
  // constants fails here instead of silently leaving older files unreadable. By ScryptMemory's
  // formula one derivation takes 1,024 + 1,024 * 32,770 = 33,557,504 bytes, which is why tests
  // that derive many keys are slow.
  ASSERT_TRUE(detail::Scrypt(Context::Background(), kPassword, form->salt.data, 32768, 8, 1, key.span()));
  auto gcm = seal::Gcm::New(key.span());
  ASSERT_TRUE(gcm.has_value());
  std::string opened(plaintext.size(), '\0');
  // The schema is again a literal, for the same reason as the cost. Open fails unless key, nonce,
  // schema and ciphertext with its tag all match.
  ASSERT_TRUE(gcm->Open(std::span<const uint8_t, 12>(U8(form->nonce.data), 12), "vemra-seller-backup-v1",
                        AsBytes(form->ciphertext.data), reinterpret_cast<uint8_t*>(opened.data())));
  EXPECT_EQ(opened, plaintext);
}

TEST(Backup, RoundTripWithFreshSaltAndNonce) {
  BackupState s = GoodState();
  // No entropy is passed, so this is the path with the default random source.
  auto first = EncryptBackup(Context::Background(), kPassword, s);
  auto second = EncryptBackup(Context::Background(), kPassword, s);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Password and state are the same in both calls, so the files can differ only through their salt
  // and nonce.
  EXPECT_NE(*first, *second);
  for (const std::string* file : {&*first, &*second}) {
    auto back = RestoreBackup(Context::Background(), *file, kPassword, PolicyFor(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(sameState(*back, s));
  }
}

// An interrupted backup or restore returns the context's error and nothing
// else: no file, no state.
TEST(Backup, CancelledContextGivesItsErrorAndNothing) {
  BackupState s = GoodState();
  // Made under a live context, so that the restore below is given a good file and has only the
  // cancelled context to fail on.
  const std::string file = encrypt(s);
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto backup = EncryptBackup(cancelled, kPassword, s);
  ASSERT_FALSE(backup.has_value());
  // Cancellation keeps its own error and is not folded into kErrBackupRefused, so a caller can
  // tell an interrupted run from a refused one.
  EXPECT_TRUE(backup.error().Is(kErrCanceled)) << backup.error().text();
  auto restored = RestoreBackup(cancelled, file, kPassword, PolicyFor(s));
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(restored.error().Is(kErrCanceled)) << restored.error().text();
}

TEST(Backup, PasswordLengthBounds) {
  BackupState s = GoodState();
  struct Case {
    size_t size;
    bool ok;
  };
  // Both limits are tried from both sides: 12 and 4,096 bytes are accepted, 11 and 4,097 are not.
  // The count is in bytes, not characters.
  for (Case c : {Case{11, false}, Case{12, true}, Case{4096, true}, Case{4097, false}}) {
    SCOPED_TRACE(c.size);
    // Bytes as given: a newline and a zero byte are part of the password.
    std::string password(c.size, 'p');
    // Code that stopped at a zero byte would see a password of length 1 here and refuse the
    // 12-byte case.
    password[0] = '\n';
    password[1] = '\0';
    auto file = EncryptBackup(Context::Background(), password, s, FixedEntropy(fixedEntropy('a')));
    EXPECT_EQ(file.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(file.error().Is(kErrBackupRefused));
      // The same length is refused at restore, before any key is derived.
      EXPECT_FALSE(RestoreBackup(Context::Background(), encrypt(s), password, PolicyFor(s)).has_value());
      continue;
    }
    EXPECT_TRUE(RestoreBackup(Context::Background(), *file, password, PolicyFor(s)).has_value());
    // The last byte is the one to change: if a long password were cut before its end, the changed
    // one would still open the file and this check would fail.
    password.back() = 'q';  // no normalisation: one byte more or less is another password
    EXPECT_FALSE(RestoreBackup(Context::Background(), *file, password, PolicyFor(s)).has_value());
  }
}

// The validity rules of a backup state, each broken once; EncryptBackup
// refuses before it derives a key, so this table is fast.
TEST(Backup, StateRulesRefused) {
  struct Case {
    const char* why;
    std::function<void(BackupState&)> edit;
  };
  // An edit should break its own rule and leave the others intact. The artifact id of 1,025 bytes
  // is the 9 bytes of "listing-b" plus 1,016 more, so it still sorts after "listing-a" and only
  // its length is wrong. Key version 2 is free for the artifact case because GoodState has
  // versions 1 and 3.
  std::vector<Case> cases = {
      {"empty account", [](BackupState& s) { s.account = ""; }},
      {"account of 1,025 bytes", [](BackupState& s) { s.account = std::string(1025, 'a'); }},
      {"origin with a single slash as path", [](BackupState& s) { s.origin = "https://market.example/"; }},
      {"origin with a path", [](BackupState& s) { s.origin = "https://market.example/qx"; }},
      {"origin over http", [](BackupState& s) { s.origin = "http://market.example"; }},
      {"origin with user information", [](BackupState& s) { s.origin = "https://user@market.example"; }},
      {"origin with a query", [](BackupState& s) { s.origin = "https://market.example?x=1"; }},
      {"origin with an empty query", [](BackupState& s) { s.origin = "https://market.example?"; }},
      {"origin with a fragment", [](BackupState& s) { s.origin = "https://market.example#top"; }},
      {"origin without a host", [](BackupState& s) { s.origin = "https://"; }},
      {"origin with a port but no host", [](BackupState& s) { s.origin = "https://:443"; }},
      {"origin with a port that is not a number", [](BackupState& s) { s.origin = "https://market.example:x"; }},
      {"origin without '//'", [](BackupState& s) { s.origin = "https:market.example"; }},
      {"origin with white space", [](BackupState& s) { s.origin = "https://market .example"; }},
      {"origin with a percent escape", [](BackupState& s) { s.origin = "https://market%2eexample"; }},
      {"relative origin", [](BackupState& s) { s.origin = "market.example"; }},
      {"epoch 0", [](BackupState& s) { s.epoch = 0; }},
      {"no keys", [](BackupState& s) { s.keys.clear(); }},
      {"key versions 1, 1", [](BackupState& s) { s.keys[1].version = 1; }},
      {"key versions 2, 1", [](BackupState& s) { s.keys[0].version = 2, s.keys[1].version = 1; }},
      {"key version 0", [](BackupState& s) { s.keys[0].version = 0; }},
      {"the same key file under two versions", [](BackupState& s) { s.keys[1].keys = s.keys[0].keys; }},
      {"key file of version 2", [](BackupState& s) { s.keys[0].keys.version = 2; }},
      {"sign key in upper case", [](BackupState& s) {
         // Upper-case hex spells the same key bytes, so the rule tested is on the text and not on
         // the key.
         for (char& c : s.keys[0].keys.sign_priv) c = static_cast<char>(std::toupper(c));
       }},
      {"sign key whose public half is another key's", [](BackupState& s) {
         // sign_priv is 128 hex digits, 64 for the seed and 64 for the public key. Replacing the
         // second half with that of key version 3 leaves a well-formed value whose public half
         // does not belong to its seed.
         s.keys[0].keys.sign_priv.replace(64, 64, s.keys[1].keys.sign_priv.substr(64));
       }},
      {"wrap key of 31 bytes", [](BackupState& s) { s.keys[0].keys.wrap_priv.resize(62); }},
      {"no artifacts", [](BackupState& s) { s.artifacts.clear(); }},
      {"artifacts b, a", [](BackupState& s) { std::swap(s.artifacts[0], s.artifacts[1]); }},
      {"artifacts a, a", [](BackupState& s) { s.artifacts[1].id = s.artifacts[0].id; }},
      {"empty artifact id", [](BackupState& s) { s.artifacts[0].id = ""; }},
      {"artifact id of 1,025 bytes", [](BackupState& s) { s.artifacts[1].id = "listing-b" + std::string(1016, 'x'); }},
      {"artifact of a key version not in the keys", [](BackupState& s) { s.artifacts[0].key_version = 2; }},
      {"upper-case sha256", [](BackupState& s) {
         for (char& c : s.artifacts[0].sha256) c = static_cast<char>(std::toupper(c));
       }},
      {"sha256 of 63 digits", [](BackupState& s) { s.artifacts[0].sha256.pop_back(); }},
  };
  // The unedited state has to pass with the same password and entropy; otherwise the refusals
  // below would prove nothing about the edits.
  ASSERT_TRUE(
      EncryptBackup(Context::Background(), kPassword, GoodState(), FixedEntropy(fixedEntropy('a'))).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    BackupState s = GoodState();
    c.edit(s);
    auto file = EncryptBackup(Context::Background(), kPassword, s, FixedEntropy(fixedEntropy('a')));
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(file.error().Is(kErrBackupRefused));
    // The text is the same for each broken rule, so it does not tell the caller which one it was.
    // SCOPED_TRACE names the case instead when a check fails.
    EXPECT_EQ(file.error().text(), "seller backup refused");
  }
}

TEST(Backup, OriginsAccepted) {
  // The counterpart of the refused origins above: a port, an upper-case scheme, an IPv4 address
  // and bracketed IPv6 addresses are all valid. ValidOrigin is called directly, which avoids a key
  // derivation for each origin.
  for (const char* origin : {"https://market.example", "https://market.example:8443", "HTTPS://market.example",
                             "https://127.0.0.1:443", "https://[::1]:8443", "https://[2001:db8::1]"}) {
    SCOPED_TRACE(origin);
    EXPECT_TRUE(detail::ValidOrigin(origin));
  }
  // One full round trip with a port and the key versions 1 and 3.
  BackupState s = GoodState();
  // PolicyFor copies the origin from the state, so the edit has to come before that call.
  s.origin = "https://market.example:8443";
  EXPECT_TRUE(RestoreBackup(Context::Background(), encrypt(s), kPassword, PolicyFor(s)).has_value());
}

TEST(Backup, SizeLimits) {
  BackupState s = GoodState();
  // 10,000 artifacts of long ids pass the count rule but not the plaintext limit.
  s.artifacts.clear();
  // Ids must ascend, and as strings. Padding to five digits makes string order equal to number
  // order; without it "10" would sort before "9". Each id is 505 bytes, so the ids alone come to
  // 5,050,000 bytes.
  for (int i = 0; i < 10000; ++i) s.artifacts.push_back({Format("%05d", i) + std::string(500, 'i'), 1, Sha256Hex("x")});
  EXPECT_FALSE(EncryptBackup(Context::Background(), kPassword, s, FixedEntropy(fixedEntropy('a'))).has_value());
  // 10,000 short ones fit; one more is refused by count.
  for (auto& a : s.artifacts) a.id.resize(5);
  EXPECT_TRUE(EncryptBackup(Context::Background(), kPassword, s, FixedEntropy(fixedEntropy('a'))).has_value());
  // "99999" sorts after "09999", so the order still holds and the count of 10,001 is what breaks.
  s.artifacts.push_back({"99999", 1, Sha256Hex("x")});
  EXPECT_FALSE(EncryptBackup(Context::Background(), kPassword, s, FixedEntropy(fixedEntropy('a'))).has_value());
}

TEST(Backup, KeyCountLimit) {
  BackupState s = GoodState();
  s.keys.clear();
  for (uint64_t v = 1; v <= 1025; ++v) {
    // Key files must differ between versions, and KeyFileOf takes one byte, too few for 1,025 of
    // them. The version number is therefore written into the first 8 bytes of the entropy, lowest
    // byte first: 258 gives 2, 1 and then zeros.
    std::string entropy(64, '\0');
    for (size_t i = 0; i < 8; ++i) entropy[i] = static_cast<char>(v >> (8 * i));
    s.keys.push_back({v, format::GenerateKeys(FixedEntropy(entropy)).key_file});
  }
  EXPECT_FALSE(EncryptBackup(Context::Background(), kPassword, s, FixedEntropy(fixedEntropy('a'))).has_value());
  // Leaves 1,024 keys, the largest count allowed. Removing from the end keeps versions 1 and 3,
  // which the artifacts of GoodState refer to.
  s.keys.pop_back();
  EXPECT_TRUE(EncryptBackup(Context::Background(), kPassword, s, FixedEntropy(fixedEntropy('a'))).has_value());
}

// A backup draws 44 bytes, 32 for the salt and 12 for the nonce. A source that runs dry in between
// ends in the ordinary refusal, with no file.
TEST(Backup, FailingRandomSourceRefuses) {
  // 32 bytes of salt, then no nonce.
  auto file = EncryptBackup(Context::Background(), kPassword, GoodState(), FixedEntropy(std::string(32, 's')));
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().Is(kErrBackupRefused));
}

// The restore policy's rules, each broken once against one good file.
TEST(Backup, PolicyRulesRefused) {
  const BackupState s = GoodState();
  const std::string file = encrypt(s);
  struct Case {
    const char* why;
    std::function<void(RestorePolicy&)> edit;
  };
  std::vector<Case> cases = {
      {"wrong account", [](RestorePolicy& p) { p.account = "seller-8"; }},
      {"empty account", [](RestorePolicy& p) { p.account = ""; }},
      {"wrong origin", [](RestorePolicy& p) { p.origin = "https://other.example"; }},
      {"origin of another case", [](RestorePolicy& p) { p.origin = "https://Market.example"; }},
      {"empty origin", [](RestorePolicy& p) { p.origin = ""; }},
      {"min_epoch 0", [](RestorePolicy& p) { p.min_epoch = 0; }},
      {"epoch rollback: min_epoch 6 above the state's 5", [](RestorePolicy& p) { p.min_epoch = 6; }},
      {"keys in another order", [](RestorePolicy& p) { std::swap(p.keys[0], p.keys[1]); }},
      {"one key fewer", [](RestorePolicy& p) { p.keys.pop_back(); }},
      {"one key more", [](RestorePolicy& p) { p.keys.push_back({4, *format::PublicKeysOf(KeyFileOf(4))}); }},
      {"another version number", [](RestorePolicy& p) { p.keys[1].version = 2; }},
      {"another sign key", [](RestorePolicy& p) { p.keys[0].public_keys.sign = format::PublicKeysOf(KeyFileOf(9))->sign; }},
      {"another wrap key", [](RestorePolicy& p) { p.keys[0].public_keys.wrap = format::PublicKeysOf(KeyFileOf(9))->wrap; }},
      {"one artifact fewer", [](RestorePolicy& p) { p.artifacts.pop_back(); }},
      {"artifact digest differs", [](RestorePolicy& p) { p.artifacts[0].sha256 = Sha256Hex("other"); }},
      {"artifact under another key version", [](RestorePolicy& p) { p.artifacts[1].key_version = 1; }},
      {"artifact of another id", [](RestorePolicy& p) { p.artifacts[1].id = "listing-c"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Built anew for each case, so that edits do not add up.
    RestorePolicy p = PolicyFor(s);
    c.edit(p);
    auto back = RestoreBackup(Context::Background(), file, kPassword, p);
    ASSERT_FALSE(back.has_value());
    EXPECT_TRUE(back.error().Is(kErrBackupRefused));
  }
  // The epoch rule is "at least": 5 restores under min_epoch 5 and 4.
  RestorePolicy p = PolicyFor(s);
  // The unedited policy restoring the file also shows that the refusals above came from the edits
  // and not from the file or the password.
  EXPECT_TRUE(RestoreBackup(Context::Background(), file, kPassword, p).has_value());
  p.min_epoch = 4;
  EXPECT_TRUE(RestoreBackup(Context::Background(), file, kPassword, p).has_value());
}

// Changes to the file itself; each is refused with the one error.
TEST(Backup, FileChangesRefused) {
  const BackupState s = GoodState();
  const std::string file = encrypt(s);
  FileForm form = *json::Read<FileForm>(file);
  // Edits a copy of the parsed form and writes it out again, so each case starts from the good
  // file and differs from it in one member.
  auto with = [&](std::function<void(FileForm&)> edit) {
    FileForm f = form;
    edit(f);
    return json::Write(f);
  };
  // The middle byte lies in the encrypted text and not in the 16-byte tag at the end, because the
  // state's JSON is far longer than 16 bytes.
  std::string flipped = form.ciphertext.data;
  flipped[flipped.size() / 2] ^= 1;
  struct Case {
    const char* why;
    std::string bytes;
    std::string password;
  };
  // For the unpadded case, `with` and an empty edit reproduce `file` byte for byte, so a position
  // found in `file` fits the copy too. A salt of 32 bytes is 44 base64 characters ending in one
  // '=', and that is the character just before the quote that closes the salt; it is removed. The
  // extra key is put in by dropping the opening brace of `file` and writing a new one with the key
  // after it.
  const Case cases[] = {
      {"another password", file, "correct horse battery stapler"},
      {"one ciphertext byte changed", with([&](FileForm& f) { f.ciphertext.data = flipped; }), std::string(kPassword)},
      {"tag cut off", with([](FileForm& f) { f.ciphertext.data.resize(f.ciphertext.data.size() - 16); }),
       std::string(kPassword)},
      {"ciphertext shorter than a tag", with([](FileForm& f) { f.ciphertext.data.resize(15); }), std::string(kPassword)},
      {"another salt", with([](FileForm& f) { f.salt.data[0] ^= 1; }), std::string(kPassword)},
      {"salt of 31 bytes", with([](FileForm& f) { f.salt.data.pop_back(); }), std::string(kPassword)},
      {"nonce of 16 bytes", with([](FileForm& f) { f.nonce.data += "0000"; }), std::string(kPassword)},
      {"schema of another version", with([](FileForm& f) { f.schema = "vemra-seller-backup-v2"; }),
       std::string(kPassword)},
      {"an extra key", "{\"extra\":1," + file.substr(1), std::string(kPassword)},
      {"a second JSON value", file + " {}", std::string(kPassword)},
      {"unpadded base64", with([](FileForm&) {}).replace(file.find("\",\"nonce\"") - 1, 1, ""),
       std::string(kPassword)},
      {"empty file", "", std::string(kPassword)},
      {"not JSON", "vemra-seller-backup-v1", std::string(kPassword)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto back = RestoreBackup(Context::Background(), c.bytes, c.password, PolicyFor(s));
    ASSERT_FALSE(back.has_value());
    // A wrong password and a damaged file give the same error code, so a caller cannot tell them
    // apart by it.
    EXPECT_TRUE(back.error().Is(kErrBackupRefused));
  }
  // White space around the one value is allowed.
  EXPECT_TRUE(RestoreBackup(Context::Background(), " \n" + file + "\n", kPassword, PolicyFor(s)).has_value());
}

// A plaintext that authenticates but breaks a state rule is refused: the
// rules hold for what a restore returns, not only for what a backup wrote.
TEST(Backup, SealedInvalidStateRefused) {
  BackupState s = GoodState();
  std::string plaintext = json::Write(s);
  // EncryptBackup refuses epoch 0, so the state is changed in its JSON text and sealed by hand.
  // Both strings are 9 bytes long, which makes the replacement exact.
  plaintext.replace(plaintext.find("\"epoch\":5"), 9, "\"epoch\":0");
  const std::string salt(32, 's'), nonce(12, 'n');
  SecretArray<32> key;
  ASSERT_TRUE(detail::Scrypt(Context::Background(), kPassword, salt, kScryptN, kScryptR, kScryptP, key.span()));
  auto gcm = seal::Gcm::New(key.span());
  // Room for the ciphertext and the 16-byte tag; Seal is given only the pointer.
  std::string ct(plaintext.size() + 16, '\0');
  ASSERT_TRUE(gcm->Seal(std::span<const uint8_t, 12>(U8(nonce), 12), kBackupSchema, AsBytes(plaintext),
                        reinterpret_cast<uint8_t*>(ct.data())));
  std::string file = json::Write(FileForm{std::string(kBackupSchema), {salt}, {nonce}, {ct}});
  RestorePolicy p = PolicyFor(s);
  EXPECT_FALSE(RestoreBackup(Context::Background(), file, kPassword, p).has_value());
}

TEST(DecodeRecord, StrictReading) {
  RestorePolicy p;
  // Members left out of the record, here the origin, keys and artifacts, are not an error at this
  // level. Reading is strict about what is present, not about what is absent.
  EXPECT_TRUE(DecodeRecord(R"({"account":"a","min_epoch":1})", &p).has_value());
  EXPECT_EQ(p.account, "a");
  EXPECT_FALSE(DecodeRecord(R"({"account":"a","note":1})", &p).has_value());   // undeclared key
  EXPECT_FALSE(DecodeRecord(R"({"account":"a"} x)", &p).has_value());          // trailing data
  EXPECT_FALSE(DecodeRecord(R"({"min_epoch":-1})", &p).has_value());           // unsigned
  EXPECT_FALSE(DecodeRecord("", &p).has_value());
  EXPECT_FALSE(DecodeRecord(std::string(kMaxRecordBytes + 1, ' '), &p).has_value());
}

}  // namespace
}  // namespace vemra::recovery
