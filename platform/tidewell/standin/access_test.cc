// Three parties, each trying what belongs to the others: a seller's upload
// (its id, challenge and sealed data), a buyer's offer, their deal, its
// release and delivery. Every try gets exactly the answer of an id that
// never existed, and the owners' own road is not disturbed by it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/standin/standin.h"
#include "platform/tidewell/standin/test_http.h"
#include "platform/tidewell/standin/test_package.h"

namespace vemra::standin {
namespace {

using testing::BodyOf;
using testing::Exchange;
using testing::Package;
using testing::Request;
using testing::StatusOf;

constexpr std::string_view kNever = "z0000000000000000000000099";  // an id no one made

struct Try {
  std::string who;  // "seller", "buyer" or "other"
  std::string method;
  std::string path;  // holds the id as "{id}"
  std::string body;
  const char* why;
};

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/standin_access.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    auto s = Start({.state_dir = dir_ + "/m"});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    s_ = *s;
    // Every party has keys and a package of its own, all three under the
    // same upload id: the others' packages are their try at the seller's.
    for (const char* who : {"seller", "buyer", "other"}) {
      keys_[who] = *AddParty(s_, who);
      ASSERT_TRUE(SetKeys(s_, who, {pkgs_[who].keys.public_keys.sign, pkgs_[who].keys.public_keys.wrap}));
    }
  }
  void TearDown() override {
    Stop(s_);
    std::filesystem::remove_all(dir_);
  }

  std::string Send(const std::string& who, const std::string& method, const std::string& path,
                   const std::string& body) {
    return Exchange(s_.port, Request(method, path, keys_.at(who), body));
  }
  // `who`'s request, expected to succeed.
  std::string Ok(const std::string& who, const std::string& method, const std::string& path,
                 const std::string& body = "{}") {
    std::string a = Send(who, method, path, body);
    EXPECT_EQ(StatusOf(a), 200) << who << " " << method << " " << path << ": " << a;
    return BodyOf(a);
  }
  // Each try on `id` answers as the same try on an id no one made.
  void ExpectNotFound(const std::vector<Try>& tries, const std::string& id) {
    for (const Try& t : tries) {
      auto at = [&](std::string_view with) {
        std::string p = t.path;
        p.replace(p.find("{id}"), 4, with);
        return p;
      };
      std::string got = Send(t.who, t.method, at(id), t.body);
      std::string never = Send(t.who, t.method, at(kNever), t.body);
      EXPECT_EQ(StatusOf(got), 404) << t.why;
      EXPECT_EQ(BodyOf(got), BodyOf(never)) << t.why;
    }
  }

  std::string dir_;
  Standin s_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, Package> pkgs_{{"seller", Package()}, {"buyer", Package()}, {"other", Package()}};
};

