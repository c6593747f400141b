// Column classification: default rules, the words a name is judged by, and
// the rules that turn them into an action.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/sanitize/internal.h"
#include "scanning/scanning.h"

namespace vemra::sanitize {
namespace detail {
namespace {

constexpr std::array<DefaultRule, 26> kDefaultRules{{
    {"password", kDropped},
    {"passwd", kDropped},
    {"secret", kDropped},
    {"api_key", kDropped},
    {"apikey", kDropped},
    {"token", kDropped},
    {"access_token", kDropped},
    {"private_key", kDropped},
    {"ssn", kDropped},
    {"sin", kDropped},
    {"card", kDropped},
    {"card_number", kDropped},
    {"cvv", kDropped},
    {"iban", kDropped},
    {"email", kPseudonymized},
    {"phone", kPseudonymized},
    {"first_name", kPseudonymized},
    {"last_name", kPseudonymized},
    {"full_name", kPseudonymized},
    {"name", kPseudonymized},
    {"user_id", kPseudonymized},
    {"customer_id", kPseudonymized},
    {"dob", kRedacted},
    {"birth_date", kRedacted},
    {"zip", kRedacted},
    {"postal_code", kRedacted},
}};

// A credential key word, run together ("apikey"). A name's words hold it
// when it lies in one word, ending that word or, unless the word is an
// ordinary one, inside it ("userpassword2"); or when it runs across
// consecutive words, beginning where the first begins and ending where the
// last ends: separators and letter case never split a key word ("Pass
// Word", "user_pass-word"), but a word's tail joined to the next word's
// head is no key word ("bypass_word", "msec_retry", "temp_wd"). A key word
// of several words of its own (`parts`: api key, access token) is also
// named by its first word ending a word and its last beginning one
// ("myapi_keys"). With `inside` false it must end a word: "token" ends
// "authtoken", while "tokens" counts the words of a text.
struct KeyWord {
  std::string word;
  std::vector<std::string> parts;  // more than one, or none
  bool inside = true;
};

std::vector<KeyWord> credentialKeyWords() {
  std::vector<KeyWord> out;
  auto add = [&](std::string_view word) {
    KeyWord k;
    for (size_t from = 0; from <= word.size();) {
      const size_t cut = std::min(word.find('_', from), word.size());
      k.parts.emplace_back(word.substr(from, cut - from));
      k.word += k.parts.back();
      from = cut + 1;
    }
    if (k.parts.size() == 1) k.parts.clear();
    out.push_back(std::move(k));
  };
  for (std::string_view word : scanning::kCredentialKeyWords) add(word);
  for (std::string_view word : {"passphrase", "credential", "pwd", "private_key"}) add(word);
  out.push_back({"token", {}, false});
  return out;
}

// Words are matched against the set of a name's tokens; phrases (words
// joined by "_") against its joined form "_tok1_tok2_..._".
struct Words {
  WordSet health{"diagnosis", "diagnoses", "condition", "conditions", "medication", "medications",
                 "prescription", "prescriptions", "drug", "drugs", "procedure", "procedures",
                 "treatment", "treatments", "allergy", "allergies", "symptom", "symptoms",
                 "icd", "cpt", "snomed", "disease", "illness", "clinical", "hiv"};
  std::vector<std::string_view> healthPhrases{"lab_result", "lab_results", "lab_value", "health_status",
                                              "medical_history"};
  WordSet numbering{"number", "digits"};
  WordSet secret{"password", "passwd", "passphrase", "secret", "pin",
                 "otp", "apikey", "credential", "credentials", "token"};
  std::vector<std::string_view> keyPhrases{"api_key", "private_key", "privatekey", "access_key",
                                           "auth_key", "session_key", "signing_key", "client_secret"};
  WordSet payment{"iban", "cvv", "cvc", "ccv", "pan", "bic", "swift"};
  WordSet account{"card", "account", "routing", "cc"};
  std::vector<std::string_view> paymentPhrases{"credit_card", "debit_card", "creditcard",
                                               "cardnumber", "payment_card", "accountnumber",
                                               "bank_account", "sort_code", "bic_code"};
  WordSet national{"ssn", "sin", "tin", "itin", "nino", "aadhaar", "passport"};
  std::vector<std::string_view> nationalPhrases{
      "national_id",      "nationalid",      "tax_id",          "taxid",          "government_id",
      "social_security",  "health_card",     "insurance_number", "nhs_number",    "driver_license",
      "drivers_license",  "driving_license", "driver_licence",  "drivers_licence", "driving_licence",
      "licence_number",   "license_number"};
  WordSet birth{"dob", "birthday", "birthdate"};
  std::vector<std::string_view> birthPhrases{"date_of_birth", "birth_date"};
  WordSet postal{"zip", "zipcode", "postcode", "postalcode"};
  std::vector<std::string_view> postalPhrases{"postal_code", "zip_code"};
  WordSet contact{"email", "phone",   "mobile",   "address",    "street",    "ip",        "mrn",      "username",
                  "surname", "firstname", "lastname", "name", "userid", "customerid", "patientid", "memberid"};
  std::vector<std::string_view> contactPhrases{"medical_record"};
  // Used together with the token "id".
  WordSet person{"patient", "user", "customer", "member", "person", "employee", "client", "subscriber", "contact"};
  // Key words that mark a credential also in a longer word: the assignment
  // detector's, with passphrase, credential, pwd and private key. Exported and
  // hand-made headers glue them to other letters ("userpassword2") and split
  // them at word boundaries ("Pass Word").
  std::vector<KeyWord> keyWords = credentialKeyWords();
  // Ordinary words that hold a key word: kept when a word is one of them.
  WordSet ordinary{"secretary", "secretaries", "secretariat", "secretariats", "secretion", "secretions",
                   "secrete",   "secretes",    "secreted",    "secreting",    "secretly",  "secretive",
                   "secretory", "secretin",    "credentialed", "credentialing"};
};

const Words& words() {
  static const Words kWords;
  return kWords;
}

// The tokens of a name in the three forms the rules look at.
struct NameWords {
  std::vector<std::string> tokens;
  std::unordered_set<std::string_view> set;
  std::string joined;  // "_" + tokens joined by "_" + "_"

