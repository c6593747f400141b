/*
 * Pins the helpers to exact results, so that a changed format, order or limit shows up as a
 * failure. Most tests walk a table whose rows hold an input, the expected result and a reason that
 * is printed when the row fails. The hash tests compare with fixed digests, because a digest
 * computed by the same code would change along with it. No test keeps state for another, so they
 * can run in any order.
 */
#include <errno.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

// Shows that a code follows the identity of the error value and survives added detail and
// wrapping, while an equal text alone gives 0. A failure in the order means the worker and its
// parent would disagree about what a code stands for.
TEST(ErrorList, ReplyCodesInOrder) {
  struct Case {
    // Bare error codes convert to Error here, so one table can mix bare, detailed and wrapped
    // forms.
    Error err;
    int code;
    const char* why;
  } cases[] = {
      {kErrRealDataSwitch, 1, "first entry"},
      {kErrConsent, 2, ""},
      {kErrScannerAdmission, 3, ""},
      {kErrNetworkBuild, 4, "the worker's refusal in this tool"},
      {kErrRealSellerData, 5, ""},
      {kErrInvalidOptions, 6, "bare"},
      {Error(kErrInvalidOptions, "sampletest: invalid options: secret must be at least 32 bytes and not all zero"), 6,
       "with a detail"},
      {deid::kErrDisclosureRefused, 7, "deid's own value, by identity"},
      {Error(deid::kErrDisclosureRefused).Wrap("risk gate"), 7, "wrapped by the risk gate"},
      {Error(kErrLeakCheck).Wrap("read-back mismatch"), 8, "a wrapped leak check"},
      {kErrResidualFindings, 9, ""},
      {kErrCanceled, 10, "context canceled"},
      {Error(kErrDeadline).Wrap("scan"), 11, "context deadline exceeded, wrapped"},
      {SysError("open", ENOENT), 0, "a file-system error wraps none"},
      {Error::Text("sampletest: leak check failed"), 0, "the same text is not the same value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localErrorCode(c.err), c.code) << c.why << ": " << c.err.text();
  }
  // A default Status is a success, which has no list entry and so gives 0.
  EXPECT_EQ(localErrorCode(Status()), 0);
  // The size is asserted first because the lines below index up to 10. Index 9 belongs to code 10,
  // and so on.
  ASSERT_EQ(localErrors().size(), 11u);
  EXPECT_STREQ(localErrors()[9]->text, "context canceled");
  EXPECT_STREQ(localErrors()[10]->text, "context deadline exceeded");
  EXPECT_STREQ(localErrors()[6]->text, "deid: released-view disclosure risk refused");
}

// The anchors fix the hashed text down to its separators and decimal form. Any change there would
// alter every rank, and with it which records a given seed selects.
TEST(Rank, Anchors) {
  // SHA-256 of "1|crm/contacts_2024.csv|0" and friends, first 8 bytes.
  EXPECT_EQ(rank(1, "crm/contacts_2024.csv", 0), "f6ecd4300a7090bb");
  // Only the index differs from the line above, yet the digest shares nothing visible with it, so
  // neighbouring rows get unrelated ranks.
  EXPECT_EQ(rank(1, "crm/contacts_2024.csv", 1), "0d212bcd9d40551a");
  EXPECT_EQ(rank(-5, "task", 3), "81694bc962501e00");  // the minus sign is part of the text
  // The seed has to enter the hash, or every seed would give the same order.
  EXPECT_NE(rank(2, "crm/contacts_2024.csv", 0), rank(1, "crm/contacts_2024.csv", 0));
}

// The first half fixes both derived keys for one known secret; the second half tries secrets on
// either side of each limit in checkSecret.
TEST(Keys, DeriveAnchorsAndSecretRule) {
  std::string secret;
  // Bytes 1 to 32 are all different and non-zero, so a key that was cut short or reordered would
  // give another digest.
  for (int i = 1; i <= 32; ++i) secret.push_back(static_cast<char>(i));
  // HMAC-SHA256(secret, "vemra-sample-test/v1|" + label).
  EXPECT_EQ(HexEncode(derive(secret, kPseudonymLabel).span()),
            "4d20c0eedfd0078110e45d1a455639541dfffaa94b7c7cb6d8c759c842bea336");
  // The secret is the same as above and only the label changes, which must give an unrelated key.
  EXPECT_EQ(HexEncode(derive(secret, kScannerSessionLabel).span()),
            "ef5bfefc33d06bdb319c88f9513b502131d06284e088a6c97b48dc068d0b2733");

  struct Case {
    // A std::string with an explicit count can hold zero bytes, which a plain literal would end
    // at.
    std::string secret;
    bool ok;
    const char* why;
  } cases[] = {
      {std::string(31, 'k'), false, "31 bytes: too short"},
      {std::string(32, '\0'), false, "32 zero bytes"},
      {std::string(31, '\0') + "\x01", true, "32 bytes with one non-zero byte"},
      {"", false, "empty"},
      {std::string(64, 'k'), true, "longer is fine"},
  };
  for (const Case& c : cases) {
    // The 32-byte rows separate the two conditions: all zeros fail, and a single non-zero byte at
    // the end is enough to pass.
    Status s = checkSecret(c.secret);
    EXPECT_EQ(s.has_value(), c.ok) << c.why;
    if (!s) {
      // The kind and the text are checked apart, since added detail must not hide which listed
      // error it is.
      EXPECT_TRUE(s.error().Is(kErrInvalidOptions));
      EXPECT_EQ(s.error().text(), "sampletest: invalid options: secret must be at least 32 bytes and not all zero");
    }
  }
}

TEST(Aliases, PathOrderAndWidth) {
  std::vector<std::string> paths;
  // Zero-padded names make byte order agree with number order; unpadded, f10 would sort before f2.
  for (int i = 1; i <= 101; ++i) paths.push_back(Format("f%03d.csv", i));
  // Reversed input proves that the numbering comes from the sort inside sourceAliases and not from
  // the order of the caller.
  std::reverse(paths.begin(), paths.end());  // given in any order
  auto aliases = sourceAliases(paths);
  EXPECT_EQ(aliases.at("f001.csv"), "source_01");
  EXPECT_EQ(aliases.at("f099.csv"), "source_99");
  // The hundredth path widens the alias to three digits and is not cut or wrapped.
  EXPECT_EQ(aliases.at("f100.csv"), "source_100");
  EXPECT_EQ(aliases.at("f101.csv"), "source_101");
  // Repeats count once; order is the byte order of the paths.
  auto two = sourceAliases({"b.csv", "a/x.csv", "b.csv"});
  // The repeated b.csv takes no number of its own, so it stays at 02 and leaves no gap.
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(two.at("a/x.csv"), "source_01");
  EXPECT_EQ(two.at("b.csv"), "source_02");
}

// Each row sits near a border between two types, so the table also guards the order of the tests
// in fieldType: empty, integer, number, date, string.
TEST(FieldType, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V values;
    // One value can decide the type for the whole list: 2.5 turns integers into numbers, and one
    // impossible date turns dates into strings.
    const char* type;
    const char* why;
  } cases[] = {
      {{"1", "-2", "+3"}, "integer", "optional sign"},
      {{"1", "2.5"}, "number", "one fraction makes them numbers"},
      {{"2024-02-29", "2024-03-01T10:00:00Z"}, "date", "leap day and RFC 3339"},
      {{"2024-02-29", "2023-02-29"}, "string", "2023 has no Feb 29"},
      {{"", ""}, "empty", "only empty values"},
      {{}, "empty", "no values"},
      {{"2024"}, "integer", "a bare year is an integer"},
      {{"1", "", "7"}, "integer", "empty values are ignored"},
      {{"9223372036854775808"}, "number", "beyond 64-bit integers but a float"},
      {{"0x1F"}, "string", "no hex integers, and Go's float syntax wants a p exponent"},
      {{"1e3"}, "number", "exponent form"},
      {{"2024-03-01T10:00:00.123+05:30"}, "date", "fraction and offset"},
      {{"2024-03-01 10:00:00"}, "string", "a blank for the T"},
      {{"2024-13-01"}, "string", "month 13"},
      {{"abc", "1"}, "string", "mixed"},
  };
  for (const Case& c : cases) {
    // The large row is 2^63, one more than a signed 64-bit integer can hold, so it must fall
    // through to "number" and not fail altogether.
    EXPECT_EQ(fieldType(c.values), c.type) << c.why;
  }
}

