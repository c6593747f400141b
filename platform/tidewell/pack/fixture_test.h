// A small mixed source folder with sensitive values, a fixed key file, and
// helpers to scan, seal and consent packages in a private scratch folder.
#ifndef VEMRA_PLATFORM_TIDEWELL_PACK_FIXTURE_TEST_H_
#define VEMRA_PLATFORM_TIDEWELL_PACK_FIXTURE_TEST_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/pack/internal.h"

namespace vemra::pack::testing {

// Gives each test a scratch folder under /tmp and carries a small source folder through the
// package steps there. The helpers build on one another: ConsentedMixed calls SealMixed, which
// calls ScanMixed, which writes the source when none exists. All of them work below `root_`, and
// the seeds, keys and times are fixed. A step that fails marks the test failed, but the helper
// still returns a value and the caller runs on.
inline constexpr char kUploadID[] = "0123456789abcdefghijklmnop";
inline constexpr int64_t kCreatedAt = 1765000000;
inline constexpr char kConsentText[] = "I agree to share the catalog, samples and sealed data for listing review.";

// Values that must never reach any package file.
inline const std::vector<std::string>& SensitiveValues() {
  // Each value occurs in what MakeMixedSource writes; one that did not would make a search of the
  // package for it pass without proving anything.
  static const std::vector<std::string> v = {
      "alice.smith@example.com", "bob.jones@example.org", "carol@example.net", "Alice", "Smith",
      "Jonesworth",  "1984-03-12", "1979-11-02", "94107", "10001", "E11.9", "I10.1",
      "415-555-0132", "+1 212 736 5000", "MRN-77421", "dave.k@example.com",
  };
  return v;
}

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/vemra-pack-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    std::string seed(64, '\0');
    // The cast keeps the low byte: i = 63 gives 444, stored as 188.
    for (int i = 0; i < 64; ++i) seed[i] = static_cast<char>(i * 7 + 3);
    keys_ = format::GenerateKeys(FixedEntropy(seed)).key_file;
    for (int i = 0; i < 64; ++i) seed[i] = static_cast<char>(i * 11 + 5);
    other_keys_ = format::GenerateKeys(FixedEntropy(seed)).key_file;
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code the call does not throw, so a failed removal does not fail the test.
    // TearDown runs even after SetUp fails; `root_` may then be empty, which removes nothing.
    std::filesystem::remove_all(root_, ec);
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << bytes;
  }
  std::string Content(const std::string& rel) const {
    // A file that cannot be opened reads as an empty string; Exists tells the two apart.
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }

  // Five files, one of each kind: 8 people (csv), 3 visits (tsv), 4 events
  // (jsonl), 2 orders (json), 1 note line (text).
  void MakeMixedSource(const std::string& rel = "src") const {
    Write(rel + "/people.csv",
          "first_name,last_name,email,phone,dob,zip,diagnosis_code,score\n"
          "Alice,Smith,alice.smith@example.com,415-555-0132,1984-03-12,94107,E11.9,7\n"
          "Bob,Jonesworth,bob.jones@example.org,+1 212 736 5000,1979-11-02,10001,I10.1,3\n"
          "Carl,Mayer,carol@example.net,212-736-5001,1990-01-30,30301,E11.9,5\n"
          "Dora,Lind,dora@example.com,212-736-5002,1991-02-28,60601,J45.909,9\n"
          "Emil,Berg,emil@example.com,212-736-5003,1962-07-04,73301,I10,1\n"
          "Fay,Ngata,fay@example.com,212-736-5004,1955-12-24,80202,E11.9,2\n"
          "Gus,Oddo,gus@example.com,212-736-5005,1948-05-05,98101,I10,4\n"
          "Hana,Pike,hana@example.com,212-736-5006,2001-09-09,02108,J45.909,6\n");
    Write(rel + "/visits.tsv",
          "patient_id\tvisit_date\tdiagnosis\tward\n"
          "MRN-77421\t2024-01-02\tdiabetes\teast\n"
          "MRN-77422\t2024-01-03\thypertension\twest\n"
          "MRN-77423\t2024-01-04\tasthma\teast\n");
    Write(rel + "/events.jsonl",
          "{\"user\":{\"email\":\"dave.k@example.com\"},\"event\":\"login\",\"ok\":true}\n"
          "{\"user\":{\"email\":\"erin@example.com\"},\"event\":\"logout\",\"ok\":false}\n"
          "{\"user\":{\"email\":\"finn@example.com\"},\"event\":\"login\",\"ok\":true}\n"
          "{\"user\":{\"email\":\"gail@example.com\"},\"event\":\"view\",\"ok\":null}\n");
    // The postal codes repeat two zips of people.csv under another column name.
    Write(rel + "/orders.json",
          "[{\"customer_id\":\"C-1001\",\"postal_code\":\"94107\",\"amount\":\"12.50\"},"
          "{\"customer_id\":\"C-1002\",\"postal_code\":\"10001\",\"amount\":\"8.00\"}]");
    // The address of the third person again, this time inside free text.
    Write(rel + "/notes.txt", "call back at carol@example.net tomorrow\n");
  }

  Options BaseOptions(const std::string& out = "out") const {
    Options o;
    o.OutDir = Path(out);
    o.Seed = 42;
    o.UploadID = kUploadID;
    o.CreatedAt = kCreatedAt;
    // With this set, Scanner::pseudonymKey derives each dataset's key from the salt key and the
    // dataset id instead of drawing entropy, so repeated scans give equal pseudonyms.
    o.TestSaltKey = std::string(32, '\x11');
    o.TestDEK = std::string(32, '\x22');
    return o;
  }

  // Scans the mixed folder into `out`; fails the test on error.
  pack::ScanResult ScanMixed(const std::string& out = "out") {
    // A test that wrote its own `src` beforehand has that scanned instead.
    if (!Exists("src")) MakeMixedSource();
    auto r = Scan(Context::Background(), Path("src"), BaseOptions(out));
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? std::move(*r) : pack::ScanResult{};
  }
  Bundle SealMixed(const std::string& out = "out") {
    pack::ScanResult r = ScanMixed(out);
    auto b = Seal(Context::Background(), &r, keys_);
    EXPECT_TRUE(b.has_value()) << b.error().text();
    return b ? std::move(*b) : Bundle{};
  }
  Bundle ConsentedMixed(const std::string& out = "out") {
    Bundle b = SealMixed(out);
    // Dated 60 after the creation time, at 1765000060.
    auto s = Consent(&b, kConsentText, kCreatedAt + 60);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return b;
  }

  std::string root_;
  format::KeyFile keys_;
  format::KeyFile other_keys_;
};

}  // namespace vemra::pack::testing

#endif  // VEMRA_PLATFORM_TIDEWELL_PACK_FIXTURE_TEST_H_
