/*
 * Tests how signing and wrapping keys are made, written to disk and read back. Fixed entropy built
 * from published vectors makes generation repeatable, so the derived public halves can be compared
 * with known values, while system entropy feeds the round trip through a temporary folder. The
 * loading tests put their own bytes, links or modes in place and compare the error text, because a
 * refusal has to come from the intended check. They share the constants and the JSON builder
 * below, and a fixture that supplies the folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/files/files.h"
#include "base/files/tempdir_test.h"
#include "platform/tidewell/format/format.h"

namespace vemra::format {
namespace {

struct Ed25519Vector {
  // secret_key is the 32-byte seed in hex, so secret_key followed by public_key gives the 128
  // digits of a sign_priv. The test leaves message and signature unread.
  std::string name, secret_key, public_key, message, signature;
};
VEMRA_JSON_FIELDS(Ed25519Vector, VEMRA_F(name), VEMRA_F(secret_key), VEMRA_F(public_key), VEMRA_F(message),
                  VEMRA_F(signature))

struct DiffieHellman {
  std::string alice_private, alice_public, bob_private, bob_public, shared_secret;
};
VEMRA_JSON_FIELDS(DiffieHellman, VEMRA_F(alice_private), VEMRA_F(alice_public), VEMRA_F(bob_private),
                  VEMRA_F(bob_public), VEMRA_F(shared_secret))

struct X25519Vectors {
  // The test uses only diffie_hellman; these two are listed because refuse_unknown rejects a field
  // that the record does not name.
  json::Raw scalar_mult, iterated;
  DiffieHellman diffie_hellman;
};
VEMRA_JSON_FIELDS(X25519Vectors, VEMRA_F(scalar_mult), VEMRA_F(iterated), VEMRA_F(diffie_hellman))

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string unhex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes.value_or("");
}

// The error text of loading `path`, or "" when it loads.
std::string loadError(const std::string& path) {
  auto loaded = LoadKeyFile(path);
  return loaded ? "" : loaded.error().text();
}

std::string upper(std::string s) {
  // The unsigned char parameter keeps toupper defined for negative char values. Digits stay as
  // they are, so only text with a letter in it stops being lowercase hex.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// RFC 8032 TEST 1 and RFC 7748 Alice: a known valid key file.
const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kSignPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kWrapPriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string kWrapPub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// With the default version the result is byte for byte what SaveKeyFile writes. The version is
// passed as text so that a test can spell the number as 1.0.
std::string keyJson(const std::string& sign, const std::string& wrap, const std::string& version = "1") {
  return R"({"sign_priv":")" + sign + R"(","version":)" + version + R"(,"wrap_priv":")" + wrap + R"("})";
}

TEST(KeyFile, VectorsGiveExpectedPublicHalves) {
  auto ed = json::Read<std::vector<Ed25519Vector>>(readFile(VEMRA_VECTORS_DIR "/ed25519_rfc8032.json"),
                                                   {.refuse_unknown = true});
  ASSERT_TRUE(ed) << ed.error().text();
  auto x = json::Read<X25519Vectors>(readFile(VEMRA_VECTORS_DIR "/x25519_rfc7748.json"), {.refuse_unknown = true});
  ASSERT_TRUE(x) << x.error().text();
  ASSERT_EQ(ed->size(), 5u);
  const DiffieHellman& dh = x->diffie_hellman;
  std::pair<std::string, std::string> wraps[] = {{dh.alice_private, dh.alice_public}, {dh.bob_private, dh.bob_public}};
  for (size_t i = 0; i < ed->size(); ++i) {
    const Ed25519Vector& v = (*ed)[i];
    // Five signing vectors share two wrapping pairs: Alice's goes with 0, 2 and 4, Bob's with 1
    // and 3.
    const auto& [wrap_priv, wrap_pub] = wraps[i % 2];
    // The order matters: GenerateKeys draws the 32-byte seed first and the 32-byte wrapping key
    // second.
    GeneratedKeys made = GenerateKeys(FixedEntropy(unhex(v.secret_key) + unhex(wrap_priv)));
    EXPECT_EQ(made.key_file.version, 1) << v.name;
    EXPECT_EQ(made.key_file.sign_priv, v.secret_key + v.public_key) << v.name;
    EXPECT_EQ(made.key_file.wrap_priv, wrap_priv) << v.name;
    EXPECT_EQ(made.public_keys.sign, v.public_key) << v.name;
    EXPECT_EQ(made.public_keys.wrap, wrap_pub) << v.name;
    // PublicKeysOf takes the signing half from the stored text but derives the wrapping half
    // again, so both routes must agree with the vectors.
    auto pub = PublicKeysOf(made.key_file);
    ASSERT_TRUE(pub) << v.name;
    EXPECT_EQ(pub->sign, v.public_key);
    EXPECT_EQ(pub->wrap, wrap_pub);
  }
  auto alice = X25519PublicKey(unhex(dh.alice_private));
  ASSERT_TRUE(alice);
  EXPECT_EQ(HexEncode(*alice), dh.alice_public);
  EXPECT_TRUE(X25519PublicKey("short").error().Is(kErrX25519));
}

// A source of 40 bytes fills the 32-byte seed and leaves 8, too few for the wrapping key.
// GenerateKeys assigns its fields only after every step has worked, so the seed already drawn must
// not show up in the result.
TEST(KeyFile, FailingEntropyGivesEmptyRecords) {
  struct Case {
    Entropy entropy;
    const char* why;
  } cases[] = {
      {Entropy{}, "no source"},
      {FixedEntropy(""), "fails at once"},
      {FixedEntropy(std::string(40, '\x07')), "fails on the wrapping key"},
  };
  for (const Case& c : cases) {
    GeneratedKeys made = GenerateKeys(c.entropy);
    EXPECT_EQ(made.key_file.version, 0) << c.why;
    EXPECT_TRUE(made.key_file.sign_priv.empty() && made.key_file.wrap_priv.empty()) << c.why;
    EXPECT_TRUE(made.public_keys.sign.empty() && made.public_keys.wrap.empty()) << c.why;
    EXPECT_TRUE(ValidateKeyFile(made.key_file).error().Is(kErrKeyVersion)) << c.why;
  }
}

class KeyFileOnDisk : public files::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = Path("keys.json");
  }
  void Write(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    // The temporary stream is closed at the end of this statement, before the chmod. The mode is
    // set explicitly because creation is subject to the umask and rewriting a file keeps its old
    // mode.
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  std::string path_;
};

TEST_F(KeyFileOnDisk, SaveThenLoad) {
  GeneratedKeys made = GenerateKeys(SystemEntropy());
  ASSERT_TRUE(SaveKeyFile(made.key_file, path_));
  std::string bytes = readFile(path_);
  // 14 bytes up to the signing hex, 128 of hex, 27 between the keys, 64 of hex and 2 to close make
  // 235, the size SaveKeyFile reserves.
  EXPECT_EQ(bytes.size(), 235u);
  auto canonical = Canonical(made.key_file);
  ASSERT_TRUE(canonical) << canonical.error().text();
  EXPECT_EQ(bytes, *canonical);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(), (std::set<std::string>{"keys.json"}));  // no temporary file survives

  auto loaded = LoadKeyFile(path_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->version, 1);
  EXPECT_EQ(loaded->sign_priv, made.key_file.sign_priv);
  EXPECT_EQ(loaded->wrap_priv, made.key_file.wrap_priv);

  // Saving over it replaces it; a refused save leaves it as it was.
  GeneratedKeys other = GenerateKeys(SystemEntropy());
  ASSERT_TRUE(SaveKeyFile(other.key_file, path_));
  EXPECT_EQ(LoadKeyFile(path_)->sign_priv, other.key_file.sign_priv);
  KeyFile bad = other.key_file;
  // The signing key stays valid, so the refusal can only come from the wrapping key, which is
  // checked after it.
  bad.wrap_priv = upper(bad.wrap_priv);
  EXPECT_TRUE(SaveKeyFile(bad, path_).error().Is(kErrWrapKey));
  // Validation refuses version 0 before anything is published, so the file must still hold the
  // other keys.
  EXPECT_TRUE(SaveKeyFile(GenerateKeys(FixedEntropy("")).key_file, path_).error().Is(kErrKeyVersion));
  EXPECT_EQ(LoadKeyFile(path_)->sign_priv, other.key_file.sign_priv);
  EXPECT_EQ(Names(), (std::set<std::string>{"keys.json"}));

  // Without replace an existing key file is never touched.
  EXPECT_TRUE(SaveKeyFile(made.key_file, path_, false).error().Is(kErrExist));
  EXPECT_EQ(LoadKeyFile(path_)->sign_priv, other.key_file.sign_priv);
  ASSERT_TRUE(SaveKeyFile(made.key_file, Path("first.json"), false));
  EXPECT_EQ(LoadKeyFile(Path("first.json"))->sign_priv, made.key_file.sign_priv);
  EXPECT_EQ(Names(), (std::set<std::string>{"keys.json", "first.json"}));

  // A failed generation saved to a new path writes nothing.
  EXPECT_FALSE(SaveKeyFile(GenerateKeys(FixedEntropy("")).key_file, Path("new.json")));
  EXPECT_EQ(Names(), (std::set<std::string>{"keys.json", "first.json"}));
}

// The order of checks decides which error a case gets: size, then decoding, then version, signing
// key, its public half and wrapping key. A missing version stays 0 and fails the version check,
// while 1.0 already fails in decoding.
TEST_F(KeyFileOnDisk, LoadRefusesBadContent) {
  const std::string sign = kSeed + kSignPub;
  std::string wrong_half = kSeed + kWrapPub;  // a public key, but not this seed's
  std::string spaced = "{ \"wrap_priv\" : \"" + kWrapPriv + "\",\n \"version\": 1, \"sign_priv\": \"" + sign + "\" }";
  std::string padded = keyJson(sign, kWrapPriv);
  // The canonical text is 235 bytes, so 3,861 spaces after the brace make 4,096; one space more,
  // below, makes 4,097 and exceeds the limit.
  padded.insert(1, 4096 - padded.size(), ' ');
  std::string oversized = keyJson(sign, kWrapPriv);
  oversized.insert(1, 4097 - oversized.size(), ' ');
  struct Case {
    std::string bytes;
    std::string want;  // error text; empty loads
    const char* why;
  } cases[] = {
      {keyJson(sign, kWrapPriv), "", "the canonical form"},
      {spaced, "", "spaces and another key order load"},
      {padded, "", "4,096 bytes is within the limit"},
      {oversized, "tidewell: invalid key file size", "4,097 bytes"},
      {keyJson(upper(sign), kWrapPriv), "tidewell: invalid sign key", "upper-case sign hex"},
      {keyJson(sign, upper(kWrapPriv)), "tidewell: invalid wrap key", "upper-case wrap hex"},
      {keyJson(kSeed, kWrapPriv), "tidewell: invalid sign key", "a seed without its public half"},
      {keyJson(wrong_half, kWrapPriv), "tidewell: invalid sign key public half", "mismatched public half"},
      {keyJson(sign, kWrapPriv + "00"), "tidewell: invalid wrap key", "33-byte wrap key"},
      {keyJson(sign, kWrapPriv, "2"), "tidewell: invalid key version", "version 2"},
      {keyJson(sign, kWrapPriv, "1.0"), "tidewell: invalid float", "version written as 1.0"},
      {R"({"sign_priv":")" + sign + R"(","wrap_priv":")" + kWrapPriv + R"("})", "tidewell: invalid key version",
       "missing version"},
      {R"({"comment":"x","sign_priv":")" + sign + R"(","version":1,"wrap_priv":")" + kWrapPriv + R"("})",
       "tidewell: invalid unknown field comment", "an extra field"},
      {keyJson(sign, kWrapPriv) + "{}", "json.trailing", "a second value"},
  };
  for (const Case& c : cases) {
    // Rewriting truncates the file, so a short case after the 4,097-byte one has no leftover tail.
    Write(path_, c.bytes);
    auto loaded = LoadKeyFile(path_);
    if (c.want.empty()) {
      ASSERT_TRUE(loaded) << c.why << ": " << loaded.error().text();
      EXPECT_EQ(loaded->sign_priv, sign) << c.why;
      EXPECT_EQ(loaded->wrap_priv, kWrapPriv) << c.why;
      EXPECT_EQ(PublicKeysOf(*loaded)->wrap, kWrapPub) << c.why;
    } else {
      ASSERT_FALSE(loaded) << c.why;
      EXPECT_EQ(loaded.error().text().substr(0, c.want.size()), c.want) << c.why;
      // Nothing of the key reaches the error.
      EXPECT_EQ(loaded.error().text().find(kSeed), std::string::npos) << c.why;
    }
  }
}

TEST_F(KeyFileOnDisk, LoadRefusesUnsafeFiles) {
  const std::string good = keyJson(kSeed + kSignPub, kWrapPriv);
  Write(root_ + "/real.json", good);
  ASSERT_EQ(::symlink((root_ + "/real.json").c_str(), path_.c_str()), 0);
  EXPECT_EQ(loadError(path_), files::kErrPathType.text) << "symlinked key file";
  // Removes the link and not its target; otherwise the later Write to path_ would go through it
  // into real.json.
  EXPECT_TRUE(std::filesystem::remove(path_));

  ASSERT_EQ(::mkdir((root_ + "/home").c_str(), 0700), 0);
  Write(root_ + "/home/keys.json", good);
  ASSERT_EQ(::symlink((root_ + "/home").c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_TRUE(LoadKeyFile(root_ + "/link/keys.json")) << "an ancestor that is our own link, in a trusted folder";
  EXPECT_TRUE(LoadKeyFile(root_ + "/home/keys.json")) << "the same file by its real path";

  Write(path_, good, 0640);
  EXPECT_EQ(loadError(path_), "tidewell: invalid key permissions/type") << "mode 0640";
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  EXPECT_TRUE(LoadKeyFile(path_));

  // Loaded before the folder is opened to others, since a load from it is refused afterwards and
  // the save needs valid keys to get past validation.
  auto keys = LoadKeyFile(path_);
  ASSERT_TRUE(keys);
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  EXPECT_EQ(loadError(path_), "tidewell: invalid untrusted key parent") << "other-writable ancestor";
  EXPECT_TRUE(SaveKeyFile(*keys, path_).error().Is(files::kErrUntrustedParent)) << "nor saved there";
  EXPECT_EQ(Names(), (std::set<std::string>{"keys.json", "real.json", "home", "link"}));
  // Back to 0700, so that the parent folder is no longer a reason for refusal and the FIFO is
  // judged by its type.
  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);

  EXPECT_TRUE(std::filesystem::remove(path_));
  // Opening a FIFO for reading normally waits for a writer, so a loader that did so would hang
  // here instead of returning an error.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(loadError(path_), "tidewell: invalid key permissions/type") << "FIFO at the key path";
}

}  // namespace
}  // namespace vemra::format
