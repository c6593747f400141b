#include "platform/tidewell/standin/standin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace vemra::standin {
namespace {

// One raw HTTP/1.1 exchange, so these tests do not lean on the client.
std::string Raw(const Standin& s, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string Get(const Standin& s, const std::string& path, const std::string& key) {
  return Raw(s, "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key + "\r\n\r\n");
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/standin_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StandinTest, KeysMapToPartiesAndStatePersists) {
  auto s = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto key = AddParty(*s, "buyer-1");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->substr(0, 4), "fhk_");
  std::string me = Get(*s, "/qx/v1/me", *key);
  EXPECT_EQ(me.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(me.find(R"({"party_id":"buyer-1","sign_key":""})"), std::string::npos);
  EXPECT_EQ(Get(*s, "/qx/v1/me", "fhk_wrong").substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(Raw(*s, "GET /qx/v1/me HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(Get(*s, "/qx/v1/nothing", *key).substr(0, 12), "HTTP/1.1 404");
  Stop(*s);
  Stop(*s);  // twice is harmless

  auto again = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(Get(*again, "/qx/v1/me", *key).find("buyer-1"), std::string::npos);
  Stop(*again);
  EXPECT_EQ(std::filesystem::status(dir_ + "/m").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(StandinTest, FaultsReplaceAnswers) {
  auto s = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(s.has_value());
  auto key = *AddParty(*s, "p");
  Inject(*s, {.method = "GET", .path = "/qx/v1/me", .status = 503, .body = "busy", .times = 1});
  Inject(*s, {.path = "/qx/v1/x", .status = 206, .body = "abc", .headers = {{"Content-Length", "5"}}});
  Inject(*s, {.path = "/qx/v1/c", .status = 200, .body = "hello", .chunked = true});
  std::string first = Get(*s, "/qx/v1/me", key);
  EXPECT_EQ(first.substr(0, 12), "HTTP/1.1 503");
  EXPECT_EQ(first.substr(first.size() - 4), "busy");
  EXPECT_EQ(Get(*s, "/qx/v1/me", key).substr(0, 12), "HTTP/1.1 200");  // used up
  std::string wrong = Get(*s, "/qx/v1/x", key);
  EXPECT_NE(wrong.find("Content-Length: 5\r\n"), std::string::npos);  // the fault's own length
  EXPECT_EQ(wrong.substr(wrong.size() - 3), "abc");
  std::string chunked = Get(*s, "/qx/v1/c", key);
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(chunked.find("5\r\nhello\r\n0\r\n\r\n"), std::string::npos);
  auto seen = Requests(*s);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(HeaderOf(seen[0], "authorization"), "Bearer " + key);
  Stop(*s);
}

TEST_F(StandinTest, StalledRequestEndsAtStop) {
  auto s = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(s.has_value());
  Inject(*s, {.path = "/qx/v1/me", .stall = true});
  std::thread client([&] { EXPECT_EQ(Get(*s, "/qx/v1/me", "k"), ""); });
  while (Requests(*s).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Stop(*s);
  client.join();
}

TEST_F(StandinTest, RegistersKeys) {
  auto s = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(s.has_value());
  auto key = *AddParty(*s, "seller");
  auto post = [&](const std::string& body) {
    return Raw(*s, "POST /qx/v1/keys HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
  };
  EXPECT_EQ(post(R"({"sign":"ab","wrap":"cd"})").substr(0, 12), "HTTP/1.1 400");
  std::string sign(64, '1'), wrap(64, '2');
  EXPECT_EQ(post(R"({"sign":")" + sign + R"(","wrap":")" + wrap + R"("})").substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(KeysOf(*s, "seller").sign, sign);
  EXPECT_EQ(KeysOf(*s, "seller").wrap, wrap);
  EXPECT_NE(Get(*s, "/qx/v1/me", key).find(R"("sign_key":")" + sign), std::string::npos);
  Stop(*s);
}

}  // namespace
}  // namespace vemra::standin
