/*
 * Checks how column names are kept, hashed or replaced, first through the name functions alone and
 * then through whole records. The early tests call SanitizeName and the detail helpers on tables
 * of names. The ReleasedHeaders tests build a sanitiser from the shared engine and a seeded key,
 * pass records through Record, and read the released names from the keys of its reports. Since the
 * keys are fixed, expected hashes can be recomputed in the test instead of being stored.
 */
#include <array>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/sanitize/internal.h"
#include "platform/tidewell/sanitize/sanitize.h"
#include "scanning/scanning.h"

namespace vemra::sanitize {
namespace {

using ::testing::MatchesRegex;

// Made once for the whole run, so the address handed to New stays valid for every sanitiser built
// in these tests.
const scanning::Engine& engine() {
  static const scanning::Engine kEngine = *scanning::New(scanning::DefaultPolicy());
  return kEngine;
}

// Distinct, repeatable keys: seed 1 gives bytes 7 to 38, seed 2 gives 14 to 45. The cast wraps
// larger sums modulo 256.
std::array<uint8_t, 32> keyOf(uint8_t seed) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 7 + i);
  return k;
}

// The expected name is computed without the scan, so a test can tell which hash was used as well
// as that one was.
std::string hashNameOfSha256(std::string_view name) { return detail::HashName(Sha256(name)); }

// The rows cover both ways to lose a name: a finding in it, and text that the scan cannot accept,
// such as invalid UTF-8.
TEST(SanitizeName, Table) {
  const struct {
    const char* name;
    bool kept;
    const char* why;
  } cases[] = {
      {"customer_id", true, "plain header"},
      {"Order Date", true, "plain header with a space"},
      {"total_amount", true, "plain header"},
      {"contact bob@example.com", false, "holds an e-mail address"},
      {"call 555-1234", false, "holds a local number"},
      {"\uff21\uff22", false, "a character the engine refuses"},
      {"bad\xff", false, "invalid UTF-8"},
      {"", true, "empty name"},
  };
  for (const auto& c : cases) {
    std::string out = SanitizeName(c.name);
    if (c.kept) {
      EXPECT_EQ(out, c.name) << c.why;
    } else {
      // MatchesRegex must match the whole string, so nothing of the input may remain around the
      // hash name.
      EXPECT_THAT(out, MatchesRegex("attr_[0-9]{1,10}")) << c.why;
      EXPECT_EQ(out, hashNameOfSha256(c.name)) << c.why;
      EXPECT_EQ(SanitizeName(c.name), out) << c.why << ": stable";
    }
  }
}

TEST(HashName, BigEndianDecimal) {
  Digest d{};
  EXPECT_EQ(detail::HashName(d), "attr_0");
  // The fifth byte is set to show that it has no effect: the result is the largest 32-bit number,
  // from the first four bytes alone.
  d[0] = 0xff, d[1] = 0xff, d[2] = 0xff, d[3] = 0xff, d[4] = 0x12;
  EXPECT_EQ(detail::HashName(d), "attr_4294967295");
  // 1 * 256 + 2 = 258. Read in little-endian order, the same bytes would give a different number.
  d[0] = 0, d[1] = 0, d[2] = 1, d[3] = 2;
  EXPECT_EQ(detail::HashName(d), "attr_258");
}