TEST_F(Access, EachPartyIsRefusedWhatIsAnothers) {
  const Package& pkg = pkgs_.at("seller");
  const std::string id = pkg.predicate.upload_id;
  ASSERT_EQ(pkgs_.at("other").predicate.upload_id, id);
  std::string ticket = Ok("seller", "POST", "/qx/v1/uploads", pkg.Upload());
  ASSERT_NE(ticket.find(R"("state":"challenge")"), std::string::npos);

  // The pending upload: no one else may replace it, answer its challenge
  // or send its sealed data.
  for (const char* who : {"buyer", "other"}) {
    std::string taken = Send(who, "POST", "/qx/v1/uploads", pkgs_.at(who).Upload());
    EXPECT_EQ(StatusOf(taken), 404) << who << " posting its own statement under the seller's upload id";
    EXPECT_EQ(BodyOf(taken), R"({"error":"no such upload"})") << who;
  }
  const std::string sealedBody = pkg.ciphertext;
  ExpectNotFound({{"buyer", "POST", "/qx/v1/uploads/{id}/challenge", pkg.Challenge(pkg.proof), "buyer answers"},
                  {"other", "POST", "/qx/v1/uploads/{id}/challenge", pkg.Challenge(pkg.proof), "other answers"}},
                 id);
  // The seller's challenge still stands: the nonce it was given is its own.
  EXPECT_EQ(json::Parse(Ok("seller", "POST", "/qx/v1/uploads/" + id + "/challenge", pkg.Challenge(pkg.proof)))
                .has_value(),
            true);
  ExpectNotFound({{"buyer", "PUT", "/qx/v1/uploads/{id}/ciphertext", sealedBody, "buyer sends the sealed data"},
                  {"other", "PUT", "/qx/v1/uploads/{id}/ciphertext", sealedBody, "other sends the sealed data"}},
                 id);
  std::string listed = Ok("seller", "PUT", "/qx/v1/uploads/" + id + "/ciphertext", sealedBody);
  const std::string listing = "l0000000000000000000000001";
  ASSERT_EQ(listed, R"({"state":"listed","listing_id":")" + listing + R"("})");
  // Listed, the upload is still the seller's alone.
  for (const char* who : {"buyer", "other"}) {
    EXPECT_EQ(StatusOf(Send(who, "POST", "/qx/v1/uploads", pkgs_.at(who).Upload())), 404) << who;
  }

  // The buyer's offer: only the listing's seller accepts it.
  std::string offer = R"({"buyer_wrap_key":")" + pkgs_.at("buyer").keys.public_keys.wrap +
                      R"(","currency":"usd","exclusivity":"none","expires_at":1,"price_cents":500,"term_days":30,"use":"research"})";
  ASSERT_NE(Ok("buyer", "POST", "/qx/v1/listings/" + listing + "/offers", offer).find("o0000000000000000000000002"),
            std::string::npos);
  const std::string offerID = "o0000000000000000000000002";
  ExpectNotFound({{"buyer", "POST", "/qx/v1/offers/{id}/accept", "{}", "the buyer accepts its own offer"},
                  {"other", "POST", "/qx/v1/offers/{id}/accept", "{}", "another party accepts the buyer's offer"}},
                 offerID);
  Ok("seller", "POST", "/qx/v1/offers/" + offerID + "/accept");
  const std::string dealID = "d0000000000000000000000003";

  // The deal: the other party sees and touches none of it; each side does
  // only its own part.
  ExpectNotFound({{"other", "GET", "/qx/v1/deals/{id}", "", "another party reads the deal"},
                  {"other", "POST", "/qx/v1/deals/{id}/fund", "{}", "another party funds"},
                  {"seller", "POST", "/qx/v1/deals/{id}/fund", "{}", "the seller funds the buyer's side"}},
                 dealID);
  EXPECT_EQ(Ok("other", "GET", "/qx/v1/deals", ""), R"({"deals":[]})");
  Ok("buyer", "POST", "/qx/v1/deals/" + dealID + "/fund");

  // The release: the seller's alone, signed under the deal's seller key.
  format::WrappedKey wrapped{"buyer-release", id, dealID, pkgs_.at("buyer").keys.public_keys.wrap,
                             std::string(64, 'e'), std::string(96, 'c')};
  std::string canonical = *format::Canonical(wrapped);
  format::KeyReleasePredicate release{dealID, id, pkg.predicate.seal.ciphertext_sha256, pkg.predicate.seal.key_commit,
                                      wrapped.recipient, Sha256Hex(canonical), 1700000100};
  auto signedBy = [&](const Package& p) {
    return R"({"release_dsse":)" +
           *format::SignStatement(*HexDecode(p.keys.key_file.sign_priv), "wrapped-key.json", Sha256Hex(canonical),
                                  format::kKeyReleasePredicateType, release) +
           R"(,"wrapped_key":)" + canonical + "}";
  };
  ExpectNotFound({{"other", "POST", "/qx/v1/deals/{id}/release", signedBy(pkgs_.at("other")), "another releases"},
                  {"buyer", "POST", "/qx/v1/deals/{id}/release", signedBy(pkgs_.at("buyer")), "the buyer releases"}},
                 dealID);
  Ok("seller", "POST", "/qx/v1/deals/" + dealID + "/release", signedBy(pkg));

  // The delivery and its sealed data: the buyer's alone.
  ExpectNotFound({{"other", "GET", "/qx/v1/deals/{id}/delivery", "", "another party takes the delivery"},
                  {"seller", "GET", "/qx/v1/deals/{id}/delivery", "", "the seller takes the delivery"},
                  {"other", "GET", "/qx/v1/deals/{id}/ciphertext", "", "another party downloads"},
                  {"seller", "GET", "/qx/v1/deals/{id}/ciphertext", "", "the seller downloads"}},
                 dealID);
  EXPECT_NE(Ok("buyer", "GET", "/qx/v1/deals/" + dealID + "/delivery", "").find(listing), std::string::npos);
  EXPECT_EQ(Ok("buyer", "GET", "/qx/v1/deals/" + dealID + "/ciphertext", ""), sealedBody);
}

}  // namespace
}  // namespace vemra::standin
