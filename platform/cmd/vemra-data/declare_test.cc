#include "platform/cmd/vemra-data/declare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "platform/cmd/vemra-data/market_fixture_test.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/kyc/kyc.h"
#include "training/training.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using testing::Ran;

const std::string kText(kyc::kDeclarationText);
// What standard error holds once the text has been accepted: the command adds one newline, and
// refusals from later steps follow it.
const std::string kShown = kText + "\n";
const std::string kUse = "fraud model evaluation";

class DeclareCommand : public testing::MarketFixture {
 protected:
  // Leaves out --yes-i-declare on purpose, so a test must pass it in `extra` to get beyond the
  // display of the text. `extra` comes last and can therefore also override a default flag.
  Ran Declare(std::vector<std::string> extra = {}, const std::string& use = kUse) {
    std::vector<std::string> args{"declare",  "--legal-name", "Ada Buyer", "--entity-type", "business",
                                  "--country", "US",          "--use",     use};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(buyer_, args);
  }
  // The text is escaped as a JSON string, while the version is pasted in as it stands and must
  // hold no quotes or backslashes.
  std::string TextAnswer(const std::string& text, const std::string& version) {
    std::string out = "{\"text\":";
    json::AppendString(out, text, json::Escape::kStandard);
    return out + ",\"text_version\":\"" + version + "\"}";
  }
};

// Follows one declaration through its whole life: status before, the post, the stored envelope
// taken apart layer by layer, and status afterwards in both output forms.
TEST_F(DeclareCommand, DeclaresAndReportsStatus) {
  auto before = Run(buyer_, {"declare", "--status"});
  EXPECT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.out, "declaration: false\n");

  auto ran = Declare({"--subdivision", "CA", "--yes-i-declare"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "declaration: true\n");
  // Exact equality: a successful run writes the declaration text to standard error and nothing
  // else.
  EXPECT_EQ(ran.err, kShown);
  auto posted = Last();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.target, "/qx/v1/kyc/declaration");

  // The stored envelope verifies under the buyer's registered public key
  // (by Ed25519 over PAE: the type is not one format's verifier accepts).
  std::string envelope = standin::DeclarationOf(market_, buyer_.id);
  ASSERT_FALSE(envelope.empty());
  // Canonicalising the stored envelope must change nothing, which shows it was sent in canonical
  // form already.
  EXPECT_EQ(*training::Canonical(envelope), envelope);
  format::Envelope e;
  ASSERT_TRUE(format::Decode(envelope, &e).has_value());
  std::string pub = *HexDecode(standin::KeysOf(market_, buyer_.id).sign);
  ASSERT_EQ(e.signatures.size(), 1u);
  EXPECT_EQ(e.signatures[0].keyid, format::KeyID(pub));
  std::string payload = *Base64Decode(e.payload);
  EXPECT_TRUE(format::Ed25519Verify(pub, training::PAE(e.payloadType, payload), *Base64Decode(e.signatures[0].sig)));
  // The counter-check: the same bytes must fail under another party's key, so the success above
  // can't come from a verifier that accepts everything.
  std::string sellerPub = *HexDecode(standin::KeysOf(market_, seller_.id).sign);
  EXPECT_FALSE(
      format::Ed25519Verify(sellerPub, training::PAE(e.payloadType, payload), *Base64Decode(e.signatures[0].sig)));
  format::Statement st;
  ASSERT_TRUE(format::Decode(payload, &st).has_value());
  EXPECT_EQ(st.predicateType, kyc::kDeclarationPredicateType);
  // The statement's subject is the declaration text, not the buyer's details, which ties the
  // signature to the exact words shown.
  EXPECT_EQ(st.subject[0].digest.at("sha256"), Sha256Hex(kText));
  kyc::Declaration d;
  ASSERT_TRUE(format::Decode(st.predicate.text, &d).has_value());
  EXPECT_EQ(d.party, buyer_.id);
  EXPECT_EQ(d.legal_name, "Ada Buyer");
  EXPECT_EQ(d.entity_type, "business");
  EXPECT_EQ(d.country, "US");
  EXPECT_EQ(d.subdivision, "CA");
  EXPECT_EQ(d.use_case, kUse);
  EXPECT_EQ(d.text_version, "v1");
  EXPECT_TRUE(d.doj.not_covered_person && d.doj.not_country_of_concern && d.doj.no_onward_transfer &&
              d.doj.acknowledge_28cfr202);
  // Just a lower bound, so the test doesn't depend on the exact moment of the run; an unset time
  // of 0 would fail.
  EXPECT_GT(d.declared_at, 1700000000);

  EXPECT_EQ(Run(buyer_, {"declare", "--status"}).out, "declaration: true\n");
  auto asJSON = Run(buyer_, {"declare", "--json", "--status"});
  EXPECT_EQ(asJSON.code, 0);
  EXPECT_EQ(asJSON.out, "{\"declaration\":true,\"seller_ready\":true}\n");
  // Declaring a second time succeeds too, so a repeat is no conflict here.
  EXPECT_EQ(Declare({"--yes-i-declare", "--json"}).out, "{\"declaration\":true,\"seller_ready\":true}\n");
  // A business review state the marketplace reports stands between the two.
  standin::Inject(market_, {.method = "GET",
                            .path = "/qx/v1/kyc/status",
                            .status = 200,
                            .body = R"({"seller_ready":false,"business_state":"in_review","declaration":true})"});
  // The keys come out in another order than in the injected body: the command writes the parsed
  // state anew instead of passing the answer through.
  EXPECT_EQ(Run(buyer_, {"declare", "--status", "--json"}).out,
            "{\"declaration\":true,\"business_state\":\"in_review\",\"seller_ready\":false}\n");
}

