// A whole package replayed: the same folder, keys, times and entropy give
// the same package, file for file and byte for byte, but for the wrapped
// key: seal::Wrap draws its HPKE ephemeral key from the system alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/tidewell/pack/fixture_test.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::pack {
namespace {

using testing::kConsentText;
using testing::kCreatedAt;
using testing::PackTest;

// An endless reproducible random source: SHA-256(seed || counter) blocks.
Entropy streamEntropy(std::string seed) {
  struct stream {
    std::string seed;
    uint64_t counter = 0;
    std::string pending;
  };
  auto st = std::make_shared<stream>();
  st->seed = std::move(seed);
  return [st](std::span<uint8_t> out) -> Status {
    for (uint8_t& b : out) {
      if (st->pending.empty()) {
        Digest d = Sha256(st->seed + std::to_string(st->counter++));
        st->pending.assign(reinterpret_cast<const char*>(d.data()), d.size());
      }
      b = static_cast<uint8_t>(st->pending.back());
      st->pending.pop_back();
    }
    return Ok();
  };
}

class ReplayTest : public PackTest {
 protected:
  // Scans, seals and consents the mixed folder into "out" with nothing fixed
  // but the entropy and the times (upload id, seed and every key drawn),
  // then moves the package aside under `keep`. Returns its files by relative
  // path, the work folder included.
  std::map<std::string, std::string> Build(const std::string& entropy_seed, const std::string& keep) {
    Options o;
    o.OutDir = Path("out");
    o.CreatedAt = kCreatedAt;
    o.Entropy = streamEntropy(entropy_seed);
    auto scanned = Scan(Context::Background(), Path("src"), o);
    EXPECT_TRUE(scanned.has_value()) << scanned.error().text();
    if (!scanned) return {};
    auto bundle = Seal(Context::Background(), &*scanned, keys_);
    EXPECT_TRUE(bundle.has_value()) << bundle.error().text();
    if (!bundle) return {};
    auto consented = Consent(&*bundle, kConsentText, kCreatedAt + 60);
    EXPECT_TRUE(consented.has_value()) << consented.error().text();

    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Path("out"))) {
      if (!e.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(e.path(), Path("out")).string();
      files[rel] = Content("out/" + rel);
    }
    // The scan's elapsed time is a measurement, not drawn: the one field
    // that a replay cannot repeat.
    auto report = json::ReadLenient<Report>(files["pack-report.json"]);
    EXPECT_TRUE(report.has_value());
    if (report) {
      EXPECT_GE(report->ScanMilliseconds, 0);
      report->ScanMilliseconds = 0;
      files["pack-report.json"] = json::Write(*report);
    }
    std::filesystem::rename(Path("out"), Path(keep));
    return files;
  }
};

TEST_F(ReplayTest, SameFolderKeysAndEntropyGiveTheSamePackage) {
  MakeMixedSource();
  const auto first = Build("replay", "first");
  const auto second = Build("replay", "second");
  ASSERT_FALSE(first.empty());
  // Every file of the package and of its work folder.
  for (const char* name : {"catalog.json", "pack-report.json", "data.sealed", "wrapped-self.json", "samples.jsonl",
                           ".pack-local.json", ".pack-sealed.json", "consent.txt", "consent.dsse.json",
                           "catalog.dsse.json", "work/state.json", "work/records.jsonl"})
    EXPECT_TRUE(first.contains(name)) << name;
  ASSERT_EQ(first.size(), second.size());
  for (const auto& [name, bytes] : first) {
    auto it = second.find(name);
    ASSERT_NE(it, second.end()) << name;
    if (name == "wrapped-self.json") continue;
    EXPECT_TRUE(it->second == bytes) << name << " differs between two builds from the same inputs";
  }
  // The two wrappings differ in their ephemeral key only: both hold the
  // same (replayed) data key.
  std::string wrap_priv = *HexDecode(keys_.wrap_priv);
  auto unwrap = [&](const std::map<std::string, std::string>& files) -> std::string {
    format::WrappedKey w;
    EXPECT_TRUE(format::Decode(files.at("wrapped-self.json"), &w).has_value());
    auto key = seal::Unwrap(AsBytes(wrap_priv), seal::kPurposeSellerSelf, w.upload_id,
                            Sha256Hex(files.at("data.sealed")), "", w);
    EXPECT_TRUE(key.has_value());
    return key ? std::string(key->view()) : std::string();
  };
  EXPECT_EQ(unwrap(first), unwrap(second));
  EXPECT_NE(unwrap(first), "");

  // Other entropy: another upload id, other keys, other ciphertext.
  const auto other = Build("other", "third");
  ASSERT_FALSE(other.empty());
  for (const char* name : {"catalog.json", "data.sealed", "wrapped-self.json", "samples.jsonl", "work/state.json"})
    EXPECT_NE(other.at(name), first.at(name)) << name;
}

}  // namespace
}  // namespace vemra::pack
