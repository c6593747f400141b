// The fixed word sets of released header names.
#include <array>
#include <string_view>

#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/sanitize/internal.h"

namespace vemra::sanitize::detail {
namespace {

// Review forms that name a sensitive category; a released header becomes
// the first one equal to its review form.
constexpr std::array<std::string_view, 36> kSensitiveHeaderWords{
    "ssn", "socialsecurity", "sin", "passport", "driverslicense", "driverlicense", "nationalid", "taxid",
    "iban", "accountnumber", "routingnumber", "cardnumber", "cvv", "password", "apikey", "secret",
    "accesstoken", "privatekey", "diagnosis", "icd", "medication", "prescription", "heartrate",
    "bloodpressure", "fingerprint", "faceprint", "faceembedding", "voiceprint", "iris", "lat", "latitude",
    "lon", "lng", "longitude", "geohash", "gps"};

// Namespaces kept in front of a hashed header that speaks of children,
// students or guardians; searched in this order.
constexpr std::array<std::string_view, 9> kHeaderNamespaces{
    "child", "children", "minor", "kid", "student", "grade", "guardian", "parent", "coppa"};

// Common words of plain headers.
constexpr std::array<std::string_view, 339> kHeaderVocabulary{
    "id", "ids", "uuid", "guid", "key", "ref", "reference", "code", "codes", "number", "value", "values",
    "name", "names", "label", "labels", "title", "description", "type", "types", "kind", "class", "category",
    "categories", "subcategory", "tag", "tags", "group", "segment", "tier", "level", "stage", "status",
    "state", "flag", "is", "has", "enabled", "active", "verified", "valid", "primary", "default", "optional",
    "required", "source", "channel", "medium", "campaign", "first", "last", "middle", "full", "display",
    "nick", "given", "family", "email", "phone", "mobile", "fax", "address", "line", "street", "city",
    "town", "county", "region", "province", "country", "zip", "postal", "postcode", "latitude", "longitude",
    "lat", "lon", "lng", "location", "geo", "area", "timezone", "locale", "language", "currency", "user",
    "users", "customer", "customers", "account", "accounts", "member", "members", "person", "people",
    "employee", "client", "subscriber", "contact", "patient", "profile", "owner", "seller", "buyer",
    "vendor", "supplier", "partner", "company", "organization", "org", "team", "department", "role", "order",
    "orders", "item", "items", "product", "products", "sku", "invoice", "invoices", "payment", "payments",
    "transaction", "transactions", "cart", "plan", "plans", "subscription", "seat", "seats", "band",
    "industry", "sector", "size", "amount", "amounts", "cents", "price", "prices", "cost", "costs", "fee",
    "fees", "tax", "total", "totals", "subtotal", "sum", "balance", "revenue", "discount", "quantity", "qty",
    "unit", "units", "rate", "ratio", "percent", "pct", "share", "count", "counts", "avg", "average", "mean",
    "median", "min", "max", "std", "score", "rank", "rating", "weight", "height", "length", "width", "depth",
    "duration", "distance", "speed", "date", "dates", "time", "times", "timestamp", "datetime", "created",
    "updated", "modified", "deleted", "started", "ended", "start", "end", "begin", "due", "at", "on", "by",
    "of", "to", "from", "in", "for", "per", "and", "or", "with", "without", "year", "years", "month",
    "months", "week", "weeks", "day", "days", "hour", "hours", "minute", "minutes", "second", "seconds",
    "quarter", "signup", "login", "logout", "visit", "visits", "session", "sessions", "event", "events",
    "page", "pages", "view", "views", "click", "clicks", "url", "uri", "path", "domain", "host", "ip",
    "agent", "device", "browser", "os", "platform", "version", "app", "text", "body", "content", "message",
    "messages", "comment", "comments", "note", "notes", "summary", "answer", "answers", "question",
    "questions", "survey", "response", "responses", "feedback", "review", "reviews", "result", "results",
    "gender", "sex", "age", "dob", "birth", "birthday", "birthdate", "dataset", "record", "records", "row",
    "rows", "field", "fields", "column", "columns", "attribute", "attributes", "data", "password", "passwd",
    "secret", "token", "credential", "credentials", "pin", "otp", "api", "private", "access", "auth",
    "signing", "card", "cvv", "cvc", "iban", "bic", "swift", "routing", "bank", "ssn", "sin", "tin",
    "passport", "national", "government", "license", "licence", "driver", "diagnosis", "condition",
    "medication", "prescription", "drug", "procedure", "treatment", "allergy", "symptom", "lab", "icd",
    "cpt", "health", "medical",
};

}  // namespace

// Hands out three word collections built from the tables above and the names in DefaultRules().
// The sensitive and namespaces lists are plain copies of their tables, while known is the union of
// the vocabulary, the rule-name tokens and both of those tables. Every sensitive word and every
// namespace is therefore a known word too, and one added to either table needs no second entry in
// kHeaderVocabulary.
const HeaderWords& HeaderWordSets() {
  // Built on the first call and shared by later ones; the language makes concurrent first calls
  // wait for one initialisation. DefaultRules() and NameTokens() run inside it, so neither may
  // call back into HeaderWordSets(): re-entering the initialisation of a function-local static is
  // undefined behaviour. If the lambda throws, the next call starts it again.
  static const HeaderWords kWords = [] {
    HeaderWords w;
    // assign keeps the table order, which has to survive the copy because the first match in a
    // list decides.
    w.sensitive.assign(kSensitiveHeaderWords.begin(), kSensitiveHeaderWords.end());
    w.namespaces.assign(kHeaderNamespaces.begin(), kHeaderNamespaces.end());
    for (auto word : kHeaderVocabulary) w.known.emplace(word);
    // Rule names go in as separate tokens, not as whole names, so a rule added to DefaultRules()
    // widens known without an edit here.
    for (const auto& rule : DefaultRules()) {
      // The tokens are moved out of what NameTokens returns, so that result must not be read by
      // anyone else afterwards.
      for (auto& token : deid::NameTokens(rule.name)) w.known.insert(std::move(token));
    }
    // Joined forms such as socialsecurity or heartrate are not in kHeaderVocabulary, so this loop
    // is what guarantees that they are known. Others, such as ssn and iban, stand in both tables
    // and are simply offered twice.
    for (auto word : kSensitiveHeaderWords) w.known.emplace(word);
    // None of these namespaces is in kHeaderVocabulary, so without this step child or guardian
    // would be known only if a rule name happened to contain it.
    for (auto word : kHeaderNamespaces) w.known.emplace(word);
    return w;
  }();
  // The reference stays valid until static destruction at program exit, so callers may keep it.
  return kWords;
}

}  // namespace vemra::sanitize::detail
