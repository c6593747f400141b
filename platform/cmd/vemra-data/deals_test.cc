#include "platform/cmd/vemra-data/deals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "base/json/json.h"
#include "platform/cmd/vemra-data/market_fixture_test.h"
#include "platform/tidewell/client/client.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Ran;

// This repeats the form held privately in deals.cc, so a change of wording there must be made here
// too.
constexpr std::string_view kOfferUsage =
    "Usage: vemra-data offer LISTING --price-cents N --exclusive|--non-exclusive --term-days N --use TEXT [--json]\n";

struct offerAnswer {
  std::string offer_id;
  std::string state;
};
VEMRA_JSON_FIELDS(offerAnswer, VEMRA_F(offer_id), VEMRA_F(state))

struct dealAnswer {
  std::string id;
  std::string state;
};
VEMRA_JSON_FIELDS(dealAnswer, VEMRA_F(id), VEMRA_F(state))

int64_t Now() { return UnixSeconds(std::chrono::system_clock::now()); }

class DealCommands : public testing::MarketFixture {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so no test goes on with an empty
  // listing id.
  void SetUp() override {
    MarketFixture::SetUp();
    auto l = standin::AddListing(market_, seller_.id);
    ASSERT_TRUE(l.has_value());
    listing_ = *l;
  }
  // Offers always come from the buyer, with the listing ahead of the flags as the command demands.
  Ran Offer(const std::vector<std::string>& flags) {
    std::vector<std::string> args{"offer", listing_};
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(buyer_, args);
  }
  std::string listing_;
};