  explicit NameWords(std::string_view name) : tokens(deid::NameTokens(name)) {
    joined.push_back('_');
    for (const auto& t : tokens) {
      set.insert(t);
      joined += t;
      joined += '_';
    }
  }
  bool has(std::string_view word) const { return set.contains(word); }
  bool hasAny(const WordSet& ws) const {
    for (const auto& t : tokens) {
      if (ws.contains(t)) return true;
    }
    return false;
  }
  bool holds(std::string_view phrase) const { return joined.find(FramedWord(phrase)) != std::string::npos; }
  bool holdsAny(const std::vector<std::string_view>& phrases) const {
    for (auto p : phrases) {
      if (holds(p)) return true;
    }
    return false;
  }
  // Some word, or some run of consecutive words, holds a credential key
  // word (see KeyWord).
  bool holdsKeyWord(const std::vector<KeyWord>& keys, const WordSet& ordinary) const {
    std::string run;
    for (const KeyWord& k : keys) {
      for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& first = tokens[i];
        if (first.ends_with(k.word)) return true;
        if (k.inside && first.find(k.word) != std::string::npos && !ordinary.contains(first)) return true;
        // Across words: the run from word i on, the key word at its start.
        run = first;
        for (size_t j = i + 1; j < tokens.size() && run.size() < k.word.size(); ++j) {
          run += tokens[j];
          if (run == k.word) return true;
        }
        if (k.parts.size() > 1 && partsFrom(i, k, ordinary)) return true;
      }
    }
    return false;
  }
  // The parts of `k` in the words from i on: the first ending word i, the
  // middle ones whole words, the last beginning a word.
  bool partsFrom(size_t i, const KeyWord& k, const WordSet& ordinary) const {
    const size_t n = k.parts.size();
    if (i + n > tokens.size() || !tokens[i].ends_with(k.parts.front())) return false;
    for (size_t m = 1; m + 1 < n; ++m) {
      if (tokens[i + m] != k.parts[m]) return false;
    }
    const std::string& last = tokens[i + n - 1];
    if (!last.starts_with(k.parts.back())) return false;
    return last == k.parts.back() || (k.inside && !ordinary.contains(last));
  }
  std::string_view last() const { return tokens.empty() ? std::string_view() : std::string_view(tokens.back()); }
  // Some run of one to three consecutive tokens, written together, is a
  // lab band key (the tokens hb, a, 1, c of "HbA1c" hold the run a1c).
  bool namesAnalyte() const {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string run;
      for (size_t n = 0; n < 3 && i + n < tokens.size(); ++n) {
        run += tokens[i + n];
        if (BandKey(run)) return true;
      }
    }
    return false;
  }
};

}  // namespace