// Each misuse must end before any request is made. The table covers both sources of exit 2: the
// flag parser's own report, and the usage lines for flags that parse but don't fit together.
TEST_F(DeclareCommand, MisuseExitsTwoWithoutContact) {
  const std::vector<std::string> good = {"--legal-name", "A", "--entity-type", "individual",
                                         "--country",    "US", "--use",        kUse};
  // Puts the changes behind a valid command, so each case is wrong in one respect only; `--country
  // US ... --country us` is read as "us".
  auto with = [&](std::vector<std::string> changes) {
    std::vector<std::string> args{"declare"};
    args.insert(args.end(), good.begin(), good.end());
    args.insert(args.end(), changes.begin(), changes.end());  // the last occurrence wins
    return args;
  };
  const struct {
    const char* why;
    std::vector<std::string> args;
    bool flagReport = false;  // the flag parser reports, else the usage lines
  } cases[] = {
      {"status with another flag", {"declare", "--status", "--legal-name", "X"}},
      {"status with an empty flag given", {"declare", "--status", "--subdivision="}},
      {"status with a word", {"declare", "--status", "extra"}},
      {"country lower case", with({"--country", "us"})},
      {"country of three letters", with({"--country", "USA"})},
      {"entity type capitalised", with({"--entity-type", "Business"})},
      {"legal name of Unicode blanks", with({"--legal-name", "\u00a0 \u2003"})},
      {"use of blanks", with({"--use", "  \t"})},
      {"no flags at all", {"declare"}},
      {"word left over", with({"more"})},
      {"unknown flag", with({"--force"}), true},
      {"help request", {"declare", "--help"}, true},
  };
  const std::string usage =
      "Usage: vemra-data declare --legal-name TEXT --entity-type individual|business --country CC "
      "[--subdivision SS] --use TEXT --yes-i-declare [--json]\n"
      "       vemra-data declare --status [--json]\n";
  for (const auto& c : cases) {
    // Counted anew for each case, so the comparison below covers this run alone.
    size_t seen = Seen();
    auto ran = Run(buyer_, c.args);
    EXPECT_EQ(ran.code, 2) << c.why;
    EXPECT_EQ(ran.out, "") << c.why;
    if (c.flagReport) {
      EXPECT_THAT(ran.err, HasSubstr("Usage of declare:")) << c.why;
    } else {
      // Compared in full, so a report leaking from the second parse behind --status would fail the
      // test.
      EXPECT_EQ(ran.err, usage) << c.why;
    }
    EXPECT_EQ(Seen(), seen) << c.why;
  }
  auto help = Run(buyer_, {"declare", "-h"});
  EXPECT_THAT(help.err, HasSubstr("intended use (20\u20132000 characters)"));
}

