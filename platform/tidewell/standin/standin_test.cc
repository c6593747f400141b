#include "platform/tidewell/standin/standin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/client/client.h"
#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/kyc/kyc.h"
#include "platform/tidewell/standin/test_http.h"
#include "platform/tidewell/standin/test_package.h"

namespace vemra::standin {
namespace {

// One raw HTTP/1.1 exchange, so these tests do not lean on the client.
std::string Raw(const Standin& s, const std::string& request) { return testing::Exchange(s.port, request); }

// Returns head and body together, since the exchange reads until the server closes. Tests compare
// the first 12 characters: "HTTP/1.1 " is 9 and the status code 3. A connection closed without an
// answer gives an empty string.
std::string Get(const Standin& s, const std::string& path, const std::string& key) {
  return Raw(s, "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key + "\r\n\r\n");
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to sit in the writable
    // string first; dir_ then holds the real path.
    dir_ = "/tmp/standin_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  // Runs also when a failed ASSERT has returned early from the test body, so the folder does not
  // pile up in /tmp.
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
  // sign_key is present but empty for a party that has registered no keys; RegistersKeys checks
  // the filled form.
  EXPECT_NE(me.find(R"({"party_id":"buyer-1","sign_key":""})"), std::string::npos);
  // An unknown key and a missing Authorization header both give 401, while a valid key on an
  // unknown path gets as far as 404.
  EXPECT_EQ(Get(*s, "/qx/v1/me", "fhk_wrong").substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(Raw(*s, "GET /qx/v1/me HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(Get(*s, "/qx/v1/nothing", *key).substr(0, 12), "HTTP/1.1 404");
  Stop(*s);
  Stop(*s);  // twice is harmless

  // A second server on the same folder has to read the party back from disk: the key issued by the
  // first one must still be accepted and name buyer-1.
  auto again = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(Get(*again, "/qx/v1/me", *key).find("buyer-1"), std::string::npos);
  Stop(*again);
  // The mask keeps just the nine rwx bits, so a set-group-ID bit on the folder cannot upset the
  // comparison with 0700.
  EXPECT_EQ(std::filesystem::status(dir_ + "/m").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(StandinTest, FaultsReplaceAnswers) {
  auto s = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(s.has_value());
  auto key = *AddParty(*s, "p");
  // With times = 1 the first request uses the fault up, and the second one below reaches the real
  // endpoint and gets 200.
  Inject(*s, {.method = "GET", .path = "/qx/v1/me", .status = 503, .body = "busy", .times = 1});
  // No method is given, so any method matches. The length of 5 disagrees with the 3-byte body on
  // purpose: it must go out unchanged, followed by just "abc".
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
  // The chunked form of a 5-byte body: its size in hex, the bytes, then the zero-size chunk that
  // ends it.
  EXPECT_NE(chunked.find("5\r\nhello\r\n0\r\n\r\n"), std::string::npos);
  auto seen = Requests(*s);
  // Two requests went to /me and one each to /x and /c. Three of these four were answered by
  // faults, so this also shows that faulted requests are logged.
  ASSERT_EQ(seen.size(), 4u);
  // The lower-case name must find the header sent as "Authorization".
  EXPECT_EQ(HeaderOf(seen[0], "authorization"), "Bearer " + key);
  Stop(*s);
}

TEST_F(StandinTest, StalledRequestEndsAtStop) {
  auto s = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(s.has_value());
  Inject(*s, {.path = "/qx/v1/me", .stall = true});
  // The key "k" belongs to no party, yet the fault still holds the request. The client runs on its
  // own thread because its read blocks until the server closes. The loop below waits for the
  // request to be logged; without it Stop could run before the request arrived and the test would
  // prove nothing about stalls.
  std::thread client([&] { EXPECT_EQ(Get(*s, "/qx/v1/me", "k"), ""); });
  while (Requests(*s).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Stop(*s);
  // Joining comes after Stop, which is what lets the client's read end. The thread must be joined
  // before it goes out of scope, or its destructor terminates the program.
  client.join();
}

TEST_F(StandinTest, RegistersKeys) {
  auto s = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(s.has_value());
  auto key = *AddParty(*s, "seller");
  // Content-Length is taken from the body itself, so both the refused and the accepted request are
  // well-formed HTTP and differ in their JSON alone.
  auto post = [&](const std::string& body) {
    return Raw(*s, "POST /qx/v1/keys HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
  };
  // Two hex digits per key are too short and give 400; the 64 digits used next, 32 bytes each, are
  // accepted.
  EXPECT_EQ(post(R"({"sign":"ab","wrap":"cd"})").substr(0, 12), "HTTP/1.1 400");
  // Different digits for the two keys, so that storing them swapped would fail the checks below.
  std::string sign(64, '1'), wrap(64, '2');
  EXPECT_EQ(post(R"({"sign":")" + sign + R"(","wrap":")" + wrap + R"("})").substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(KeysOf(*s, "seller").sign, sign);
  EXPECT_EQ(KeysOf(*s, "seller").wrap, wrap);
  EXPECT_NE(Get(*s, "/qx/v1/me", key).find(R"("sign_key":")" + sign), std::string::npos);
  Stop(*s);
}

// A declaration is taken only when it is the party's own, signed with its
// registered key, about the text it was shown.
TEST_F(StandinTest, DeclarationMustBeSignedByTheRegisteredKey) {
  auto s = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(s.has_value());
  auto apiKey = *AddParty(*s, "buyer-1");
  auto mine = format::GenerateKeys(SystemEntropy());
  auto other = format::GenerateKeys(SystemEntropy());
  // Registers the keys directly in the server, without a request to the keys endpoint. Only the
  // public half of "mine" becomes known to it; "other" stays unregistered.
  ASSERT_TRUE(SetKeys(*s, "buyer-1", {mine.public_keys.sign, mine.public_keys.wrap}).has_value());
  const std::string text(kyc::kDeclarationText);
  // Signing key and named party vary separately, so each refusal below has a single cause. The
  // digest is always that of the text sent along with it.
  auto envelope = [&](const format::GeneratedKeys& k, const std::string& party) {
    kyc::Declaration d{.party = party,
                       .legal_name = "Ada Buyer",
                       .entity_type = "business",
                       .country = "US",
                       .subdivision = "",
                       .use_case = "fraud model evaluation",
                       .doj = kyc::AllAffirmed(),
                       .text_version = "v1",
                       .text_sha256 = Sha256Hex(text),
                       .declared_at = 1700000000};
    return *kyc::SignDeclaration(*HexDecode(k.key_file.sign_priv), text, d);
  };
  // The text goes in as an escaped JSON string, but the envelope is spliced in unquoted because it
  // is already a JSON object. Returns just the status line's first 12 characters.
  auto post = [&](const std::string& dsse) {
    std::string body = R"({"declaration_text":)";
    json::AppendString(body, text, json::Escape::kStandard);
    body += R"(,"declaration_dsse":)" + dsse + "}";
    return Raw(*s, "POST /qx/v1/kyc/declaration HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + apiKey +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body)
        .substr(0, 12);
  };
  EXPECT_EQ(post(envelope(other, "buyer-1")), "HTTP/1.1 422") << "another key";
  EXPECT_EQ(post(envelope(mine, "buyer-2")), "HTTP/1.1 422") << "another party";
  EXPECT_EQ(post(R"({"payloadType":"x"})"), "HTTP/1.1 422") << "no statement";
  // Checked before the valid declaration is posted, to show that none of the three refused ones
  // was stored.
  EXPECT_EQ(DeclarationOf(*s, "buyer-1"), "");
  EXPECT_EQ(post(envelope(mine, "buyer-1")), "HTTP/1.1 200");
  EXPECT_NE(DeclarationOf(*s, "buyer-1"), "");
  Stop(*s);
}

}  // namespace
}  // namespace vemra::standin

namespace vemra::standin {
namespace {

using client::Body;
using testing::Package;

// Follows one package from upload to download: keys, upload, challenge, sealed data, listing,
// offer, acceptance, funding, release, delivery. Along the way it tries several steps too early or
// as the wrong party, and the successful step that follows shows that the refusal did not spoil
// the state.
TEST_F(StandinTest, UploadOfferDealReleaseDelivery) {
  auto s = Start({.state_dir = dir_ + "/m"});
  ASSERT_TRUE(s.has_value());
  Context ctx = Context::Background();
  auto seller = *client::New(s->url, *AddParty(*s, "seller"));
  auto buyer = *client::New(s->url, *AddParty(*s, "buyer"));
  Package pkg;
  format::GeneratedKeys buyerKeys = format::GenerateKeys(SystemEntropy());
  json::Raw raw;

  // Before the seller registers keys the upload is refused.
  auto early = client::JSON(seller, ctx, "POST", "/qx/v1/uploads", pkg.Upload(), &raw);
  ASSERT_FALSE(early.has_value());
  // The error carries the specific reason as its text and still matches the general kErrHTTP, so
  // callers can test for either.
  EXPECT_EQ(early.error().text(), client::kErrKeysNotRegistered.text);
  EXPECT_TRUE(early.error().Is(client::kErrHTTP));
  ASSERT_TRUE(client::JSON(seller, ctx, "POST", "/qx/v1/keys", Body(pkg.keys.public_keys), &raw).has_value());
  ASSERT_TRUE(client::JSON(buyer, ctx, "POST", "/qx/v1/keys", Body(buyerKeys.public_keys), &raw).has_value());
  // A statement the buyer's key did not sign is refused for the buyer.
  auto foreign = client::JSON(buyer, ctx, "POST", "/qx/v1/uploads", pkg.Upload(), &raw);
  // The buyer has registered keys by now, so this refusal is about whose key signed the statement
  // and not about missing keys.
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), client::kErrOtherSellerKeys.text);

  auto ticketText = client::Exchange(seller, ctx, "POST", "/qx/v1/uploads", pkg.Upload());
  ASSERT_TRUE(ticketText.has_value()) << ticketText.error().text();
  ASSERT_TRUE(json::Parse(*ticketText).has_value());
  // Two uploads were refused before this one, so the number 1 shows that a refused upload uses up
  // no id. The ids written out further down depend on this count: offer 2, deal 3.
  EXPECT_NE(ticketText->find(R"("upload_id":"u0000000000000000000000001")"), std::string::npos);
  EXPECT_NE(ticketText->find(R"("state":"challenge")"), std::string::npos);

  const std::string up = "/qx/v1/uploads/u0000000000000000000000001";
  auto early_data = client::UploadFile(seller, ctx, up + "/ciphertext", "/dev/null", Sha256Hex(""), 0);
  ASSERT_FALSE(early_data.has_value());  // no data before the challenge is answered
  format::RecordProof wrongSalt = pkg.proof;
  // Another well-formed SHA-256 value, so the answer fails on its content and not on its shape.
  // The correct proof is accepted afterwards, so one wrong answer does not end the upload.
  wrongSalt.salt = Sha256Hex("other");
  auto bad = client::JSON(seller, ctx, "POST", up + "/challenge", pkg.Challenge(wrongSalt));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "client: HTTP 422");
  ASSERT_TRUE(client::JSON(seller, ctx, "POST", up + "/challenge", pkg.Challenge(pkg.proof)).has_value());

  const std::string file = dir_ + "/data.sealed";
  ASSERT_TRUE(files::WritePrivateFile(file, pkg.ciphertext).has_value());
  auto listed = client::UploadFile(seller, ctx, up + "/ciphertext", file, pkg.predicate.seal.ciphertext_sha256,
                                   pkg.predicate.seal.ciphertext_size);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  const std::string listing = "l0000000000000000000000001";
  // The sealed data is the last step: its answer already names the listing, with no separate call
  // to publish it.
  EXPECT_EQ(*listed, R"({"state":"listed","listing_id":")" + listing + R"("})");
  // What a second copy of the package meets when the first was listed
  // while it was to answer its challenge: the listing, named.
  auto late_answer = client::JSON(seller, ctx, "POST", up + "/challenge", pkg.Challenge(pkg.proof));
  ASSERT_FALSE(late_answer.has_value());
  EXPECT_TRUE(late_answer.error().Is(client::kErrUploadListed)) << late_answer.error().text();

  std::string offer = R"({"buyer_wrap_key":")" + buyerKeys.public_keys.wrap +
                      R"(","currency":"usd","exclusivity":"none","expires_at":1,"price_cents":500,"term_days":30,"use":"research"})";
  auto offered = client::Exchange(buyer, ctx, "POST", "/qx/v1/listings/" + listing + "/offers", offer);
  ASSERT_TRUE(offered.has_value()) << offered.error().text();
  const std::string offerID = "o0000000000000000000000002";
  EXPECT_NE(offered->find(offerID), std::string::npos);
  // The buyer tries to accept its own offer. The offer has to stay open after this, since the
  // seller accepts it next.
  auto notMine = client::JSON(buyer, ctx, "POST", "/qx/v1/offers/" + offerID + "/accept", std::string("{}"));
  ASSERT_FALSE(notMine.has_value());  // only the listing's seller accepts
  ASSERT_TRUE(client::JSON(seller, ctx, "POST", "/qx/v1/offers/" + offerID + "/accept", std::string("{}")).has_value());
  const std::string dealID = "d0000000000000000000000003";
  // Accepting created the deal; the buyer funds it, and the seller then reads it as "funded" with
  // the seller's signing key and the buyer's wrap key filled in.
  ASSERT_TRUE(client::JSON(buyer, ctx, "POST", "/qx/v1/deals/" + dealID + "/fund", std::string("{}")).has_value());

  auto deal = client::GetDeal(seller, ctx, dealID);
  ASSERT_TRUE(deal.has_value()) << deal.error().text();
  EXPECT_EQ(deal->state, "funded");
  EXPECT_EQ(deal->seller_sign_key, pkg.keys.public_keys.sign);
  EXPECT_EQ(deal->buyer_wrap_key, buyerKeys.public_keys.wrap);
  auto deals = client::Deals(buyer, ctx);
  // Deals gives an optional list inside a result, so both layers are checked before the double
  // dereference below.
  ASSERT_TRUE(deals.has_value() && deals->has_value());
  EXPECT_EQ((*deals)->size(), 1u);

  // The release: a wrapped key sent in another key order is kept canonical.
  format::WrappedKey wrapped{"buyer-release", pkg.predicate.upload_id, dealID, buyerKeys.public_keys.wrap,
                             std::string(64, 'e'), std::string(96, 'c')};
  // The release statement signs the digest of this canonical text, while the request body carries
  // json::Write's form. The server therefore has to canonicalize the wrapped key before comparing
  // digests, and the delivery must return the canonical form.
  std::string canonical = *format::Canonical(wrapped);
  format::KeyReleasePredicate release{dealID, pkg.predicate.upload_id, pkg.predicate.seal.ciphertext_sha256,
                                      pkg.predicate.seal.key_commit, buyerKeys.public_keys.wrap, Sha256Hex(canonical),
                                      1700000100};
  auto releaseEnv = format::SignStatement(*HexDecode(pkg.keys.key_file.sign_priv), "wrapped-key.json",
                                          Sha256Hex(canonical), format::kKeyReleasePredicateType, release);
  ASSERT_TRUE(releaseEnv.has_value()) << releaseEnv.error().text();
  std::string releaseBody = R"({"release_dsse":)" + *releaseEnv + R"(,"wrapped_key":)" + json::Write(wrapped) + "}";
  // The deal is funded but not released, so this shows that payment alone does not open the
  // delivery.
  auto early_delivery = client::Exchange(buyer, ctx, "GET", "/qx/v1/deals/" + dealID + "/delivery", std::nullopt);
  ASSERT_FALSE(early_delivery.has_value());  // nothing before the release
  ASSERT_TRUE(client::JSON(seller, ctx, "POST", "/qx/v1/deals/" + dealID + "/release", releaseBody, &raw).has_value());

  client::Delivery d;
  ASSERT_TRUE(client::JSON(buyer, ctx, "GET", "/qx/v1/deals/" + dealID + "/delivery", std::nullopt, &d).has_value());
  EXPECT_EQ(d.wrapped_key.text, canonical);
  EXPECT_EQ(d.catalog_dsse.text, pkg.envelope);
  EXPECT_EQ(d.ciphertext_url, "/qx/v1/deals/" + dealID + "/ciphertext");
  EXPECT_EQ(d.listing_id, listing);
  ASSERT_EQ(d.samples.size(), 1u);  // the showcase samples, not the challenge answers
  EXPECT_EQ(d.samples[0].text, R"({"kind":"csv"})");
  auto sellerDelivery = client::Exchange(seller, ctx, "GET", "/qx/v1/deals/" + dealID + "/delivery", std::nullopt);
  ASSERT_FALSE(sellerDelivery.has_value());  // the delivery is the buyer's

  // The download, whole and resumed from a partial file.
  const std::string got = dir_ + "/got.sealed";
  ASSERT_TRUE(client::Download(buyer, ctx, d.ciphertext_url, got, pkg.predicate.seal.ciphertext_sha256,
                               pkg.predicate.seal.ciphertext_size)
                  .has_value());
  const std::string part = dir_ + "/part.sealed";
  // Leaves the first 1000 bytes, offsets 0 to 999, as if a download had broken off; the client has
  // to continue at offset 1000.
  ASSERT_TRUE(files::WritePrivateFile(part, pkg.ciphertext.substr(0, 1000)).has_value());
  auto resumed = client::Download(buyer, ctx, d.ciphertext_url, part, pkg.predicate.seal.ciphertext_sha256,
                                  pkg.predicate.seal.ciphertext_size);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().text();
  // The resumed download was the last request sent, so it is the last one logged. Its range proves
  // that the first 1000 bytes were not fetched again.
  EXPECT_EQ(HeaderOf(Requests(*s).back(), "Range"), "bytes=1000-");
  Stop(*s);
}

}  // namespace
}  // namespace vemra::standin