// The whole road: offer by the buyer, acceptance by the seller, funding by
// the buyer, with the deal listed in each state it passes.
TEST_F(DealCommands, OfferAcceptFundAndList) {
  // The clock is read on both sides of the run because the exact second of the offer is unknown.
  // With 100 before and 101 after, an expiry of 86500 or 86501 passes. The day is written out as
  // 86400 so that a changed kOfferSeconds fails here.
  int64_t before = Now();
  auto offered = Offer({"--price-cents", "500", "--exclusive", "--term-days", "30", "--use", " fraud model "});
  int64_t after = Now();
  ASSERT_EQ(offered.code, 0) << offered.err;
  EXPECT_EQ(offered.err, "");
  // The request has to be picked up before the next command runs, since Last() follows the newest
  // one.
  auto sent = Last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/qx/v1/listings/" + listing_ + "/offers");
  // The body is decoded first to learn its expiry, which the exact comparison of the whole text
  // below then needs.
  auto body = json::ReadLenient<client::OfferBody>(sent.body);
  ASSERT_TRUE(body.has_value()) << sent.body;
  EXPECT_GE(body->expires_at, before + 86400);
  EXPECT_LE(body->expires_at, after + 86400);
  // Sorted keys, the use exactly as given, the buyer's wrapping key.
  EXPECT_EQ(sent.body, R"({"buyer_wrap_key":")" + standin::KeysOf(market_, buyer_.id).wrap +
                           R"(","currency":"usd","exclusivity":"exclusive","expires_at":)" +
                           std::to_string(body->expires_at) +
                           R"(,"price_cents":500,"term_days":30,"use":" fraud model "})");
  auto offer = json::ReadLenient<offerAnswer>(offered.out);
  ASSERT_TRUE(offer.has_value()) << offered.out;
  EXPECT_EQ(offer->state, "open");
  EXPECT_EQ(offered.out.back(), '\n');
  // The first line feed is also the last character, so the answer takes exactly one line.
  EXPECT_EQ(offered.out.find('\n'), offered.out.size() - 1) << "one line";

  // An open offer is not a deal yet, so the seller's list is empty but still a list, not null.
  EXPECT_EQ(Run(seller_, {"deals"}).out, "[]\n");

  // Only the listing's seller may accept.
  auto foreign = Run(buyer_, {"accept", offer->offer_id});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.err, "network command refused: client: HTTP 404\n");

  // The buyer's failed attempt must leave the offer open, or this acceptance would fail.
  auto accepted = Run(seller_, {"accept", offer->offer_id, "--json"});
  ASSERT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_EQ(Last().target, "/qx/v1/offers/" + offer->offer_id + "/accept");
  EXPECT_EQ(Last().body, "{}");
  auto deal = json::ReadLenient<dealAnswer>(accepted.out);
  ASSERT_TRUE(deal.has_value());
  EXPECT_EQ(deal->state, "accepted");

  auto listed = Run(buyer_, {"deals"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  // Deals are printed in the order of the record's fields, not with sorted keys as in the offer
  // body: id comes before buyer_wrap_key.
  EXPECT_THAT(listed.out, StartsWith(R"([{"id":")" + deal->id + R"(","listing_id":")" + listing_ +
                                     R"(","state":"accepted","buyer_wrap_key":")"));
  EXPECT_THAT(listed.out, HasSubstr(R"("price_cents":500,"created_at":")"));
  // The flag changes nothing in the output, so the two forms must agree byte for byte.
  EXPECT_EQ(Run(buyer_, {"deals", "--json"}).out, listed.out);
  EXPECT_EQ(Run(seller_, {"deals"}).out, listed.out) << "both sides see the deal";

  auto funded = Run(buyer_, {"fund", deal->id});
  ASSERT_EQ(funded.code, 0) << funded.err;
  EXPECT_THAT(funded.out, HasSubstr(R"("state":"funded")"));
  EXPECT_THAT(funded.out, HasSubstr(R"("payment":{)"));
  EXPECT_THAT(Run(buyer_, {"deals"}).out, HasSubstr(R"("state":"funded")"));

  // Funding twice: the marketplace's conflict, named.
  auto again = Run(buyer_, {"fund", deal->id, "--json"});
  EXPECT_EQ(again.code, 1);
  // The conflict carries the marketplace's reason after the status, while the 404 above shows the
  // status alone.
  EXPECT_EQ(again.err, "network command refused: client: HTTP 409: the deal is already funded\n");
  EXPECT_EQ(again.out, "");
}

// Money and counts are decimal on the command line: a form that another
// base or a digit separator would read differently is a usage error before
// any contact, never sent as another number.
TEST_F(DealCommands, IntegerFlagsAreDecimal) {
  struct Case {
    const char* why;
    std::vector<std::string> flags;
    int code;
    int64_t price, term;  // what is sent, for code 0
    bool flagReport;      // for code 2: the flag parser reports, else the usage line
  };
  // The last row differs from the other refused ones: "-0" parses, as 0, and fails the command's
  // own price check, so the usage line appears instead of the parser's report. The hex row 0x1f4
  // would be 500 if prefixes were read, a believable price that would otherwise go out unnoticed.
  const Case cases[] = {
      {"plain decimal", {"--price-cents", "500", "--term-days", "30"}, 0, 500, 30, false},
      {"a plus sign is still decimal", {"--price-cents", "+5", "--term-days", "+7"}, 0, 5, 7, false},
      {"minus zero is zero", {"--price-cents", "25", "--term-days", "-0"}, 0, 25, 0, false},
      {"leading zero: octal would send 320 cents", {"--price-cents", "0500"}, 2, 0, 0, true},
      {"leading zero: octal would send 24 days", {"--price-cents", "5", "--term-days", "030"}, 2, 0, 0, true},
      {"hex prefix", {"--price-cents", "0x10"}, 2, 0, 0, true},
      {"hex prefix after =", {"--price-cents=0x1f4"}, 2, 0, 0, true},
      {"binary prefix", {"--price-cents", "0b11"}, 2, 0, 0, true},
      {"underscore between digits", {"--price-cents", "1_000"}, 2, 0, 0, true},
      {"minus zero cents is not above zero", {"--price-cents", "-0"}, 2, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> flags = c.flags;
    // These flags complete every row, so the number alone decides the outcome.
    flags.insert(flags.end(), {"--non-exclusive", "--use", "eval"});
    size_t seen = Seen();
    auto ran = Offer(flags);
    ASSERT_EQ(ran.code, c.code) << ran.err;
    if (c.code != 0) {
      EXPECT_EQ(Seen(), seen);
      EXPECT_EQ(ran.out, "");
      if (c.flagReport) {
        EXPECT_THAT(ran.err, StartsWith("invalid value "));
        EXPECT_THAT(ran.err, HasSubstr(": parse error\nUsage of offer:"));
      } else {
        EXPECT_EQ(ran.err, kOfferUsage);
      }
      // Nothing was sent for a refused row, so Last() would show a request from an earlier step.
      continue;
    }
    auto body = json::ReadLenient<client::OfferBody>(Last().body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->exclusivity, "none");
    EXPECT_EQ(body->price_cents, c.price);
    EXPECT_EQ(body->term_days, c.term);
  }
}

TEST_F(DealCommands, MisuseExitsTwoWithoutContact) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    bool flagReport;  // the offer flag parser reports on stderr, else the usage line
  };
  // The expected text is looked up by the row's command word, so a row for another command needs
  // an entry here.
  const std::map<std::string, std::string> usage = {
      {"deals", "Usage: vemra-data deals [--json]\n"},
      {"offer", std::string(kOfferUsage)},
      {"accept", "Usage: vemra-data accept OFFER [--json]\n"},
      {"fund", "Usage: vemra-data fund DEAL [--json]\n"},
  };
  // The id need not exist, because no row may get as far as the marketplace.
  const std::string L = "L1";
  // The help row exits 2 because "-h" counts as a help request only when it stands alone; after a
  // listing it goes to the flag parser. The price beyond 64 bits is 9223372036854775808, one more
  // than the largest int64_t, so it must fail to parse rather than wrap to a negative number.
  const Case cases[] = {
      {"deals with a word", {"deals", "extra"}, false},
      {"deals --json with a word", {"deals", "--json", "extra"}, false},
      {"deals with another flag", {"deals", "--all"}, false},
      {"offer without a listing", {"offer"}, false},
      {"both sale kinds", {"offer", L, "--price-cents", "5", "--exclusive", "--non-exclusive", "--use", "u"}, false},
      {"neither sale kind", {"offer", L, "--price-cents", "5", "--use", "u"}, false},
      {"price zero", {"offer", L, "--price-cents", "0", "--exclusive", "--use", "u"}, false},
      {"price missing", {"offer", L, "--exclusive", "--use", "u"}, false},
      {"negative term", {"offer", L, "--price-cents", "5", "--exclusive", "--term-days", "-1", "--use", "u"}, false},
      {"use of Unicode blanks only", {"offer", L, "--price-cents", "5", "--exclusive", "--use", " \t\u3000"}, false},
      {"word after the flags", {"offer", L, "--price-cents", "5", "--exclusive", "--use", "u", "more"}, false},
      {"price not an integer", {"offer", L, "--price-cents", "5.5", "--exclusive", "--use", "u"}, true},
      {"price beyond 64 bits",
       {"offer", L, "--price-cents", "9223372036854775808", "--exclusive", "--use", "u"},
       true},
      {"unknown flag", {"offer", L, "--currency", "eur"}, true},
      {"help request", {"offer", L, "-h"}, true},
      {"accept with a second word", {"accept", "O1", "x"}, false},
      {"accept without an id", {"accept"}, false},
      {"fund with three words", {"fund", "D1", "--json", "x"}, false},
  };
  for (const Case& c : cases) {
    size_t seen = Seen();
    auto ran = Run(buyer_, c.args);
    EXPECT_EQ(ran.code, 2) << c.why;
    EXPECT_EQ(ran.out, "") << c.why;
    if (c.flagReport) {
      EXPECT_THAT(ran.err, HasSubstr("Usage of offer:")) << c.why;
      // This is the help text of the price flag, which shows that the parser listed the flags and
      // not just a heading.
      EXPECT_THAT(ran.err, HasSubstr("USD cents")) << c.why;
    } else {
      EXPECT_EQ(ran.err, usage.at(c.args[0])) << c.why;
    }
    EXPECT_EQ(Seen(), seen) << c.why;
  }
}