TEST_F(DeclareCommand, TextShownButNotAffirmed) {
  auto ran = Declare();
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, kShown + "network command refused: explicit --yes-i-declare is required\n");
  EXPECT_EQ(ran.out, "");
  // The text request is the last one made: without the affirmation the party's identity is not
  // even asked for.
  EXPECT_EQ(Last().target, "/qx/v1/kyc/declaration-text");
}

TEST_F(DeclareCommand, OfferedTextMustBeTheKnownOne) {
  std::string changed = kText;
  // Keeps the length, so only a comparison of the content finds the change. The case needs a
  // built-in text whose fourth character is not already 'i'.
  changed[3] = 'i';
  const struct {
    const char* why;
    std::string answer;
    std::string refusal;
  } cases[] = {
      {"other version", TextAnswer(kText, "v2"), "unsupported declaration text version"},
      {"one character changed", TextAnswer(changed, "v1"), "declaration text differs from the known version"},
      {"trailing newline", TextAnswer(kText + "\n", "v1"), "declaration text differs from the known version"},
  };
  for (const auto& c : cases) {
    // Without this, the answer injected for the previous case could still be served to this one.
    standin::ClearFaults(market_);
    standin::Inject(market_, {.method = "GET", .path = "/qx/v1/kyc/declaration-text", .status = 200, .body = c.answer});
    auto ran = Declare({"--yes-i-declare"});
    EXPECT_EQ(ran.code, 1) << c.why;
    // The absence of kShown matters: a text that differs from the built-in one must not be put
    // before the buyer as the declaration.
    EXPECT_EQ(ran.err, "network command refused: " + c.refusal + "\n") << c.why << " (nothing shown first)";
    EXPECT_EQ(Last().target, "/qx/v1/kyc/declaration-text") << c.why;
  }
}

// Runs the same status codes through different steps, since declarationError looks at the error
// text alone and not at the request that failed. 404 and 500 stand for codes without a wording of
// their own.
TEST_F(DeclareCommand, StatusMappings) {
  const struct {
    const char* why;
    std::string method, path;
    int status;
    std::vector<std::string> args;
    std::string printed;
  } cases[] = {
      {"400 to the declaration", "POST", "/qx/v1/kyc/declaration", 400, {"--yes-i-declare"},
       "invalid buyer declaration"},
      {"403 to the declaration", "POST", "/qx/v1/kyc/declaration", 403, {"--yes-i-declare"},
       "country refused or buyer authorization denied"},
      {"409 to the declaration", "POST", "/qx/v1/kyc/declaration", 409, {"--yes-i-declare"},
       "declaration conflict; check declare --status"},
      {"503 to the declaration", "POST", "/qx/v1/kyc/declaration", 503, {"--yes-i-declare"},
       "declaration service unavailable"},
      {"404 unchanged", "POST", "/qx/v1/kyc/declaration", 404, {"--yes-i-declare"}, "client: HTTP 404"},
      {"503 to the text", "GET", "/qx/v1/kyc/declaration-text", 503, {}, "declaration service unavailable"},
      {"403 to the identity", "GET", "/qx/v1/me", 403, {"--yes-i-declare"},
       "country refused or buyer authorization denied"},
  };
  for (const auto& c : cases) {
    standin::ClearFaults(market_);
    standin::Inject(market_, {.method = c.method, .path = c.path, .status = c.status, .body = "{}"});
    auto ran = Declare(c.args);
    EXPECT_EQ(ran.code, 1) << c.why;
    // Only the end is compared, because the steps differ in what comes before: a failed post or
    // identity request follows the shown text, a failed text request follows nothing.
    EXPECT_THAT(ran.err, ::testing::EndsWith("network command refused: " + c.printed + "\n")) << c.why;
    EXPECT_EQ(ran.out, "") << c.why;
  }
  // The status form maps too.
  const struct {
    int status;
    std::string printed;
  } statusCases[] = {{400, "invalid buyer declaration"},
                     {403, "country refused or buyer authorization denied"},
                     {409, "declaration conflict; check declare --status"},
                     {503, "declaration service unavailable"},
                     {500, "client: HTTP 500"}};
  for (const auto& c : statusCases) {
    standin::ClearFaults(market_);
    standin::Inject(market_, {.method = "GET", .path = "/qx/v1/kyc/status", .status = c.status});
    auto ran = Run(buyer_, {"declare", "--status", "--json"});
    EXPECT_EQ(ran.code, 1) << c.status;
    // Even with --json the refusal is a plain line on standard error, and here nothing may precede
    // it.
    EXPECT_EQ(ran.err, "network command refused: " + c.printed + "\n") << c.status;
  }
  // A real refusal of the stand-in: a declaration without its text.
  standin::ClearFaults(market_);
  standin::Inject(market_, {.method = "POST", .path = "/qx/v1/kyc/declaration", .status = 200,
                            .body = R"({"declaration":false,"seller_ready":true})"});
  // The post is answered with HTTP 200, so the refusal rests on the `declaration` field of the
  // body alone.
  auto unconfirmed = Declare({"--yes-i-declare"});
  EXPECT_EQ(unconfirmed.code, 1);
  EXPECT_EQ(unconfirmed.err, kShown + "network command refused: market did not confirm declaration\n");
}