// The limits are tried on both sides: four and five digits, six and seven tokens, 48 and 49 bytes.
// The failing row of each pair goes over by one, so a limit moved by one breaks a row.
TEST(ReleasedShape, Table) {
  const struct {
    const char* name;
    bool shape;
    const char* why;
  } cases[] = {
      {"order_date", true, "known words"},
      {"ItemQty2", true, "known words and a short number"},
      {"attr_12345", true, "hash name"},
      {"student_attr_7", true, "namespaced hash name"},
      {"attr_12345678901", false, "hash name of eleven digits is no hash name and has a long number"},
      {"SSN", true, "known word"},
      {"S.S.N.", false, "three loose letters"},
      {"Child Email 2", true, "namespace, known word and a short number"},
      {"Child Xylophone", false, "unknown word"},
      {"x", true, "one loose letter"},
      {"a_b_total", false, "two loose letters"},
      {"total_12345", false, "five digits"},
      {"total_1234", true, "four digits"},
      {"1234", false, "only a number: nothing known, no letter"},
      {"a_b_c_d_e_f", false, "six loose letters"},
      {"id_id_id_id_id_id", true, "six tokens"},
      {"id_id_id_id_id_id_id", false, "seven tokens"},
      {"transactions_subscription_subcategory_attributes", true, "48 bytes"},
      {"transactions_subscription_subcategory_attributes.", false, "49 bytes"},
      {"ssn!", false, "a character outside the plain set"},
      {"", false, "empty"},
      {"__", false, "no tokens"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ReleasedShape(c.name), c.shape) << c.name << ": " << c.why;
}

TEST(ReviewNormal, LettersAndDigitsLowerCased) {
  EXPECT_EQ(detail::ReviewNormal("Parent-Email"), "parentemail");
  EXPECT_EQ(detail::ReviewNormal("S.S.N."), "ssn");
  // The non-ASCII letter is kept and lower-cased, while the space and the "!" go, so neither step
  // may be limited to ASCII.
  EXPECT_EQ(detail::ReviewNormal("Ärzt 1!"), "ärzt1");
}

TEST(ReleasedHeaders, Names) {
  Sanitizer s = ReleasedHeaders(New(&engine(), {}, keyOf(1)));
  // Rebuilds the MAC input by hand with the tag written out, so a change of the tag or of the
  // layout in ReleasedName fails here. Such a change would give columns released earlier new
  // names.
  auto keyed = [&](std::string_view column) {
    std::string input = "lfrqd-cy-xwocomwf-mbezgv-q0";
    // Appended on its own, because a string made from a literal stops at its first zero byte.
    input += '\0';
    input += column;
    auto key = keyOf(1);
    return detail::HashName(HmacSha256(key, input));
  };
  const struct {
    const char* column;
    std::string released;
    const char* why;
  } cases[] = {
      {"order_date", "order_date", "plain header"},
      {"ItemQty2", "ItemQty2", "plain header"},
      {"attr_12345", "attr_12345", "hash name"},
      {"student_attr_7", "student_attr_7", "namespaced hash name"},
      {"SSN", "SSN", "known word"},
      {"S.S.N.", "ssn", "sensitive word by its review form"},
      {"Heart-Rate!", "heartrate", "sensitive word"},
      {"Child Email 2", "Child Email 2", "known words"},
      {"Child Xylophone", "child_" + keyed("Child Xylophone"), "namespace and keyed hash"},
      {"kidney_function", "kid_" + keyed("kidney_function"), "namespace found inside a word"},
      {"Xylophone Zither", keyed("Xylophone Zither"), "keyed hash alone"},
      {"mail bob@example.com", keyed("mail bob@example.com"), "a name the engine flags is hashed by key"},
  };
  for (const auto& c : cases) {
    // One column a record, so the single report's key is the name that column was released under.
    RecordResult r = Record(s, Context::Background(), Values{{c.column, "1"}});
    ASSERT_TRUE(r.status) << c.column;
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports.begin()->first, c.released) << c.column << ": " << c.why;
  }
}