// Checks the two halves of the contract rules apart: first which columns have a contract, then
// what each contract makes of a value.
TEST(Contracts, TableAndValues) {
  EXPECT_EQ(contractOf("seat_band"), "category");
  EXPECT_EQ(contractOf("source"), "category");
  EXPECT_EQ(contractOf("amount_cents"), "integer");
  EXPECT_EQ(contractOf("signup_date"), "year");
  EXPECT_EQ(contractOf("date"), "year");
  EXPECT_EQ(contractOf("id"), "record_id");
  // A column outside the table gives nullopt, which differs from a contract that refuses a value.
  EXPECT_EQ(contractOf("email"), std::nullopt);
  EXPECT_EQ(contractOf("Plan"), std::nullopt) << "names match exactly";

  struct Case {
    const char* contract;
    std::string value;
    // nullopt means the contract refuses the value; otherwise this is the exact normal form, so a
    // trimmed or shortened result is visible.
    std::optional<std::string> want;
    const char* why;
  } cases[] = {
      {"year", " 2021-03-04 ", "2021", "a date with blanks around it"},
      {"year", "2021", "2021", "a bare year"},
      {"year", "2021-02-30", std::nullopt, "impossible date"},
      {"year", "March 2021", std::nullopt, "words"},
      {"year", "2019-06-15T08:30:00.5Z", "2019", "RFC 3339 with a fraction"},
      {"year", "2019-06-15T08:30:00", std::nullopt, "a date-time needs its zone"},
      {"year", "21", std::nullopt, "two digits are no year"},
      {"integer", "-000123", "-000123", "kept unchanged"},
      {"integer", "1234567890123", std::nullopt, "13 digits"},
      {"integer", "123456789012", "123456789012", "12 digits"},
      {"integer", "+5", std::nullopt, "no plus sign"},
      {"category", "pro", "pro", ""},
      {"category", "band 3", std::nullopt, "a blank inside"},
      {"category", std::string(33, 'a'), std::nullopt, "33 characters"},
      {"category", std::string(32, 'a'), std::string(32, 'a'), "32 characters"},
      {"category", " sector.7-x_y ", "sector.7-x_y", "trimmed first"},
      {"record_id", "   ", std::nullopt, "blanks only"},
      {"record_id", " r 1 ", "r 1", "trimmed, anything else goes"},
      {"ssn", "1", std::nullopt, "an unknown contract"},
  };
  for (const Case& c : cases) {
    // Rows come in pairs around a limit where there is one: 12 digits pass and 13 fail, 32
    // characters pass and 33 fail.
    EXPECT_EQ(contractValue(c.contract, c.value), c.want) << c.contract << " " << c.why;
  }
}