std::span<const DefaultRule> DefaultRules() { return kDefaultRules; }

std::string FramedWord(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  out += '_';
  out += word;
  out += '_';
  return out;
}

std::string Normalize(std::string_view name) {
  // Read as a scan reads it: a name in full-width or look-alike letters is
  // the name it shows; one that does not fold is taken as written.
  std::optional<std::string> folded = scanning::FoldedText(name);
  std::string_view text = folded ? std::string_view(*folded) : name;
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const auto c = static_cast<UChar32>(DecodeRune(text, i));
    if (c != '_' && c != '-' && c != '.' && !u_isUWhiteSpace(c)) kept.append(text, at, i - at);
  }
  return deid::LowerCase(kept);
}

namespace {

std::string_view classifyWords(std::string_view name, bool withHealth) {
  const Words& w = words();
  NameWords n(name);
  bool health = n.hasAny(w.health) || n.holdsAny(w.healthPhrases) || n.namesAnalyte();
  bool numbered = n.hasAny(w.numbering) || (n.has("last") && n.has("4"));

  // A name that reads as the key of a credential assignment would make the
  // whole record a finding whatever its value: the column goes instead, and
  // so does one whose words hold a key word however the name is spaced,
  // suffixed or run together, which the scan of its values cannot see.
  if (n.hasAny(w.secret) || scanning::CredentialKeyName(name)) return kDropped;
  if (n.holdsKeyWord(w.keyWords, w.ordinary)) return kDropped;
  if (n.holdsAny(w.keyPhrases)) return kDropped;
  if (n.hasAny(w.payment) || n.last() == "card" || (n.hasAny(w.account) && numbered)) return kDropped;
  if ((n.has("bank") && n.has("account")) || n.has("routing")) return kDropped;
  if (n.holdsAny(w.paymentPhrases)) return kDropped;
  if (n.hasAny(w.national) || (n.has("dl") && numbered)) return kDropped;
  if (n.holdsAny(w.nationalPhrases)) return kDropped;
  if (n.hasAny(w.birth) || n.holdsAny(w.birthPhrases) || n.has("age")) return kRedacted;
  if (health && n.has("date")) return kRedacted;
  if (n.hasAny(w.postal) || n.holdsAny(w.postalPhrases)) return kRedacted;
  if (n.hasAny(w.contact) || n.holdsAny(w.contactPhrases) || (n.has("id") && n.hasAny(w.person))) {
    return kPseudonymized;
  }
  if (withHealth && health) return kRedacted;
  return {};
}

}  // namespace

std::string_view ClassifyName(std::string_view name, bool withHealth) {
  std::string_view action = classifyWords(name, withHealth);
  // Look-alike letters ("ｐａｓｓｗｏｒｄ_ｏｌｄ") hide the words from the
  // rules but not the values from a reader: the name is judged as a scan
  // reads it too, and the stronger action holds.
  std::optional<std::string> folded = scanning::FoldedText(name);
  if (!folded || *folded == name) return action;
  return Stronger(action, classifyWords(*folded, withHealth));
}

}  // namespace detail

int ActionRank(std::string_view action) {
  if (action.empty() || action == kKept) return 0;
  if (action == kPseudonymized) return 1;
  if (action == kRedacted) return 2;
  if (action == kDropped) return 3;
  return -1;
}

std::string_view Stronger(std::string_view a, std::string_view b) { return ActionRank(b) > ActionRank(a) ? b : a; }

ColumnRules DefaultColumnRules() {
  ColumnRules rules;
  for (const auto& r : detail::kDefaultRules) rules.emplace(r.name, r.action);
  return rules;
}

std::string_view Classify(std::string_view name) { return detail::ClassifyName(name, true); }

}  // namespace vemra::sanitize
