/*
 * Checks the health generalisation from the bottom up: names are normalised and recognised first,
 * then single codes, drugs and lab values are mapped, and finally the functions that choose among
 * those mappings by column are run. Most tests loop over a local table whose rows hold an input,
 * the expected result and a reason that is printed on failure. The rows favour the edges of ranges
 * and the near misses beside them. The tests share only a constant for "no result", so they can
 * run in any order.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/tidewell/sanitize/internal.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sanitize {
namespace {

using Opt = std::optional<std::string>;
// Stands for a refused value. It is distinct from an empty string, which would count as a result.
const Opt kNone = std::nullopt;

// LabResult covers a capital after a lower-case letter, ICDCode a capital that ends a run, and
// DRUG a run that must not be split. The tab row shows that white space other than a blank also
// becomes an underscore.
TEST(HealthName, Table) {
  const struct {
    const char* name;
    const char* health;
  } cases[] = {
      {"LabResult", "lab_result"},        {"HbA1c", "hb_a1c"},
      {"ICDCode", "icd_code"},            {"Blood Glucose", "blood_glucose"},
      {"glucose-mg.dl", "glucose_mg_dl"}, {"DRUG", "drug"},
      {"a\tb", "a_b"},                    {"", ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed name
  // tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(detail::HealthName(c.name), c.health) << c.name;
}

// The rows with true and then false matter most: those names are about health but also say
// something else, so their values must not be generalised as health alone.
TEST(HealthColumn, Table) {
  const struct {
    const char* name;
    bool health;
    // Can be true only where `health` is, since HealthOnly asks HealthColumn first.
    bool healthOnly;
    const char* why;
  } cases[] = {
      {"diagnosis", true, true, "stem diagnos"},
      {"diagnostic_code", true, true, "stem diagnos (classification still says nothing)"},
      {"Allergies", true, true, "stem allerg"},
      {"LabValue", true, true, "stem lab_value after the camel split"},
      {"glucose_mg_dl", true, true, "analyte glucose"},
      {"HbA1c", true, true, "part a1c is a band key"},
      {"diagnosis_date", true, false, "dated, so it says more than health"},
      {"patient_icd_id", true, false, "also a patient identifier"},
      {"labrador", false, false, "no stem, no analyte part"},
      {"sodiumless", false, false, "analyte only as a whole part"},
      {"notes", false, false, "plain column"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HealthColumn(c.name), c.health) << c.name << ": " << c.why;
    EXPECT_EQ(detail::HealthOnly(c.name), c.healthOnly) << c.name << ": " << c.why;
  }
}

// Probes both ends of ranges and the codes just beyond them. E13.65 is still in the diabetes
// block, while E14 falls back to the chapter, which shows that blocks are searched before
// chapters. I15, I1A and I1B pin the byte order of digits and letters, and U86 the gap after U85.
TEST(ICDCategory, Boundaries) {
  const struct {
    const char* value;
    Opt label;
    const char* why;
  } cases[] = {
      {"E11.9", "E08-E13 Diabetes mellitus", "block"},
      {"e66", "E65-E68 Overweight, obesity and other hyperalimentation", "lower case is upper-cased"},
      {"E08", "E08-E13 Diabetes mellitus", "first code of a block"},
      {"E13.65", "E08-E13 Diabetes mellitus", "last code of a block"},
      {"E14", "E00-E89 Endocrine, nutritional and metabolic diseases", "past the block, inside the chapter"},
      {"I15", "I10-I1A Hypertensive diseases", "byte order puts 5 before A"},
      {"I1A", "I10-I1A Hypertensive diseases", "last code with a letter"},
      {"I1B", "I00-I99 Diseases of the circulatory system", "past the block"},
      {"C50.9", "C00-D49 Neoplasms", "chapter only"},
      {"D49", "C00-D49 Neoplasms", "last code of a chapter"},
      {"D50", "D50-D89 Diseases of the blood and immune mechanism", "first code of the next chapter"},
      {"U07.1", "U00-U85 Codes for special purposes", "special purposes"},
      {"U86", kNone, "between chapters"},
      {"  J45.909  ", "J40-J4A Chronic lower respiratory diseases", "white space trimmed"},
      {"J30", "J00-J99 Diseases of the respiratory system", "between two blocks, inside the chapter"},
      {"see F32.A today", "F30-F39 Mood [affective] disorders", "first code inside text"},
      {"E1", kNone, "too short"},
      {"E119", kNone, "no word boundary after the category"},
      {"", kNone, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(ICDCategory(c.value), c.label) << c.value << ": " << c.why;
}

// 99202 and 99499 fail if Medicine is moved ahead of Evaluation and Management, as both numbers
// lie in its range too. The rows 00099 and 10003 sit one below a section's first number, and 00100
// shows that leading zeros don't matter.
TEST(CPTSection, Boundaries) {
  const struct {
    const char* value;
    Opt label;
    const char* why;
  } cases[] = {
      {"99202", "CPT Evaluation and Management", "E/M is tried before Medicine"},
      {"99499", "CPT Evaluation and Management", "last E/M code"},
      {"99500", "CPT Medicine", "past E/M, inside Medicine"},
      {"99607", "CPT Medicine", "last Medicine code"},
      {"99999", kNone, "no section"},
      {"0001F", "CPT Category II (performance measurement)", "fifth character F"},
      {"0042T", "CPT Category III (emerging technology)", "fifth character T"},
      {"0001U", "CPT Proprietary Laboratory Analyses", "fifth character U"},
      {"00100", "CPT Anesthesia", "number 100"},
      {"00099", kNone, "below Anesthesia"},
      {"01999", "CPT Anesthesia", "last Anesthesia code"},
      {"10003", kNone, "gap before Surgery"},
      {"10004", "CPT Surgery", "first Surgery code"},
      {"69990", "CPT Surgery", "last Surgery code"},
      {"70010", "CPT Radiology", "first Radiology code"},
      {"80047", "CPT Pathology and Laboratory", "first laboratory code"},
      {"89398", "CPT Pathology and Laboratory", "last laboratory code"},
      {"90281", "CPT Medicine", "first Medicine code"},
      {" code 71046 ", "CPT Radiology", "first code inside text"},
      {"123456", kNone, "six digits have no boundary"},
      {"0001f", kNone, "the letter is upper case only"},
  };
  for (const auto& c : cases) EXPECT_EQ(CPTSection(c.value), c.label) << c.value << ": " << c.why;
}

// The insulin row writes the drugs in table-reverse order but still expects A10A first, because
// classes are sorted by their text. Metformin and glipizide share a class, so it appears once.
TEST(DrugClass, Table) {
  const struct {
    const char* value;
    Opt classes;
    const char* why;
  } cases[] = {
      {"metformin 500 mg and lisinopril 10 mg tablets",
       "A10B Blood glucose lowering drugs, excl. insulins; C09A ACE inhibitors, plain", "two classes sorted"},
      {"Metformin, glipizide", "A10B Blood glucose lowering drugs, excl. insulins", "one class once"},
      {"insulin+metformin", "A10A Insulins and analogues; A10B Blood glucose lowering drugs, excl. insulins",
       "punctuation separates"},
      {"metformin daily", kNone, "daily is no drug and no filler"},
      {"500 mg", kNone, "no drug name"},
      {"", kNone, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(DrugClass(c.value), c.classes) << c.value << ": " << c.why;
}

// The comparator rows stand in pairs around the glucose limits of 70 and 99. "<70" is low since it
// leaves out 70, while "<=70" lets in a normal value and gets no band; ">99" and ">=99" mirror
// this at the top. The unit rows cover a unit from the name, from the value, from both in conflict
// and from neither.
TEST(LabBand, Table) {
  const struct {
    // Supplies the analyte and perhaps a unit hint, so the same value can have a band under one
    // column and none under another.
    const char* column;
    const char* value;
    Opt band;
    const char* why;
  } cases[] = {
      {"glucose_mg_dl", "85", "glucose: normal", "unit from the hint"},
      {"glucose", "85", kNone, "a bare number needs a hint"},
      {"glucose", "<60 mg/dL", "glucose: low", "unit from the value, any case"},
      {"glucose", "<75 mg/dl", kNone, "below 75 might still be normal"},
      {"glucose", "<70 mg/dl", "glucose: low", "< bound inclusive"},
      {"glucose", "<=70 mg/dl", kNone, "<= needs a number below lo"},
      {"glucose", "<=69.9 mg/dl", "glucose: low", "<= below lo"},
      {"glucose", ">=99 mg/dl", kNone, ">= needs a number above hi"},
      {"glucose", ">99 mg/dl", "glucose: high", "> bound inclusive"},
      {"glucose", "70 mg/dl", "glucose: normal", "lo is normal"},
      {"glucose", "99 mg/dl", "glucose: normal", "hi is normal"},
      {"glucose", "99.01mg/dl", "glucose: high", "just above hi"},
      {"glucose", "= 69 mg/dl", "glucose: low", "= is no comparator"},
      {"glucose", "85 mmol/l", kNone, "wrong unit"},
      {"glucose_mmol_l", "85", kNone, "hint for another unit"},
      {"glucose_mg_dl", "85 mmol/l", kNone, "hint and value disagree"},
      {"glucose_mg_dl_mmol_l", "85", kNone, "two hints"},
      {"glucose_mg_dl_mmol_l", "85 mg/dl", kNone, "two hints, whatever the value says"},
      {"glucose", "Positive ", "positive", "result word, trimmed and lower-cased"},
      {"notes", "Not Detected", "not detected", "result words need no band"},
      {"HbA1c", "5.7%", "HbA1c: high", "band key a1c in the health name hb_a1c"},
      {"hba1c", "4.0 %", "HbA1c: normal", "lo of a fractional band"},
      {"hdl", "39 mg/dl", "HDL cholesterol: low", "low only band"},
      {"tsh", "2 mIU/L", "TSH: normal", "unit lower-cased"},
      {"systolic_mmhg", "121", "systolic blood pressure: high", "mmhg hint"},
      {"blood_pressure", "120 mmhg", kNone, "no analyte part"},
      {"glucose", "85 mg/dl extra", kNone, "trailing words"},
      {"glucose", "", kNone, "empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabBand(c.column, c.value), c.band) << c.column << " = " << c.value << ": " << c.why;
  }
}

// Follows whole values through the choice of column kind. "COVID pneumonia" expects the pneumonia
// block because that keyword comes earlier in the table, although covid comes first in the text.
// The two "without" rows show that only the contrast phrase is exempt from negation, and
// "negative" under lab_result shows that lab columns skip that test.
TEST(GeneralizeHealth, Table) {
  const struct {
    const char* column;
    const char* value;
    // The final label, never the bare category: the keyword covid maps to U07, but the row expects
    // the U00-U85 text.
    Opt out;
    const char* why;
  } cases[] = {
      {"diagnosis", "E11.9", "E08-E13 Diabetes mellitus", "code in a diagnosis column"},
      {"diagnosis", "no history of diabetes", kNone, "negation"},
      {"diagnosis", "Type 2 diabetic", "E08-E13 Diabetes mellitus", "keyword diabet through a word form"},
      {"diagnosis", "diabet", kNone, "a stem alone is no word form"},
      {"diagnosis", "COVID pneumonia", "J09-J18 Influenza and pneumonia", "first keyword in table order"},
      {"diagnosis", "covid", "U00-U85 Codes for special purposes", "keyword covid"},
      {"diagnosis", "influenza-like", "J09-J18 Influenza and pneumonia", "hyphen is a word boundary"},
      {"diagnosis", "flux", kNone, "flu inside another word"},
      {"diagnosis", "broken leg", kNone, "no code and no keyword"},
      {"procedure", "CT scan without contrast", "CPT Radiology", "contrast phrase is no negation"},
      {"procedure", "surgery without anaesthesia", kNone, "without is a negation elsewhere"},
      {"procedure", "71046", "CPT Radiology", "code in a procedure column"},
      {"procedure", "Vaccination", "CPT Medicine", "word form of vaccin"},
      {"procedure_code", "0001F", "CPT Category II (performance measurement)", "procedure code column"},
      {"cpt", "E11.9", kNone, "CPT column reads only CPT codes"},
      {"icd10", "I15", "I10-I1A Hypertensive diseases", "icd column"},
      {"diagnosis_code", "diabetes", kNone, "a code column reads only codes"},
      {"medication", "metformin 500 mg", "A10B Blood glucose lowering drugs, excl. insulins", "drug class"},
      {"medication", "not metformin", kNone, "negation"},
      {"glucose_mg_dl", "85", "glucose: normal", "lab column"},
      {"lab_result", "negative", "negative", "negative is a result word, not a negation"},
      {"diagnosis_date", "E11.9", kNone, "not health-only"},
      {"notes", "E11.9", kNone, "no health column"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GeneralizeHealth(c.column, c.value), c.out) << c.column << " = " << c.value << ": " << c.why;
  }
}

// Stricter than generalising: the item must fill the value. "99213 x2" holds a valid code and is
// still refused for the extra text, while 99999 has the shape of a code but no section. A
// condition column takes either kind of code or a listed condition, and "no asthma" is stopped by
// its negation.
TEST(StructuredHealth, Table) {
  const struct {
    const char* column;
    const char* value;
    bool structured;
    const char* why;
  } cases[] = {
      {"icd_code", "E11.9", true, "one code"},
      {"icd_code", " E11.9 ", true, "trimmed"},
      {"icd_code", "E11.9 and more", false, "more than a code"},
      {"icd_code", "U86", false, "a code in no range"},
      {"diagnosis_code", "E11.9", true, "diagnosis code column"},
      {"medication", "metformin 500 mg; insulin", true, "drug list"},
      {"medication", "Metformin 500 mg tablets and lisinopril", true, "forms and and"},
      {"medication", "metformin for diabetes", false, "free text"},
      {"cpt_code", "99213", true, "one CPT code"},
      {"cpt_code", "99999", false, "no section"},
      {"cpt_code", "99213 x2", false, "more than a code"},
      {"condition", "type 2 diabetes", true, "structured condition"},
      {"condition", "Asthma", true, "lower-cased"},
      {"condition", "E11.9", true, "code in a general column"},
      {"condition", "88305", true, "CPT code in a general column"},
      {"condition", "bad asthma", false, "free text"},
      {"condition", "no asthma", false, "negation"},
      {"glucose_mg_dl", "85", true, "band"},
      {"glucose", "85", false, "no band without a unit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::StructuredHealth(c.column, c.value), c.structured)
        << c.column << " = " << c.value << ": " << c.why;
  }
}

// Calls the matcher directly with lower-case text, as it does no case folding of its own.
TEST(ClinicalWord, WordFormsAndBoundaries) {
  EXPECT_TRUE(detail::ClinicalWord("obese patient", "obes"));
  // A stem that has word forms is replaced by them, so it does not match itself.
  EXPECT_FALSE(detail::ClinicalWord("obes", "obes"));
  EXPECT_TRUE(detail::ClinicalWord("a high blood pressure reading", "high blood pressure"));
  EXPECT_TRUE(detail::ClinicalWord("chest x-ray", "x-ray"));
  // The trailing "s" is a word character, so no word boundary follows "x-ray", and this keyword
  // has no plural among word forms.
  EXPECT_FALSE(detail::ClinicalWord("x-rays", "x-ray"));
  EXPECT_TRUE(detail::ClinicalWord("a.b", "a.b"));  // a keyword outside the tables, escaped
  // Together with the line above it proves the escaping: a raw dot would match any character,
  // including this "x".
  EXPECT_FALSE(detail::ClinicalWord("axb", "a.b"));
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(detail::TrimSpace(" \t x y \n"), "x y");
  // A no-break space and an em space, of two and three bytes in UTF-8. Trimming single ASCII bytes
  // would leave both in place.
  EXPECT_EQ(detail::TrimSpace("\u00a0x\u2003"), "x");
  // Nothing but white space must give an empty view, the case in which the trimmed start is never
  // set.
  EXPECT_EQ(detail::TrimSpace("   "), "");
  EXPECT_EQ(detail::TrimSpace(""), "");
}

}  // namespace
}  // namespace vemra::sanitize