// Reads one plan with all its keys, then a list of texts that must each be refused with the same
// error, whatever part of the reading they fail in.
TEST(RiskPlanFile, ReadStrictly) {
  // The blanks and the line break around and inside the object are deliberate input: white space
  // is allowed there, a second value is not.
  auto plan = ReadRiskPlan(R"( {"SubjectKeys":{"crm/a.csv":"id"},"QI":["city"],"PHI":[],"Public":["plan"],
      "Drop":["notes"],"Cohorts":[["crm/a.csv","crm/b.csv"]],"OmitExamples":true} )");
  // The plan is dereferenced below, so a failed read has to end the test here.
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->SubjectKeys.at("crm/a.csv"), "id");
  EXPECT_TRUE(plan->OmitExamples);
  // Two sources in one inner list make one cohort, so the size counts cohorts and not files.
  EXPECT_EQ(plan->Cohorts.size(), 1u);

  struct Case {
    std::string text;
    const char* why;
  } refused[] = {
      {R"({"SubjectKeys":{"a":"id"},"Extra":1})", "an unknown key"},
      {R"({"SubjectKeys":{"a":"id"}} {"SubjectKeys":{"a":"id"}})", "two JSON values in a row"},
      {R"({"SubjectKeys":{}})", "an empty SubjectKeys"},
      {R"({"QI":["a"]})", "no SubjectKeys at all"},
      {"null", "the literal null"},
      {"[]", "not an object"},
      {R"({"SubjectKeys":{"a":1}})", "a subject column that is no text"},
      {R"({"SubjectKeys":{"a":"id"},"Cohorts":["a"]})", "a cohort that is no list"},
      {"", "empty file"},
      {R"({"SubjectKeys":{"a":"id"})", "truncated"},
  };
  for (const Case& c : refused) {
    auto r = ReadRiskPlan(c.text);
    ASSERT_FALSE(r.has_value()) << c.why;
    // Syntax errors, wrong types and missing subject keys all give this one kind, so a caller has
    // a single error to test for.
    EXPECT_TRUE(r.error().Is(kErrRiskPlan)) << c.why;
  }
  // Keys match without regard to case, as every JSON input of the system.
  EXPECT_TRUE(ReadRiskPlan(R"({"subjectkeys":{"a":"id"}})").has_value());
}

TEST(RecordDigest, LineageOrValues) {
  // The columns are given as b, a, but the map stores them by key, which is the order the digest
  // sees. The file name and the row index do not enter it.
  record csv{"a.csv", 0, {{"b", "x"}, {"a", "1"}}, "", ""};
  // SHA-256 of {"a":"1","b":"x"}: keys sorted whatever the column order.
  EXPECT_EQ(recordDigest(csv), "6d2349f371a5eb9cf30f59249da29fca7a1a5c25c4b43442dd95be13cd927b87");
  // Only the lineage differs from the first record, so a different digest shows that it takes the
  // place of the values and is returned as it is, not hashed again.
  record jsonl = csv;
  jsonl.lineage = std::string(64, 'a');
  EXPECT_EQ(recordDigest(jsonl), std::string(64, 'a'));
}

// Checks which members the written form leaves out: the last two are absent while empty and
// appear, in this order, once they are set.
TEST(Provenance, JsonForm) {
  Provenance p{"vemra-qx-synth", "small", 1, true, {{"a.csv", "00"}}, {}, ""};
  EXPECT_EQ(json::Write(p),
            R"({"generator":"vemra-qx-synth","scale":"small","seed":1,"verified":true,"files_sha256":{"a.csv":"00"}})");
  p.source_files_sha256 = {{"a.csv", "11"}};
  p.truth_sha256 = "22";
  // Only the end is compared, because the members before it are the ones already checked in full
  // above.
  EXPECT_THAT(json::Write(p), ::testing::EndsWith(R"("source_files_sha256":{"a.csv":"11"},"truth_sha256":"22"})"));
}

}  // namespace
}  // namespace vemra::sampletest::detail
