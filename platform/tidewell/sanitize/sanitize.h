// sanitize: the column sanitiser. It turns one tabular record (column name
// to text or null) into a released record: from a column's name alone it
// decides whether the values stay, become keyed pseudonyms, are generalised
// to a coarse form (dates of birth, ages, postal codes, health values) or
// whether the column is dropped; kept text is scanned by the detection engine
// and every span found is replaced. It also gives each column its released
// name and states a digest of the rules in force.
//
// Every table of this component (word sets, health tables, patterns, the
// default ruleset digest) is built once, on first use, and only read
// afterwards; every function here is safe to call from any thread.
//
//   Classify("user_pwd")        == "dropped"
//   Classify("patient_id")      == "pseudonymized"
//   Classify("zip_code")        == "redacted"
//   Classify("page")            == ""
//   GeneralizeHealth("icd_code", "E11.9") == "E08-E13 Diabetes mellitus"
//   LabBand("glucose_mg_dl", "85")        == "glucose: normal"
#ifndef VEMRA_PLATFORM_TIDEWELL_SANITIZE_SANITIZE_H_
#define VEMRA_PLATFORM_TIDEWELL_SANITIZE_SANITIZE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"

namespace vemra::sanitize {

// ===========================================================================
// Column actions and default rules
// ===========================================================================

// The four column actions, weakest first. The empty text means that no
// action applies; it ranks with "kept".
inline constexpr std::string_view kKept = "kept";
inline constexpr std::string_view kPseudonymized = "pseudonymized";
inline constexpr std::string_view kRedacted = "redacted";
inline constexpr std::string_view kDropped = "dropped";

// The rank of an action: 0 for "kept" and the empty text, 1 pseudonymized,
// 2 redacted, 3 dropped; -1 for a text that is no action.
int ActionRank(std::string_view action);

// The action of higher rank; `a` on equal rank. Where several actions meet
// (a rule and a classification, the reports of many records) this one wins.
std::string_view Stronger(std::string_view a, std::string_view b);

// Column name to action text. Rules match through the normalised name: lower
// case, with every "_", "-" and "." removed (so "First-Name" meets
// "first_name", while "First Name" keeps its space and does not).
using ColumnRules = std::map<std::string, std::string, std::less<>>;

// A fresh copy of the 26 built-in rules, which the caller may change:
//   dropped:       password passwd secret api_key apikey token access_token
//                  private_key ssn sin card card_number cvv iban
//   pseudonymized: email phone first_name last_name full_name name user_id
//                  customer_id
//   redacted:      dob birth_date zip postal_code
ColumnRules DefaultColumnRules();

// The action that a column's name alone calls for, from the words of the
// name (deid::NameTokens): "dropped" for secrets, keys, payment, bank and
// national identifiers; "redacted" for birth dates, ages, dated health
// columns, postal codes and health columns; "pseudonymized" for contact data
// and person identifiers; the empty text when the name says nothing. Matches
// whole words only: "tokens", "page" and "id" alone classify as nothing.
// The result points at static storage.
std::string_view Classify(std::string_view name);

// ===========================================================================
// Health values
// ===========================================================================

// True when a column holds health values: its health name (the name split
// before camel-case capitals, with ".", "-" and white space as "_", in lower
// case: "LabResult" gives "lab_result") contains one of the stems diagnos,
// condition, medication, prescription, drug, procedure, treatment,
// lab_result, lab_value, allerg, symptom, icd, cpt, snomed, disease,
// illness, health_status, medical_history, or one of its "_" parts names a
// laboratory analyte (glucose, hba1c, a1c, ldl, hdl, cholesterol,
// triglycerides, creatinine, potassium, sodium, hemoglobin, tsh, systolic,
// diastolic).
bool HealthColumn(std::string_view name);

// The coarse category of a health value, or nothing when the value has none
// or the column is not health-only (a health column whose name says nothing
// else, so not "diagnosis_date" or "patient_icd_id"): a laboratory band for
// lab columns, nothing for any negated value ("no history of diabetes"), a
// CPT section for procedure-code columns, an ICD-10 block or chapter for
// diagnosis-code columns, drug classes for medication columns, a CPT section
// or procedure keyword for procedure columns, and an ICD-10 label from a
// code or a diagnosis keyword otherwise.
std::optional<std::string> GeneralizeHealth(std::string_view name, std::string_view value);

// The ICD-10 block (12 blocks first) or chapter of the first ICD-10 code in
// `value`: "E11.9" gives "E08-E13 Diabetes mellitus", "C50.9" gives
// "C00-D49 Neoplasms". Categories compare by bytes, so "I15" lies in
// I10-I1A. Nothing when there is no code or no range holds it.
std::optional<std::string> ICDCategory(std::string_view value);

// The CPT section of the first five-character CPT code in `value`: by a
// fifth character F, T or U (Category II, III, proprietary laboratory), else
// by number ("99202" gives "CPT Evaluation and Management", "00100" "CPT
// Anesthesia"). Nothing without a code or for a number in no section.
std::optional<std::string> CPTSection(std::string_view value);

// The drug classes of a list of drug names with doses and forms, distinct,
// sorted and joined by "; ". Every word must be one of the 33 known drug
// names or mg, ml, mcg, g, and, tablet(s), capsule(s); anything else (for
// instance "metformin daily") gives nothing.
std::optional<std::string> DrugClass(std::string_view value);

// The laboratory band of a value in a lab column, as "<band>: low", ": high"
// or ": normal" ("glucose: normal"), or a lower-case result word
// ("positive", "not detected", ...). The unit comes from the value or from
// one unit hint in the column name (mg_dl, mmol_l, g_dl, miu_l, mmhg) and
// must be the band's own: a bare number in a column without a hint, two
// hints, or a mismatched unit give nothing. A comparator ("<60") bands only
// when the bound decides it.
std::optional<std::string> LabBand(std::string_view name, std::string_view value);

}  // namespace vemra::sanitize

#endif  // VEMRA_PLATFORM_TIDEWELL_SANITIZE_SANITIZE_H_
