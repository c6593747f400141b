/*
 * Checks NameTokens with a table of names and their expected tokens, and LowerCase with single
 * strings. The table covers separators, case changes, digit runs, abbreviations, letters beyond
 * ASCII and broken UTF-8.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/deid/deid.h"

namespace vemra::deid {
namespace {

using ::testing::ElementsAreArray;

// One row of the table; `why` is printed with the name on a mismatch, so a failing row explains
// itself.
struct TokenCase {
  const char* name;
  std::vector<std::string> tokens;
  const char* why;
};

// Tokens are compared in order and number, so a split too many fails as surely as a missing one.
// Rows that seem alike differ in one rule: notes stays whole although it begins with the
// abbreviation no, while acct_no has it as a token of its own.
TEST(NameTokens, Table) {
  const TokenCase cases[] = {
      {"patient_dob_2", {"patient", "dob", "2"}, "snake case"},
      {"patient-dob-2", {"patient", "dob", "2"}, "kebab case gives the same words"},
      {"patientDOB", {"patient", "dob"}, "camel case with an acronym at the end"},
      {"SSNNumber", {"ssn", "number"}, "acronym followed by a word"},
      {"userID2", {"user", "id", "2"}, "acronym then digits"},
      {"acct_no", {"account", "number"}, "two abbreviations"},
      {"NUM", {"number"}, "abbreviation after lower-casing"},
      {"Rx", {"prescription"}, "abbreviation with a capital"},
      {"dxCode", {"diagnosis", "code"}, "abbreviation in camel case"},
      {"notes", {"notes"}, "an abbreviation only replaces whole tokens"},
      {"abc123def", {"abc", "123", "def"}, "digit run splits on both sides"},
      {"AB1", {"ab", "1"}, "capitals followed by a digit"},
      {"loadID", {"load", "id"}, "capital run at the end"},
      {"HTTPServer", {"http", "server"}, "boundary before the last capital of a run"},
      {"HbA1c", {"hb", "a", "1", "c"}, "letter-digit changes inside a lab name"},
      {"First Name", {"first", "name"}, "space separates"},
      {"customer.email", {"customer", "email"}, "dot separates"},
      {"___", {}, "only separators"},
      {"", {}, "empty name"},
      {"Straße_Nr", {"straße", "nr"}, "non-ASCII lower-case letters"},
      {"ÄrztinName", {"ärztin", "name"}, "non-ASCII capital starts a token"},
      {"ΠόληΚωδ", {"πόλη", "κωδ"}, "Greek camel case, lower-cased per code point"},
      {"東京Id", {"東京id"}, "a caseless letter makes no boundary before a capital"},
      {"ǅemal", {"ǆemal"}, "title-case letter is a letter but no boundary"},
      {"x²y", {"x", "y"}, "superscript digit is a separator"},
      {"a١٢b", {"a", "١٢", "b"}, "Arabic-Indic digits are digits"},
      {"e\u0301clair", {"e", "clair"}, "combining mark separates"},
      {"a\xff" "b", {"a", "b"}, "invalid UTF-8 byte separates"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_THAT(NameTokens(c.name), ElementsAreArray(c.tokens)) << c.name << ": " << c.why;
  }
}

// Unlike NameTokens, LowerCase keeps separators and expands nothing: the hyphen and the dot stay
// where they were.
TEST(LowerCase, MapsEachCodePoint) {
  EXPECT_EQ(LowerCase("First-Name.ÄÖ"), "first-name.äö");
  EXPECT_EQ(LowerCase("İ"), "i");  // simple mapping: no combining dot is added
  EXPECT_EQ(LowerCase("ß"), "ß");
  // The invalid byte comes back as U+FFFD, three bytes in UTF-8, so the output can be longer than
  // the input. The literals are split because a hex escape would otherwise take the following B or
  // b as another digit.
  EXPECT_EQ(LowerCase("a\xff" "B"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(LowerCase(""), "");
}

}  // namespace
}  // namespace vemra::deid