TEST_F(DealCommands, IdentifiersAndRefusals) {
  // A flag where the id belongs: refused without contact.
  size_t seen = Seen();
  // The exit code is 1, not the 2 of a usage error, because a leading flag is treated as an id
  // left out.
  auto missing = Run(seller_, {"accept", "--json", "O1"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "network command refused: missing identifier\n");
  EXPECT_EQ(Seen(), seen);

  // One path segment, whatever the id holds.
  auto slashed = Run(buyer_, {"fund", "a/b?c"});
  EXPECT_EQ(slashed.code, 1);
  // The slash becomes %2F and the question mark %3F; sent bare, they would add a path segment and
  // begin a query.
  EXPECT_EQ(Last().target, "/qx/v1/deals/a%2Fb%3Fc/fund");
  EXPECT_EQ(slashed.err, "network command refused: client: HTTP 404\n");
  // Percent-encoding leaves dots as they are, so ".." could still be resolved as a parent path.
  // The client refuses it itself, which is why the message has no HTTP status.
  auto dots = Run(buyer_, {"fund", ".."});
  EXPECT_EQ(dots.code, 1);
  EXPECT_EQ(dots.err, "network command refused: client: invalid identifier\n");

  // An answer that is no JSON value: the reader's text.
  standin::Inject(market_, {.method = "POST", .path = "/qx/v1/offers/O1/accept", .status = 204});
  // Status 204 is a success without a body, so the refusal comes from reading the answer and must
  // not mention HTTP.
  auto empty = Run(seller_, {"accept", "O1"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_THAT(empty.err, StartsWith("network command refused: "));
  EXPECT_THAT(empty.err, Not(HasSubstr("HTTP")));
  EXPECT_EQ(empty.out, "");
}

TEST_F(DealCommands, ListForms) {
  struct Case {
    const char* why;
    std::string answer;
    std::string printed;
  };
  // A missing list and an empty one print differently, null against []. In the last row the
  // fraction .120 is written back as .12 while the offset +02:00 stays, and the absent updated_at
  // becomes the zero time.
  const Case cases[] = {
      {"no list", R"({"other":1})", "null\n"},
      {"null list", R"({"deals":null})", "null\n"},
      {"empty list", R"({"deals":[]})", "[]\n"},
      {"unknown keys dropped, missing ones empty, times in their received offset",
       R"({"deals":[{"state":"funded","extra":true,"id":"d1","created_at":"2024-01-02T03:04:05.120+02:00"}]})",
       R"([{"id":"d1","listing_id":"","state":"funded","buyer_wrap_key":"","seller_sign_key":"",)"
       R"("seller_wrap_key":"","price_cents":0,"created_at":"2024-01-02T03:04:05.12+02:00",)"
       R"("updated_at":"0001-01-01T00:00:00Z"}])"
       "\n"},
  };
  for (const Case& c : cases) {
    // Earlier answers are cleared first, so each row is tested against its own answer alone.
    standin::ClearFaults(market_);
    standin::Inject(market_, {.method = "GET", .path = "/qx/v1/deals", .status = 200, .body = c.answer});
    auto ran = Run(buyer_, {"deals"});
    EXPECT_EQ(ran.code, 0) << c.why << ": " << ran.err;
    EXPECT_EQ(ran.out, c.printed) << c.why;
  }
}

// The stranger's home holds a credentials file and no keys, so both reads would fail and the
// message shows which came first. Building the client before reading the keys in offerCommand
// would break this test.
TEST_F(DealCommands, OfferNeedsLocalKeysBeforeCredentials) {
  testing::Party stranger{"stranger", dir_ + "/stranger", ""};
  std::filesystem::create_directories(stranger.home);
  // Credentials that would be refused if they were read first.
  std::ofstream(stranger.home + "/credentials.json") << "{}";
  ::chmod((stranger.home + "/credentials.json").c_str(), 0644);
  size_t seen = Seen();
  auto ran = Run(stranger, {"offer", listing_, "--price-cents", "5", "--exclusive", "--use", "u"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.err, StartsWith("network command refused: "));
  EXPECT_THAT(ran.err, Not(HasSubstr("credentials")));
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(Seen(), seen);
}

}  // namespace
}  // namespace vemra::cli
