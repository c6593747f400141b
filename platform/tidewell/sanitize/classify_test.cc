/*
 * Checks how a column name becomes an action: kept, pseudonymized, redacted or dropped. The two
 * large tables go through Classify, where an expected "" means that no rule matched; the later
 * tests cover Normalize, the default rules, the ranking of actions and the header word sets. Many
 * rows depend on the order of the rules in classifyWords, which returns at the first match, so
 * moving a rule can change the result of a name that fits two of them.
 */
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/sanitize/internal.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sanitize {
namespace {

// A name has two expected actions because health counts in two places. Health words beside the
// word "date" redact in either mode, while health words alone redact only when withHealth is true:
// "diagnosis_date" gives kRedacted twice, "diagnosis" gives kRedacted and then "".
struct ClassifyCase {
  const char* name;
  std::string_view withHealth;     // Classify
  std::string_view withoutHealth;  // health rule left out
  const char* why;
};

// Rows come in pairs of a match and a near miss, since most word sets compare whole tokens: "cvv"
// is dropped, but "company" only contains "pan" and stays. "card_last4" is dropped because "last"
// and "4" together count as a numbering, which the account word "card" needs when it is not the
// last token. "patient_diagnosis_id" is pseudonymized, not redacted, because the person rule
// returns before the health rule is reached.
TEST(Classify, Table) {
  const ClassifyCase cases[] = {
      // Secrets and keys.
      {"password", kDropped, kDropped, "secret word"},
      {"user_pwd", kDropped, kDropped, "pwd expands to password"},
      {"Token", kDropped, kDropped, "secret word in another case"},
      {"apiKey", kDropped, kDropped, "key phrase api_key from camel case"},
      {"tokens", "", "", "plural is another word, not a substring match"},
      {"client_secret", kDropped, kDropped, "secret word"},
      {"signingKey", kDropped, kDropped, "key phrase"},
      {"keychain", "", "", "key inside another word"},
      {"pinned", "", "", "pin inside another word"},
      {"userpassword", kDropped, kDropped, "credential key run together with other letters"},
      {"prior_authorization", kDropped, kDropped, "credential key at the end"},
      {"clientsecret", kDropped, kDropped, "credential key run together"},
      {"headers.Authorization", kDropped, kDropped, "credential key as the last member"},
      {"authorization_code", kDropped, kDropped, "a word that is a credential key word"},
      // Payment and bank.
      {"card_last4", kDropped, kDropped, "account word card with last and 4"},
      {"account_number", kDropped, kDropped, "account word, numbered"},
      {"acct_no", kDropped, kDropped, "abbreviations give account number"},
      {"account_id", "", "", "account word without a number"},
      {"routing", kDropped, kDropped, "routing alone"},
      {"gift_card", kDropped, kDropped, "last token card"},
      {"card_type", "", "", "card not last and not numbered"},
      {"bank_account", kDropped, kDropped, "bank together with account"},
      {"CreditCard", kDropped, kDropped, "payment phrase from camel case"},
      {"cardNumber", kDropped, kDropped, "card with a numbering word"},
      {"cvv", kDropped, kDropped, "payment word"},
      {"company", "", "", "pan inside another word"},
      // National identifiers.
      {"dl_number", kDropped, kDropped, "dl with a numbering word"},
      {"dl", "", "", "dl alone"},
      {"SSN", kDropped, kDropped, "national word"},
      {"tax_id", kDropped, kDropped, "national phrase"},
      {"drivers_licence", kDropped, kDropped, "national phrase, British spelling"},
      {"destination", "", "", "tin inside another word"},
      // Birth, age, postal.
      {"age", kRedacted, kRedacted, "age"},
      {"age_group", kRedacted, kRedacted, "age with another word"},
      {"page", "", "", "age inside another word"},
      {"dob", kRedacted, kRedacted, "birth word"},
      {"date_of_birth", kRedacted, kRedacted, "birth phrase"},
      {"zip_code", kRedacted, kRedacted, "postal word"},
      {"PostalCode", kRedacted, kRedacted, "postal phrase from camel case"},
      {"zipper", "", "", "zip inside another word"},
      // Contact and person identifiers.
      {"email", kPseudonymized, kPseudonymized, "contact word"},
      {"ip", kPseudonymized, kPseudonymized, "contact word"},
      {"home_address", kPseudonymized, kPseudonymized, "contact word with another"},
      {"patient_id", kPseudonymized, kPseudonymized, "person word with id"},
      {"patientID", kPseudonymized, kPseudonymized, "camel case acronym"},
      {"id", "", "", "id alone names no person"},
      {"order_id", "", "", "id of a thing"},
      {"First Name", kPseudonymized, kPseudonymized, "tokens first and name"},
      {"medical_record_number", kPseudonymized, kPseudonymized, "contact phrase medical_record"},
      {"skip", "", "", "ip inside another word"},
      // Health.
      {"diagnosis", kRedacted, "", "health word"},
      {"dx", kRedacted, "", "dx expands to diagnosis"},
      {"HbA1c", kRedacted, "", "tokens hb a 1 c hold the run a1c"},
      {"glucose", kRedacted, "", "band key"},
      {"lab_results", kRedacted, "", "health phrase"},
      {"diagnosis_date", kRedacted, kRedacted, "a dated health column says more than health"},
      {"diagnostic_code", "", "", "a health stem but no health word"},
      {"patient_diagnosis_id", kPseudonymized, kPseudonymized, "person identifier wins over health"},
      // Nothing.
      {"", "", "", "empty name"},
      {"total_amount", "", "", "plain header"},
      {"notes", "", "", "plain header"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists every row that a rule change has
  // moved.
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.name), c.withHealth) << c.name << ": " << c.why;
    // Calls ClassifyName directly, as Classify always passes true for withHealth.
    EXPECT_EQ(detail::ClassifyName(c.name, false), c.withoutHealth) << c.name << " without health: " << c.why;
  }
}

// A credential key word in any word of the name, however the name is
// spaced, suffixed or run together, drops the column; ordinary words and
// words that only look alike stay.
TEST(Classify, CredentialKeyWordInAnyWord) {
  // Most rows test holdsKeyWord, which joins consecutive words from each starting word until the
  // run is as long as the key word. "p_wd" gives "p", then "pwd", a match. "temp_wd" starts with
  // "temp", already longer than "pwd", so nothing is joined and the name stays. "to_ken" joins to
  // "token" and is dropped, while "to_kens" joins to "tokens", which is not equal.
  struct Case {
    // A literal is broken after a hex escape when the next letter is a hex digit: without the
    // break in "\x9f" "e", the escape would take the "e" as well.
    const char* name;
    // The action with the health rule on. An ordinary word only stops the match inside that word,
    // and the later rules still run: "secretary_name" passes the key words and is then
    // pseudonymized for "name". For "ssh_private_keys" the parts decide: "private" ends its word
    // and "keys" begins with "key".
    std::string_view action;
    const char* why;
  };
  const Case cases[] = {
      {"userpassword ", kDropped, "trailing space"},
      {"  userpassword", kDropped, "leading spaces"},
      {"\tclientsecret\r", kDropped, "tab and carriage return around"},
      {"prior_authorization ", kDropped, "key word last, then a space"},
      {"accesstoken ", kDropped, "run together, then a space"},
      {"userpassword2", kDropped, "digits after"},
      {"mypassword123", kDropped, "run together, digits after"},
      {"dbpassword_old", kDropped, "a word after"},
      {"clientsecret_v2", kDropped, "a version after"},
      {"authorization_header", kDropped, "key word first"},
      {"Authorization-Header", kDropped, "key word first, other case"},
      {"appsecret1", kDropped, "run together, digit after"},
      {"accesstoken_value", kDropped, "run together, a word after"},
      {"passwordhash", kDropped, "a word that begins with a key word"},
      {"userpasswordhash", kDropped, "a key word inside a word"},
      {"user passphrase", kDropped, "passphrase"},
      {"usercredentials", kDropped, "credential inside a word"},
      {"dbpwd", kDropped, "pwd at the end of a word"},
      {"authtoken", kDropped, "token at the end of a word"},
      {"refreshToken ", kDropped, "token as a word"},
      {"myapi_keys", kDropped, "a two-part key word across words"},
      {"sshprivatekey", kDropped, "private key run together"},
      {"ssh_private_keys", kDropped, "private key as words"},
      {"x_access_tokens", kDropped, "its last part begins a word"},
      {"UserPassWord ", kDropped, "camel case, then a space: the key word runs across words"},
      {"PassWord\t", kDropped, "camel case, then a tab"},
      {"pass word", kDropped, "a space inside the key word"},
      {"user_pass-word.v2", kDropped, "separators inside the key word, words around it"},
      {"API Keys", kDropped, "a two-part key word, spaced, its last word longer"},
      {"to_ken", kDropped, "token split, ending the name"},
      {"to_kens", "", "token split, then more letters: a count"},
      {"secretary_name", kPseudonymized, "a key word inside an ordinary word does not run on"},
      {"secretkey", kDropped, "secret at the start of a word"},
      {"topsecret", kDropped, "secret at the end of a word"},
      {"\xef\xbd\x95\xef\xbd\x93\xef\xbd\x85\xef\xbd\x92" "password ", kDropped, "full-width letters, as a scan folds them"},
      {"\xef\xbd\x83\xef\xbd\x96\xef\xbd\x96", kDropped, "full-width cvv: every rule reads the folded name"},
      {"Stra\xc3\x9f" "e", "", "a name that does not fold is judged as written"},
      {"secretary", "", "an ordinary word that holds secret"},
      {"Secretary Name", kPseudonymized, "an ordinary word beside a contact word"},
      {"secretion_rate", "", "an ordinary word"},
      {"credentialing_status", "", "an ordinary word"},
      {"tokens", "", "token only at the end of a word"},
      {"prompt_tokens", "", "a count of words"},
      {"tokenizer", "", "token only at the end of a word"},
      {"passenger", "", "no key word"},
      {"author", "", "no key word"},
      // A key word across words begins where a word begins and ends where
      // one ends: a word's tail joined to the next word's head is none.
      {"msec_retry", "", "secret from a word's tail into the next word's head"},
      {"temp_wd", "", "pwd from a word's tail"},
      {"gdp_wd", "", "pwd from a word's tail"},
      {"step_wdth", "", "pwd from a word's tail into a word's head"},
      {"usec_return_time", "", "secret from a word's tail"},
      {"sec_retention", "", "secret into a word's head"},
      {"bypass_word_filter", "", "password from a word's tail"},
      {"trespass_words", "", "password from a word's tail"},
      {"compass_wording", "", "password from a word's tail into a word's head"},
      {"surpass_word_count", "", "password from a word's tail"},
      {"pass_wordle_score", "", "password into a word's head"},
      {"ByPassWord", kDropped, "a camel-case word boundary before pass"},
      {"bypassword", kDropped, "the key word inside one word"},
      {"p_wd", kDropped, "pwd across words, from a word's start to a word's end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.name), c.action) << c.name << ": " << c.why;
  }
}

// The name is folded first, then loses "_", "-", "." and white space, and is put in lower case
// last. Word boundaries are gone afterwards, so the result suits comparing whole names, not
// looking for words.
TEST(Normalize, RemovesSeparatorsAndLowerCases) {
  EXPECT_EQ(detail::Normalize("First-Name.Alt"), "firstnamealt");
  EXPECT_EQ(detail::Normalize("First Name"), "firstname");
  // The no-break space is two bytes in UTF-8 but is decoded and removed as one character; dropping
  // single bytes would leave a broken sequence.
  EXPECT_EQ(detail::Normalize(" \tPass Word\xc2\xa0"), "password");  // white space, a no-break space too
  // The result stays "pwd": Normalize expands no abbreviations, unlike the tokens behind Classify,
  // where "user_pwd" counts as a password.
  EXPECT_EQ(detail::Normalize("\xef\xbd\x90\xef\xbd\x97\xef\xbd\x84"), "pwd");   // full-width letters fold
  // A name made of separators alone comes out empty, so different names can share one normalized
  // form.
  EXPECT_EQ(detail::Normalize("__"), "");
  // This name does not fold, so it is used as written; the separator still goes and the capitals
  // are still lowered, while "ß" remains.
  EXPECT_EQ(detail::Normalize("Straße_NR"), "straßenr");
}

TEST(DefaultColumnRules, TwentySixRows) {
  ColumnRules rules = DefaultColumnRules();
  // The rules are emplaced by name into a map, so a name listed twice in the table would leave
  // fewer than 26 entries.
  EXPECT_EQ(rules.size(), 26u);
  EXPECT_EQ(rules.at("api_key"), kDropped);
  EXPECT_EQ(rules.at("customer_id"), kPseudonymized);
  EXPECT_EQ(rules.at("postal_code"), kRedacted);
  size_t dropped = 0, pseudonymized = 0, redacted = 0;
  for (const auto& [name, action] : rules) {
    dropped += action == kDropped;
    pseudonymized += action == kPseudonymized;
    redacted += action == kRedacted;
  }
  // 14, 8 and 4 add up to 26, so no default rule carries kKept or an unknown action.
  EXPECT_EQ(dropped, 14u);
  EXPECT_EQ(pseudonymized, 8u);
  EXPECT_EQ(redacted, 4u);
  // A fresh copy each time: the caller's change does not stick.
  rules["email"] = "kept";
  EXPECT_EQ(DefaultColumnRules().at("email"), kPseudonymized);
}

// Stronger compares nothing but ranks, and ClassifyName uses it to choose between the name as
// written and the name as folded. A new action therefore needs a rank of its own before it can win
// there.
TEST(Actions, RanksAndStronger) {
  EXPECT_EQ(ActionRank(""), 0);
  EXPECT_EQ(ActionRank(kKept), 0);
  EXPECT_EQ(ActionRank(kPseudonymized), 1);
  EXPECT_EQ(ActionRank(kRedacted), 2);
  EXPECT_EQ(ActionRank(kDropped), 3);
  // An unknown action ranks below even the empty one, so Stronger("drop", "") would return "" and
  // a misspelled action loses to every known one.
  EXPECT_EQ(ActionRank("drop"), -1);
  EXPECT_EQ(Stronger(kKept, kRedacted), kRedacted);
  EXPECT_EQ(Stronger(kDropped, kPseudonymized), kDropped);
  EXPECT_EQ(Stronger("", kKept), "");  // equal rank: the first stays
  EXPECT_EQ(Stronger(kKept, ""), kKept);
}

TEST(HeaderWords, SetsAtStart) {
  const auto& w = detail::HeaderWordSets();
  // ASSERT, not EXPECT: front() and back() on an empty list are undefined, so the test must stop
  // if the size is wrong. The size with the first and last entry also notices a list that was cut
  // short or extended at either end.
  ASSERT_EQ(w.sensitive.size(), 36u);
  EXPECT_EQ(w.sensitive.front(), "ssn");
  EXPECT_EQ(w.sensitive.back(), "gps");
  ASSERT_EQ(w.namespaces.size(), 9u);
  EXPECT_EQ(w.namespaces.front(), "child");
  EXPECT_EQ(w.namespaces.back(), "coppa");
  // Vocabulary, tokens of default rule names, sensitive words, namespaces.
  for (const char* word : {"id", "medical", "access", "postal", "socialsecurity", "coppa", "kid"}) {
    EXPECT_TRUE(w.known.contains(word)) << word;
  }
  // Known words match whole: "kid" is in the set above, "kidney" is not. The empty string must be
  // absent too, or an empty token would count as known.
  for (const char* word : {"xylophone", "pwd", "kidney", ""}) {
    EXPECT_FALSE(w.known.contains(word)) << word;
  }
  // Every token of every default rule name is known.
  for (const auto& rule : detail::DefaultRules()) {
    // Rule names are split into tokens first, so "api_key" asks for "api" and "key" separately. A
    // default rule added with a word that the known set lacks fails here.
    for (const auto& t : deid::NameTokens(rule.name)) EXPECT_TRUE(w.known.contains(t)) << t;
  }
}

}  // namespace
}  // namespace vemra::sanitize