// Released names depend on the key and the column, not on the sanitiser object: a second one made
// with the same key agrees, and one with another key does not.
TEST(ReleasedHeaders, KeyedAndShared) {
  Sanitizer base = New(&engine(), {}, keyOf(1));
  Sanitizer a = ReleasedHeaders(base);
  Sanitizer b = ReleasedHeaders(New(&engine(), {}, keyOf(2)));
  auto nameOf = [](const Sanitizer& s) {
    RecordResult r = Record(s, Context::Background(), Values{{"Xylophone Zither", "1"}});
    return r.reports.begin()->first;
  };
  EXPECT_EQ(nameOf(a), nameOf(ReleasedHeaders(New(&engine(), {}, keyOf(1)))));
  EXPECT_NE(nameOf(a), nameOf(b));
  // The sanitiser it was copied from keeps the input names.
  EXPECT_EQ(nameOf(base), "Xylophone Zither");
  // Turning on released names leaves the ruleset's digest as it was.
  EXPECT_EQ(RulesetSHA256(a), RulesetSHA256(base));
}

// Columns whose names differ only in spelling clash. All of them are dropped, not all but one,
// while the unrelated "id" shows that the rest of the record survives.
TEST(ReleasedHeaders, SpellingsOfOneNameAreDroppedAndTheRecordKept) {
  const Sanitizer plain = New(&engine(), {}, keyOf(1));
  const Sanitizer released = ReleasedHeaders(plain);
  const struct {
    Values values;
    std::vector<std::string> left;  // the released record's names
    const char* why;
  } cases[] = {
      {{{"ssn", "1"}, {"ssn!", "2"}, {"id", "7"}}, {"id"}, "a name and its spelling as the sensitive word"},
      {{{"pass_word", "hunter2"}, {"pass-word", "hunter3"}, {"id", "7"}}, {"id"}, "two spellings, neither the word"},
      {{{"pass.word", "a"}, {"pass word", "b"}, {"password", "c"}, {"id", "7"}}, {"id"}, "three spellings"},
      {{{"Heart-Rate!", "80"}, {"heart_rate!", "81"}, {"id", "7"}}, {"id"}, "a kept value's column too"},
  };
  for (const auto& c : cases) {
    // Both modes must drop the same columns, so the clash cannot depend on the released names
    // being equal. With input names, "pass_word" and "pass-word" stay distinct strings and are
    // still dropped.
    for (const Sanitizer* s : {&plain, &released}) {
      const char* mode = s == &plain ? " (input names)" : " (released names)";
      RecordResult r = Record(*s, Context::Background(), c.values);
      ASSERT_TRUE(r.status) << c.why << mode;
      EXPECT_FALSE(r.rejected) << c.why << mode;
      std::vector<std::string> left;
      for (const auto& [name, value] : *r.released) left.push_back(name);
      EXPECT_EQ(left, c.left) << c.why << mode;
      for (const auto& [name, value] : c.values) {
        if (name == "id") continue;
        // A dropped value must be gone from the canonical text too, not just from the released
        // map.
        EXPECT_THAT(r.canonical, ::testing::Not(::testing::HasSubstr(*value))) << c.why << mode;
      }
      // Report keys differ between the modes, so the loop checks whichever names are present and
      // skips "id", the one column that is kept.
      for (const auto& [name, report] : r.reports) {
        if (name == "id") continue;
        EXPECT_EQ(report.action, "dropped") << c.why << mode << ": " << name;
      }
    }
  }
}

// The action is chosen before the renaming. "S.S.N." is reported under "ssn" as dropped and is
// absent from the released values, while "Email-Address" keeps its spelling and has its value
// pseudonymized.
TEST(ReleasedHeaders, ActionsComeFromTheInputNames) {
  Sanitizer s = ReleasedHeaders(New(&engine(), {}, keyOf(1)));
  RecordResult r = Record(s, Context::Background(), Values{{"S.S.N.", "123-45-6789"}, {"Email-Address", "a@b.co"}});
  ASSERT_TRUE(r.status);
  // Looked up by released name: at() throws if the report were still filed under "S.S.N.", which
  // fails the test.
  EXPECT_EQ(r.reports.at("ssn").action, "dropped");
  EXPECT_FALSE(r.released->contains("ssn"));
  EXPECT_EQ(r.reports.at("Email-Address").action, "pseudonymized");
}

}  // namespace
}  // namespace vemra::sanitize
