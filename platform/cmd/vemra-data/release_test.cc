/*
 * Checks the refusals of the release and fetch commands that need no completed deal. Each test
 * runs a command as the buyer or the seller through the shared fixture, then compares the exit
 * code and error text: 2 for a malformed command line, 1 for a refused operation. Where a command
 * must stop early, Seen() is read before and after and has to match. The delivery test instead
 * injects marketplace answers and checks that no output folder appears.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/cmd/vemra-data/market_fixture_test.h"

namespace vemra::cli::testing {
namespace {

using ReleaseTest = MarketFixture;

// Uses lstat, so a dangling symlink at the path still counts as existing. Every lstat failure, not
// just a missing path, reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST_F(ReleaseTest, UsageErrorsPrintTheUsageLine) {
  const std::string release = "Usage: vemra-data release DEAL PKG [--json]\n";
  const std::string fetch = "Usage: vemra-data fetch DEAL --out DIR [--json]\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"release"}, release},                                  // nothing
      {{"release", "D1"}, release},                            // package missing
      {{"release", "D1", "pkg", "--json", "extra"}, release},  // a fourth word
      {{"release", "D1", "pkg", "--yes"}, release},            // third word not --json
      {{"fetch"}, fetch},                                      // no deal
      {{"fetch", "D1"}, fetch},                                // no --out
      {{"fetch", "D1", "--out", dir_ + "/o", "more"}, fetch},  // a word left over
  };
  // Taken once before the loop and compared after the bad-flag run, so one equality covers every
  // case here.
  size_t before = Seen();
  for (const auto& c : cases) {
    auto ran = Run(buyer_, c.args);
    EXPECT_EQ(ran.code, 2) << c.args.size();
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
  // A flag that does not parse is the flag parser's to tell.
  auto bad = Run(buyer_, {"fetch", "D1", "--bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, ::testing::HasSubstr("flag provided but not defined: -bogus"));
  EXPECT_THAT(bad.err, ::testing::Not(::testing::HasSubstr("Usage: vemra-data")));
  EXPECT_EQ(Seen(), before);
}

TEST_F(ReleaseTest, ReleaseOfMissingPackageRefusedBeforeTheMarket) {
  size_t before = Seen();
  auto ran = Run(seller_, {"release", "D1", dir_ + "/no-such-package"});
  EXPECT_EQ(ran.code, 1);
  // With a start position of 0, rfind can match only at index 0, which makes this a prefix test;
  // the rest of the message stays free.
  EXPECT_EQ(ran.err.rfind("network command refused: ", 0), 0u) << ran.err;
  EXPECT_EQ(Seen(), before);
}

// Deliveries that point elsewhere are refused before any folder exists.
TEST_F(ReleaseTest, FetchRefusesForeignDeliveryAndWritesNothing) {
  // The deal and the first three deliveries share this key, so only the URL can cause their
  // refusal. The fourth case reverses that: its URL is the right one for D1 and only the seller
  // key differs.
  const std::string key(64, 'a');
  const std::string deal = R"({"id":"D1","listing_id":"L1","state":"released","buyer_wrap_key":"","seller_sign_key":")" +
                           key + R"(","seller_wrap_key":"","price_cents":1})";
  struct Case {
    std::string url, seller, want, why;
  };
  const std::vector<Case> cases = {
      {"https://evil.example/qx/v1/deals/D1/ciphertext", key, "delivery identity mismatch", "absolute URL"},
      {"/qx/v1/deals/D2/ciphertext", key, "delivery identity mismatch", "another deal's path"},
      {"/qx/v1/deals/D1/Ciphertext", key, "delivery identity mismatch", "letter case differs"},
      {"/qx/v1/deals/D1/ciphertext", std::string(64, 'b'), "delivery identity mismatch", "another seller"},
  };
  for (const auto& c : cases) {
    standin::ClearFaults(market_);
    standin::Inject(market_, {.method = "GET", .path = "/qx/v1/deals/D1", .status = 200, .body = deal});
    standin::Inject(market_, {.method = "GET",
                              .path = "/qx/v1/deals/D1/delivery",
                              .status = 200,
                              .body = R"({"listing_id":"L1","ciphertext_url":")" + c.url +
                                      R"(","seller_sign_key":")" + c.seller + R"("})"});
    // All cases reuse this path, so a folder left by one would also fail the Exists check of those
    // after it.
    const std::string out = dir_ + "/delivery";
    auto ran = Run(buyer_, {"fetch", "D1", "--out", out});
    EXPECT_EQ(ran.code, 1) << c.why;
    EXPECT_EQ(ran.err, "network command refused: " + c.want + "\n") << c.why;
    EXPECT_FALSE(Exists(out)) << c.why;
  }
}

}  // namespace
}  // namespace vemra::cli::testing
