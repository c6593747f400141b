// deid: de-identification of released views. Splits field names into
// comparable word tokens; reads records for released views, sorts them on
// disk and assesses their re-identification risk.
#ifndef VEMRA_PLATFORM_TIDEWELL_DEID_DEID_H_
#define VEMRA_PLATFORM_TIDEWELL_DEID_DEID_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vemra::deid {

// ===========================================================================
// Field-name tokens
// ===========================================================================

// The lower-case word tokens of a field or column name, in order, so that
// snake_case, kebab-case, camelCase and names with acronyms and numbers
// compare as the same words:
//
//   NameTokens("patient_dob_2")  == {"patient", "dob", "2"}
//   NameTokens("patientDOB")     == {"patient", "dob"}
//   NameTokens("SSNNumber")      == {"ssn", "number"}
//   NameTokens("acct_no")        == {"account", "number"}
//   NameTokens("abc123def")      == {"abc", "123", "def"}
//   NameTokens("__")             == {}
//
// Letters are the Unicode letter categories, digits the decimal digits (Nd);
// every other code point (punctuation, symbols, marks, other numbers such as
// superscripts, invalid UTF-8) separates tokens. Within a run of letters and
// digits a token ends at a letter-digit change, before an upper-case letter
// that follows a lower-case one, and before the last capital of a run of
// capitals that begins a lower-case word ("HTTPServer" gives http, server).
// Title-case, modifier and caseless letters never make a boundary. Each token
// is lower-cased per code point; the whole tokens acct, pwd, dx, rx, no, num
// and nbr are expanded to account, password, diagnosis, prescription and
// number. Never fails; a name without letters or digits gives no tokens.
std::vector<std::string> NameTokens(std::string_view name);

// `text` with each code point mapped by the simple Unicode lower-case mapping
// (one code point to one, no context), the lower-casing that NameTokens uses.
// Invalid UTF-8 bytes come out as U+FFFD. Never fails.
std::string LowerCase(std::string_view text);

// ===========================================================================
// De-identification record reader
// ===========================================================================

// ===========================================================================
// External line sort
// ===========================================================================

// ===========================================================================
// Re-identification risk assessment
// ===========================================================================

inline constexpr ErrorCode kErrDisclosureRefused{"deid: released-view disclosure risk refused"};

}  // namespace vemra::deid

#endif  // VEMRA_PLATFORM_TIDEWELL_DEID_DEID_H_
