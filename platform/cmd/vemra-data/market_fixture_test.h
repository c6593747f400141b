// Test fixture of the trading commands: a stand-in marketplace on
// 127.0.0.1 with a seller and a buyer, each with a data directory holding
// fresh local keys (keys init), stored credentials (login) and, unless a
// test says otherwise, the public keys registered (keys register), all done
// by the built program.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_MARKET_FIXTURE_TEST_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_MARKET_FIXTURE_TEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/standin/standin.h"

namespace vemra::cli::testing {

struct Party {
  std::string id;
  std::string home;
  std::string key;
};

class MarketFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/vemra-trade-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    auto s = standin::Start({.state_dir = dir_ + "/market"});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    market_ = *s;
    seller_ = Join("seller-1");
    buyer_ = Join("buyer-1");
  }
  void TearDown() override {
    standin::Stop(market_);
    std::filesystem::remove_all(dir_);
  }

  // A party with its own data directory, keys and credentials.
  Party Join(const std::string& id, bool registerKeys = true) {
    Party p{id, dir_ + "/" + id, *standin::AddParty(market_, id)};
    EXPECT_EQ(Run(p, {"keys", "init"}).code, 0);
    auto login = RunProgram({"login", "--market", market_.url, "--key-stdin"}, {{"VEMRA_DATA_HOME", p.home}}, p.key);
    EXPECT_EQ(login.code, 0) << login.err;
    if (registerKeys) {
      EXPECT_EQ(Run(p, {"keys", "register"}).code, 0);
    }
    return p;
  }

  Ran Run(const Party& p, const std::vector<std::string>& args) {
    return RunProgram(args, {{"VEMRA_DATA_HOME", p.home}});
  }

  // Requests the stand-in has seen so far.
  size_t Seen() const { return standin::Requests(market_).size(); }
  standin::Seen Last() const { return standin::Requests(market_).back(); }

  std::string dir_;
  standin::Standin market_;
  Party seller_, buyer_;
};

}  // namespace vemra::cli::testing

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_MARKET_FIXTURE_TEST_H_