// Pins the unit and the limits of the use's length. Ten two-byte characters make 20 bytes but 10
// code points and are refused, so a count in bytes would wrongly pass them; 20 and 2001 mark the
// accepted lower limit and the first length above the upper one.
TEST_F(DeclareCommand, UseLengthInCodePoints) {
  const struct {
    const char* why;
    std::string use;
    bool ok;
  } cases[] = {
      {"19 characters", std::string(19, 'a'), false},
      {"20 characters", std::string(20, 'a'), true},
      {"10 two-byte characters: 20 bytes", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},
      {"20 two-byte characters",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9",
       true},
      {"2001 characters", std::string(2001, 'a'), false},
  };
  for (const auto& c : cases) {
    size_t seen = Seen();
    auto ran = Declare({"--yes-i-declare"}, c.use);
    if (c.ok) {
      EXPECT_EQ(ran.code, 0) << c.why << ": " << ran.err;
      EXPECT_EQ(ran.out, "declaration: true\n") << c.why;
    } else {
      EXPECT_EQ(ran.code, 1) << c.why;
      // The text comes first because the length is judged only when the declaration is signed,
      // after display and identity check.
      EXPECT_EQ(ran.err, kShown + "network command refused: invalid declaration: kyc: invalid\n") << c.why;
      EXPECT_EQ(Last().target, "/qx/v1/me") << c.why << ": nothing posted";
      // The two requests are the declaration text and the identity; a post would make three.
      EXPECT_EQ(Seen(), seen + 2) << c.why;
    }
  }
}

TEST_F(DeclareCommand, SigningKeyMustBeTheRegisteredOne) {
  const std::string mismatch =
      "network command refused: local signing key does not match the party's registered signing key; use the "
      "registered keys\n";
  // The table is built before the loop changes any registration, so both KeysOf calls read the
  // keys as the fixture set them up.
  const struct {
    const char* why;
    standin::Registered keys;
  } cases[] = {
      {"no registered signing key", {"", standin::KeysOf(market_, buyer_.id).wrap}},
      {"another party's key", standin::KeysOf(market_, seller_.id)},
  };
  for (const auto& c : cases) {
    // Changes the marketplace's side only; the buyer's local key stays as it was, which creates
    // the mismatch.
    ASSERT_TRUE(standin::SetKeys(market_, buyer_.id, c.keys).has_value());
    auto ran = Declare({"--yes-i-declare"});
    EXPECT_EQ(ran.code, 1) << c.why;
    EXPECT_EQ(ran.err, kShown + mismatch) << c.why;
    EXPECT_EQ(Last().target, "/qx/v1/me") << c.why << ": nothing signed or posted";
    // Asks the marketplace's own store as well, so the proof that nothing arrived doesn't rest on
    // the last request alone.
    EXPECT_EQ(standin::DeclarationOf(market_, buyer_.id), "") << c.why;
  }
}

}  // namespace
}  // namespace vemra::cli
