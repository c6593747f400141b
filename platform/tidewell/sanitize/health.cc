// Health columns and the generalisation of health values to coarse
// categories: ICD-10 blocks and chapters, CPT sections, drug classes and
// laboratory bands.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/sanitize/internal.h"

namespace vemra::sanitize {
namespace detail {
namespace {

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

// Parts of a health name that make a health column.
constexpr std::array<std::string_view, 18> kHealthStems{
    "diagnos", "condition", "medication", "prescription", "drug", "procedure",
    "treatment", "lab_result", "lab_value", "allerg", "symptom", "icd",
    "cpt", "snomed", "disease", "illness", "health_status", "medical_history"};

// Ties one part of a health name to its reference band. Keys are compared for equality with whole
// parts between underscores, so they must be lower case and hold no underscore themselves.
struct BandKeyRow {
  std::string_view key;
  Band band;
};
// Both limits of a band count as normal. The keys hba1c and a1c share a band because the column
// HbA1c becomes hb_a1c, whose matching part is a1c, while hba1c stays in one piece. With a lower
// limit of 0 a plain number can't come out low, as the lab pattern takes no minus sign. HDL is
// called high only above 1000, which makes it in effect a band with a low side only.
constexpr std::array<BandKeyRow, 14> kBands{{
    {"glucose", {"glucose", 70, 99, "mg/dl"}},
    {"hba1c", {"HbA1c", 4.0, 5.6, "%"}},
    {"a1c", {"HbA1c", 4.0, 5.6, "%"}},
    {"ldl", {"LDL cholesterol", 0, 99, "mg/dl"}},
    {"hdl", {"HDL cholesterol", 40, 1000, "mg/dl"}},
    {"cholesterol", {"total cholesterol", 0, 199, "mg/dl"}},
    {"triglycerides", {"triglycerides", 0, 149, "mg/dl"}},
    {"creatinine", {"creatinine", 0.6, 1.3, "mg/dl"}},
    {"potassium", {"potassium", 3.5, 5.0, "mmol/l"}},
    {"sodium", {"sodium", 135, 145, "mmol/l"}},
    {"hemoglobin", {"hemoglobin", 12.0, 17.5, "g/dl"}},
    {"tsh", {"TSH", 0.4, 4.0, "miu/l"}},
    {"systolic", {"systolic blood pressure", 90, 120, "mmhg"}},
    {"diastolic", {"diastolic blood pressure", 60, 80, "mmhg"}},
}};

// Unit hints among the parts of a health name, each standing for its unit.
struct UnitHint {
  std::string_view hint;
  // Spelled exactly as the units in kBands, since LabBand compares the two strings for equality.
  std::string_view unit;
};
constexpr std::array<UnitHint, 5> kUnitHints{{
    {"mg_dl", "mg/dl"},
    {"mmol_l", "mmol/l"},
    {"g_dl", "g/dl"},
    {"miu_l", "miu/l"},
    {"mmhg", "mmhg"},
}};

// LabBand returns these as they are, before it looks at the column's analyte or unit. The whole
// trimmed, lower-case value must equal an entry, so "not detected" needs exactly one space.
constexpr std::array<std::string_view, 10> kLabResultWords{
    "positive", "negative", "normal", "abnormal", "low", "high", "detected", "not detected", "reactive",
    "non-reactive"};

// Conditions that StructuredHealth accepts as a complete value. They are compared with the whole
// lower-case text, so "asthma" passes and "bad asthma" does not.
constexpr std::array<std::string_view, 10> kStructuredConditions{
    "diabetes", "type 1 diabetes", "type 2 diabetes", "hypertension", "asthma",
    "copd",     "obesity",         "influenza",       "pneumonia",    "migraine"};

struct DrugRow {
  std::string_view drug;
  // Also the sort key of DrugClass's output. Drugs of one class must carry identical text here, or
  // the class would be listed twice for a value that names both.
  std::string_view drugClass;
};
// Names are single lower-case words of letters: DrugClass cuts its input at every other character,
// and drugListPattern puts the names into a regular expression unescaped. A name with a space,
// hyphen or dot would not work in both.
constexpr std::array<DrugRow, 33> kDrugs{{
    {"metformin", "A10B Blood glucose lowering drugs, excl. insulins"},
    {"glipizide", "A10B Blood glucose lowering drugs, excl. insulins"},
    {"insulin", "A10A Insulins and analogues"},
    {"atorvastatin", "C10A Lipid modifying agents, plain"},
    {"simvastatin", "C10A Lipid modifying agents, plain"},
    {"rosuvastatin", "C10A Lipid modifying agents, plain"},
    {"lisinopril", "C09A ACE inhibitors, plain"},
    {"enalapril", "C09A ACE inhibitors, plain"},
    {"losartan", "C09C Angiotensin II receptor blockers, plain"},
    {"amlodipine", "C08C Selective calcium channel blockers"},
    {"metoprolol", "C07A Beta blocking agents"},
    {"atenolol", "C07A Beta blocking agents"},
    {"hydrochlorothiazide", "C03A Low-ceiling diuretics, thiazides"},
    {"furosemide", "C03C High-ceiling diuretics"},
    {"omeprazole", "A02B Drugs for peptic ulcer and GORD"},
    {"pantoprazole", "A02B Drugs for peptic ulcer and GORD"},
    {"amoxicillin", "J01C Beta-lactam antibacterials, penicillins"},
    {"azithromycin", "J01F Macrolides, lincosamides and streptogramins"},
    {"ibuprofen", "M01A Anti-inflammatory and antirheumatic products, non-steroids"},
    {"naproxen", "M01A Anti-inflammatory and antirheumatic products, non-steroids"},
    {"acetaminophen", "N02B Other analgesics and antipyretics"},
    {"paracetamol", "N02B Other analgesics and antipyretics"},
    {"sertraline", "N06A Antidepressants"},
    {"fluoxetine", "N06A Antidepressants"},
    {"citalopram", "N06A Antidepressants"},
    {"escitalopram", "N06A Antidepressants"},
    {"gabapentin", "N03A Antiepileptics"},
    {"levothyroxine", "H03A Thyroid preparations"},
    {"prednisone", "H02A Corticosteroids for systemic use, plain"},
    {"albuterol", "R03A Adrenergics, inhalants"},
    {"salbutamol", "R03A Adrenergics, inhalants"},
    {"warfarin", "B01A Antithrombotic agents"},
    {"apixaban", "B01A Antithrombotic agents"},
}};

// Words allowed beside drug names.
constexpr std::array<std::string_view, 9> kDrugFillers{
    "mg", "ml", "mcg", "g", "and", "tablet", "tablets", "capsule", "capsules"};

// An inclusive range of ICD-10 categories. The bounds are ordered by byte value, where digits come
// before letters, so I10-I1A takes in I15 and I1A but not I1B.
struct IcdRange {
  std::string_view first;
  std::string_view last;
  std::string_view label;
};
// Searched as one list: the blocks first, then the chapters.
constexpr std::array<IcdRange, 34> kIcdRanges{{
    {"E08", "E13", "E08-E13 Diabetes mellitus"},
    {"E65", "E68", "E65-E68 Overweight, obesity and other hyperalimentation"},
    {"E70", "E88", "E70-E88 Metabolic disorders"},
    {"F30", "F39", "F30-F39 Mood [affective] disorders"},
    {"F40", "F48", "F40-F48 Anxiety, dissociative, stress-related and other nonpsychotic mental disorders"},
    {"G40", "G47", "G40-G47 Episodic and paroxysmal disorders"},
    {"I10", "I1A", "I10-I1A Hypertensive diseases"},
    {"I20", "I25", "I20-I25 Ischemic heart diseases"},
    {"J09", "J18", "J09-J18 Influenza and pneumonia"},
    {"J40", "J4A", "J40-J4A Chronic lower respiratory diseases"},
    {"M15", "M19", "M15-M19 Osteoarthritis"},
    {"N17", "N19", "N17-N19 Acute kidney failure and chronic kidney disease"},
    {"A00", "B99", "A00-B99 Certain infectious and parasitic diseases"},
    {"C00", "D49", "C00-D49 Neoplasms"},
    {"D50", "D89", "D50-D89 Diseases of the blood and immune mechanism"},
    {"E00", "E89", "E00-E89 Endocrine, nutritional and metabolic diseases"},
    {"F01", "F99", "F01-F99 Mental, behavioral and neurodevelopmental disorders"},
    {"G00", "G99", "G00-G99 Diseases of the nervous system"},
    {"H00", "H59", "H00-H59 Diseases of the eye and adnexa"},
    {"H60", "H95", "H60-H95 Diseases of the ear and mastoid process"},
    {"I00", "I99", "I00-I99 Diseases of the circulatory system"},
    {"J00", "J99", "J00-J99 Diseases of the respiratory system"},
    {"K00", "K95", "K00-K95 Diseases of the digestive system"},
    {"L00", "L99", "L00-L99 Diseases of the skin and subcutaneous tissue"},
    {"M00", "M99", "M00-M99 Diseases of the musculoskeletal system and connective tissue"},
    {"N00", "N99", "N00-N99 Diseases of the genitourinary system"},
    {"O00", "O9A", "O00-O9A Pregnancy, childbirth and the puerperium"},
    {"P00", "P96", "P00-P96 Certain conditions originating in the perinatal period"},
    {"Q00", "Q99", "Q00-Q99 Congenital malformations and chromosomal abnormalities"},
    {"R00", "R99", "R00-R99 Symptoms, signs and abnormal findings, not elsewhere classified"},
    {"S00", "T88", "S00-T88 Injury, poisoning and certain other consequences of external causes"},
    {"U00", "U85", "U00-U85 Codes for special purposes"},
    {"V00", "Y99", "V00-Y99 External causes of morbidity"},
    {"Z00", "Z99", "Z00-Z99 Factors influencing health status and contact with health services"},
}};

struct Keyword {
  // Lower case, and the key under which the compiled pattern is stored. If it is a stem in
  // wordForms(), only the listed forms match and not the stem itself.
  std::string_view keyword;
  // For a diagnosis this is an ICD-10 category that still goes through ICDCategory to get its
  // label; for a procedure it is the finished label.
  std::string_view result;
};
// Diagnosis keyword to ICD-10 category, tried in this order.
constexpr std::array<Keyword, 26> kDiagnosisKeywords{{
    {"diabet", "E11"},        {"obes", "E66"},      {"hypertens", "I10"},    {"high blood pressure", "I10"},
    {"coronary", "I25"},      {"heart attack", "I21"}, {"myocardial", "I21"}, {"asthma", "J45"},
    {"copd", "J44"},          {"pneumonia", "J18"}, {"influenza", "J11"},    {"flu", "J11"},
    {"covid", "U07"},         {"depress", "F32"},   {"anxiety", "F41"},      {"migraine", "G43"},
    {"epilep", "G40"},        {"osteoarthritis", "M17"}, {"arthritis", "M19"}, {"kidney disease", "N18"},
    {"cancer", "C80"},        {"carcinoma", "C80"}, {"tumor", "D49"},        {"tumour", "D49"},
    {"fracture", "S02"},      {"pregnan", "Z33"},
}};

// Procedure keyword to CPT section, tried in this order.
constexpr std::array<Keyword, 15> kProcedureKeywords{{
    {"x-ray", "CPT Radiology"},
    {"xray", "CPT Radiology"},
    {"mri", "CPT Radiology"},
    {"ct scan", "CPT Radiology"},
    {"ultrasound", "CPT Radiology"},
    {"mammogra", "CPT Radiology"},
    {"blood test", "CPT Pathology and Laboratory"},
    {"panel", "CPT Pathology and Laboratory"},
    {"biopsy", "CPT Surgery"},
    {"surgery", "CPT Surgery"},
    {"replacement", "CPT Surgery"},
    {"office visit", "CPT Evaluation and Management"},
    {"consultation", "CPT Evaluation and Management"},
    {"vaccin", "CPT Medicine"},
    {"physical therapy", "CPT Medicine"},
}};

// The words a keyword stem stands for; a keyword not listed matches itself.
struct WordForms {
  std::string_view stem;
  std::vector<std::string_view> forms;
};
// The rows hold vectors, so the table is built on the first call and then shared, instead of being
// constexpr like the others. A stem must be spelled as in the keyword tables to take effect.
const std::array<WordForms, 8>& wordForms() {
  static const std::array<WordForms, 8> kForms{{
      {"obes", {"obesity", "obese"}},
      {"diabet", {"diabetes", "diabetic", "diabetics"}},
      {"epilep", {"epilepsy", "epileptic"}},
      {"vaccin", {"vaccine", "vaccines", "vaccination", "vaccinations", "vaccinated"}},
      {"depress", {"depression", "depressive", "depressed"}},
      {"pregnan", {"pregnancy", "pregnant"}},
      {"mammogra", {"mammogram", "mammograms", "mammography"}},
      {"hypertens", {"hypertension", "hypertensive"}},
  }};
  return kForms;
}

// CPT sections by the fifth character of a code, then by its number.
struct CptLetter {
  char fifth;
  std::string_view label;
};
// CPTSection looks here before it reads a number, because a code such as 0042T has only four
// digits to give.
constexpr std::array<CptLetter, 3> kCptLetters{{
    {'F', "CPT Category II (performance measurement)"},
    {'T', "CPT Category III (emerging technology)"},
    {'U', "CPT Proprietary Laboratory Analyses"},
}};
struct CptRange {
  int lo;
  int hi;
  std::string_view label;
};
// The first range that holds the number wins. Evaluation and Management must stay ahead of
// Medicine, whose range 90281-99607 contains it: 99213 would otherwise come out as Medicine.
// Numbers in a gap, such as 10003, have no section.
constexpr std::array<CptRange, 6> kCptRanges{{
    {99202, 99499, "CPT Evaluation and Management"},
    {100, 1999, "CPT Anesthesia"},
    {10004, 69990, "CPT Surgery"},
    {70010, 79999, "CPT Radiology"},
    {80047, 89398, "CPT Pathology and Laboratory"},
    {90281, 99607, "CPT Medicine"},
}};

// Group 1 is the category without its decimal part, so E11.9 gives E11. The closing word boundary
// rejects E119, where another digit follows the category directly. Case is ignored, so the caller
// has to upper-case the group before comparing it.
constexpr std::string_view kIcdPattern = R"((?i)\b([A-Z][0-9][0-9AB])(?:\.[0-9A-TV-Z]{1,4})?\b)";
// Case counts here, so 0001f is no code. The word boundaries keep five digits from being picked
// out of a longer number such as 123456.
constexpr std::string_view kCptPattern = R"(\b([0-9]{4}[0-9FTU])\b)";
// The groups are comparator, number and unit; the first may be absent and the last empty. There is
// no place for a sign, so a negative number does not match, and neither does text after the unit.
constexpr std::string_view kLabValuePattern =
    "^\\s*(<=|>=|<|>|=)?\\s*([0-9]+(?:\\.[0-9]+)?)\\s*([A-Za-z/%\u00b5]*)\\s*$";
// Removed from procedure text before the negation test, because "without contrast" describes how a
// scan is done and does not deny it.
constexpr std::string_view kContrastPattern = R"((?i)\bwithout\s+contrast\b)";
constexpr std::string_view kNegationPattern = R"((?i)\b(no|not|denies|denied|without|negative|ruled\s+out|absence)\b)";

template <size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// One or more drug names, each with an optional dose, unit and form,
// separated by ";", ",", "+" or "and".
std::string drugListPattern() {
  std::vector<std::string_view> names;
  for (const auto& d : kDrugs) names.push_back(d.drug);
  // Sorting makes the pattern text independent of the row order in kDrugs.
  std::sort(names.begin(), names.end());
  std::string alternatives;
  for (auto n : names) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += n;
  }
  std::string d = "(?:" + alternatives +
                  R"()(?:\s+[0-9]+(?:\.[0-9]+)?\s*(?:mg|mcg|g|ml)(?:\s+(?:tablet|tablets|capsule|capsules))?)?)";
  return "(?i)^" + d + R"((?:\s*(?:[;,+]|and)\s*)" + d + ")*$";
}

// Swaps a stem for its full word forms, so "diabet" matches "diabetic" but not the bare stem. A
// keyword without forms is matched literally, with its special characters escaped. Matching is
// case-sensitive, which is why callers of the keyword tables lower-case their text first.
std::string clinicalPattern(std::string_view keyword) {
  std::string alternatives;
  for (const auto& wf : wordForms()) {
    if (wf.stem != keyword) continue;
    for (auto f : wf.forms) {
      if (!alternatives.empty()) alternatives += '|';
      alternatives += RE2::QuoteMeta(f);
    }
  }
  if (alternatives.empty()) alternatives = RE2::QuoteMeta(keyword);
  return "\\b(?:" + alternatives + ")\\b";
}

// The compiled expressions that the functions below share. The keys of the keyword map are views
// of string literals in the constant tables, so they stay valid as long as the program runs.
struct Patterns {
  RE2 icd{kIcdPattern, QuietOptions()};
  RE2 cpt{kCptPattern, QuietOptions()};
  RE2 labValue{kLabValuePattern, QuietOptions()};
  RE2 contrast{kContrastPattern, QuietOptions()};
  RE2 negation{kNegationPattern, QuietOptions()};
  RE2 drugList{drugListPattern(), QuietOptions()};
  // The pattern of every keyword, built once rather than per call.
  std::map<std::string_view, std::unique_ptr<RE2>> clinical;

  Patterns() {
    for (const auto& k : kDiagnosisKeywords) clinical.emplace(k.keyword, std::make_unique<RE2>(clinicalPattern(k.keyword), QuietOptions()));
    for (const auto& k : kProcedureKeywords) clinical.emplace(k.keyword, std::make_unique<RE2>(clinicalPattern(k.keyword), QuietOptions()));
  }
};

// One set a thread: RE2 takes a lock of the pattern's own on every
// search, which threads that share a pattern fight over.
const Patterns& patterns() {
  thread_local const Patterns kPatterns;
  return kPatterns;
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

bool hasPart(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first match of `re` in `text`: whole match and group 1.
struct Match {
  std::string_view whole;
  std::string_view group;
};
// The returned views point into `text`, so its storage must outlive the result. The group stays
// empty for a pattern that has none.
std::optional<Match> firstMatch(const RE2& re, std::string_view text) {
  re2::StringPiece sub[2];
  // RE2 fails a match when asked for more submatches than the pattern can supply, so the request
  // is held to what exists.
  int n = std::min(2, re.NumberOfCapturingGroups() + 1);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, sub, n)) return std::nullopt;
  return Match{std::string_view(sub[0].data(), sub[0].size()),
               n > 1 ? std::string_view(sub[1].data(), sub[1].size()) : std::string_view()};
}

// The first match of `re` covers all of `text`.
bool wholeMatch(const RE2& re, std::string_view text) {
  auto m = firstMatch(re, text);
  return m && m->whole.data() == text.data() && m->whole.size() == text.size();
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

// A code of three bytes as a number that orders as the code does.
constexpr uint32_t code3(std::string_view c) {
  // The casts through unsigned char stop a byte above 127 from turning into a negative number
  // where char is signed.
  return (static_cast<uint32_t>(static_cast<unsigned char>(c[0])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 8) | static_cast<unsigned char>(c[2]);
}

// The bounds of kIcdRanges as numbers: every code of the pattern, and every
// bound, has three bytes, and each health value passes here.
constexpr auto kIcdBounds = [] {
  std::array<std::pair<uint32_t, uint32_t>, kIcdRanges.size()> b{};
  for (size_t i = 0; i < kIcdRanges.size(); ++i) {
    // This runs at compile time, where reaching a throw is an error, so a bound of the wrong
    // length stops the build.
    if (kIcdRanges[i].first.size() != 3 || kIcdRanges[i].last.size() != 3) throw "an ICD bound of other than three bytes";
    b[i] = {code3(kIcdRanges[i].first), code3(kIcdRanges[i].last)};
  }
  return b;
}();

// Returns the label of the first range that holds the category. Because the blocks precede the
// chapters, E11 gets the block E08-E13, while E14 misses the blocks and falls to the chapter
// E00-E89. U86 lies in no range and gives nullopt.
std::optional<std::string> icdLabel(std::string_view category) {
  std::string cat = upperAscii(category);
  if (cat.size() == 3) {
    const uint32_t code = code3(cat);
    for (size_t i = 0; i < kIcdBounds.size(); ++i) {
      // The two arrays run in parallel, so index i means the same range in both.
      if (kIcdBounds[i].first <= code && code <= kIcdBounds[i].second) return std::string(kIcdRanges[i].label);
    }
    return std::nullopt;
  }
  // A category of any other length can't go through code3, so it is compared with the bounds as a
  // string.
  for (const auto& r : kIcdRanges) {
    if (r.first <= cat && cat <= r.last) return std::string(r.label);
  }
  return std::nullopt;
}

// The first procedure or diagnosis keyword that the lower-case text names.
template <size_t N>
const Keyword* firstKeyword(const std::array<Keyword, N>& keywords, std::string_view lowerText) {
  for (const auto& k : keywords) {
    if (ClinicalWord(lowerText, k.keyword)) return &k;
  }
  return nullptr;
}

// These column tests expect a name already normalised by HealthName. They can overlap:
// procedure_code is both a CPT column and a procedure column, so callers must test the narrower
// kind first.
bool isLabColumn(std::string_view h) { return hasPart(h, "lab_") || Analyte(h) != nullptr; }
bool isMedicationColumn(std::string_view h) {
  return hasPart(h, "medication") || hasPart(h, "prescription") || hasPart(h, "drug");
}
bool isCptColumn(std::string_view h) { return hasPart(h, "cpt") || hasPart(h, "procedure_code"); }
bool isIcdColumn(std::string_view h) { return hasPart(h, "icd") || hasPart(h, "diagnosis_code"); }
bool isProcedureColumn(std::string_view h) { return hasPart(h, "procedure") || hasPart(h, "treatment"); }

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

RE2::Options QuietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Walks whole code points, so Unicode spaces such as U+00A0 are trimmed too. The result is a view
// into `text` and keeps inner spaces.
std::string_view TrimSpace(std::string_view text) {
  // These starting values mean that nothing but white space has been seen. Text without any other
  // character leaves them crossed, and the check after the loop then returns an empty view.
  size_t start = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t c = DecodeRune(text, i);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) continue;
    if (start == text.size()) start = at;
    end = i;
  }
  if (start >= end) return text.substr(0, 0);
  return text.substr(start, end - start);
}

// Turns a column name into lower-case parts joined by underscores. LabResult becomes lab_result
// and glucose-mg.dl becomes glucose_mg_dl. Each separator yields its own underscore, so two in a
// row leave an empty part between them.
std::string HealthName(std::string_view name) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < name.size();) runes.push_back(DecodeRune(name, i));
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < runes.size(); ++i) {
    auto c = static_cast<UChar32>(runes[i]);
    if (c == '.' || c == '-' || u_isUWhiteSpace(c)) {
      out += '_';
      continue;
    }
    if (i > 0 && u_isupper(c)) {
      auto p = static_cast<UChar32>(runes[i - 1]);
      bool nextLower = i + 1 < runes.size() && u_islower(static_cast<UChar32>(runes[i + 1]));
      // A part starts at a capital after a lower-case letter, or at the last capital of a run when
      // a lower-case letter follows. ICDCode therefore splits before the second C into icd_code,
      // and DRUG stays whole. Digits are neither case, so HbA1c splits once, into hb_a1c.
      if (u_islower(p) || (u_isupper(p) && nextLower)) out += '_';
    }
    AppendRune(out, static_cast<char32_t>(u_tolower(c)));
  }
  return out;
}

bool BandKey(std::string_view text) {
  for (const auto& b : kBands) {
    if (b.key == text) return true;
  }
  return false;
}

// Compares whole parts only, so sodiumless is not sodium. The earliest part that is a key wins,
// whatever the table order: hdl_cholesterol gives the HDL band. The result is null if no part
// matches, and otherwise points into the constant table.
const Band* Analyte(std::string_view healthName) {
  size_t pos = 0;
  // Using <= lets the last part be read; an empty part, as after a trailing underscore, matches
  // nothing.
  while (pos <= healthName.size()) {
    size_t next = healthName.find('_', pos);
    if (next == std::string_view::npos) next = healthName.size();
    std::string_view part = healthName.substr(pos, next - pos);
    for (const auto& b : kBands) {
      if (!part.empty() && b.key == part) return &b.band;
    }
    pos = next + 1;
  }
  return nullptr;
}

// A name that classification also recognises as something else is excluded, so diagnosis_date is a
// health column without being health only.
bool HealthOnly(std::string_view name) { return HealthColumn(name) && ClassifyName(name, false).empty(); }

// The text must already be in the keyword's case. Table keywords use the pattern stored for this
// thread; any other keyword is compiled anew on each call, which is costly in a loop.
bool ClinicalWord(std::string_view text, std::string_view keyword) {
  const auto& clinical = patterns().clinical;
  auto it = clinical.find(keyword);
  if (it != clinical.end()) return RE2::PartialMatch(text, *it->second);
  RE2 re(clinicalPattern(keyword), QuietOptions());
  return RE2::PartialMatch(text, re);
}

// Tells whether the entire value is one coded or listed health item, with no free text around it.
// The kind of column picks the test, and only a column of no special kind tries a code of either
// sort and then the condition list.
bool StructuredHealth(std::string_view name, std::string_view value) {
  const Patterns& p = patterns();
  std::string_view v = TrimSpace(value);
  std::string h = HealthName(name);
  // Lab columns come before the negation test because "negative" and "not detected" are valid
  // results there.
  if (isLabColumn(h)) return LabBand(name, v).has_value();
  if (RE2::PartialMatch(v, p.negation)) return false;
  if (isMedicationColumn(h)) return RE2::PartialMatch(v, p.drugList);
  // Both checks are needed: CPTSection alone would accept "99213 x2", and the pattern alone would
  // accept 99999, which belongs to no section.
  if (isCptColumn(h)) return CPTSection(v).has_value() && wholeMatch(p.cpt, v);
  if (isIcdColumn(h)) return ICDCategory(v).has_value() && wholeMatch(p.icd, v);
  if (wholeMatch(p.icd, v)) return ICDCategory(v).has_value();
  if (wholeMatch(p.cpt, v)) return CPTSection(v).has_value();
  return contains(kStructuredConditions, deid::LowerCase(v));
}

}  // namespace detail

using namespace detail;  // NOLINT: this file is the tables' own user

// A stem counts anywhere in the normalised name, while an analyte must be a whole part.
bool HealthColumn(std::string_view name) {
  std::string h = HealthName(name);
  for (auto stem : kHealthStems) {
    if (hasPart(h, stem)) return true;
  }
  return Analyte(h) != nullptr;
}

// Only the first code in the text is considered. If it lies in no range the result is nullopt,
// even when a later code would have a label.
std::optional<std::string> ICDCategory(std::string_view value) {
  auto m = firstMatch(patterns().icd, TrimSpace(value));
  if (!m) return std::nullopt;
  return icdLabel(m->group);
}

std::optional<std::string> CPTSection(std::string_view value) {
  auto m = firstMatch(patterns().cpt, TrimSpace(value));
  if (!m) return std::nullopt;
  std::string_view code = m->group;
  for (const auto& l : kCptLetters) {
    // The pattern guarantees five bytes in the group, so index 4 exists.
    if (code[4] == l.fifth) return std::string(l.label);
  }
  int number = 0;
  // Only digits are left here, and they are read as decimal, so 00100 gives 100 and falls under
  // Anesthesia.
  std::from_chars(code.data(), code.data() + code.size(), number);
  for (const auto& r : kCptRanges) {
    if (number >= r.lo && number <= r.hi) return std::string(r.label);
  }
  return std::nullopt;
}

// Accepts a value only if each of its words is a known drug or a filler. One unknown word, as in
// "metformin daily", rejects the whole value, and fillers alone, as in "500 mg", give nothing.
// Digits and punctuation merely separate words.
std::optional<std::string> DrugClass(std::string_view value) {
  std::string lower = deid::LowerCase(value);
  // The set drops repeats and sorts the classes, so the output doesn't depend on the order in
  // which the drugs are written. Its views point into kDrugs and not into the local text.
  std::set<std::string_view> classes;
  std::string word;
  // Settles the word gathered so far and returns false if it is unknown. An empty word is fine,
  // since separators often follow one another.
  auto takeWord = [&]() -> bool {
    if (word.empty()) return true;
    bool known = false;
    for (const auto& d : kDrugs) {
      if (d.drug == word) {
        classes.insert(d.drugClass);
        known = true;
        break;
      }
    }
    if (!known && !contains(kDrugFillers, word)) return false;
    word.clear();
    return true;
  };
  for (size_t i = 0; i < lower.size();) {
    size_t at = i;
    char32_t c = DecodeRune(lower, i);
    if (u_isalpha(static_cast<UChar32>(c))) {
      word.append(lower, at, i - at);
    } else if (!takeWord()) {
      return std::nullopt;
    }
  }
  // Text that ends in a letter leaves its last word pending, so it has to be settled here.
  if (!takeWord() || classes.empty()) return std::nullopt;
  std::string out;
  for (auto c : classes) {
    if (!out.empty()) out += "; ";
    out += c;
  }
  return out;
}

// Reduces a lab value to a result word or to low, normal or high against the band of the column's
// analyte. A number needs an analyte in the name and a unit, either written in the value or hinted
// at by the name; if these are missing or disagree the result is nullopt.
std::optional<std::string> LabBand(std::string_view name, std::string_view value) {
  std::string word = deid::LowerCase(TrimSpace(value));
  if (contains(kLabResultWords, word)) return word;

  std::string h = HealthName(name);
  const Band* band = Analyte(h);
  re2::StringPiece comparatorPiece, numberPiece, unitPiece;
  if (band == nullptr || !RE2::FullMatch(value, patterns().labValue, &comparatorPiece, &numberPiece, &unitPiece)) {
    return std::nullopt;
  }
  std::string_view comparator(comparatorPiece.data(), comparatorPiece.size());
  std::string_view number(numberPiece.data(), numberPiece.size());
  std::string unit = deid::LowerCase(std::string_view(unitPiece.data(), unitPiece.size()));

  std::string framed = FramedWord(h);
  const UnitHint* hint = nullptr;
  for (const auto& u : kUnitHints) {
    // Framing both sides makes the hint match whole parts only. Without it g_dl would also be
    // found inside mg_dl, and every such column would seem to have two hints.
    if (!hasPart(framed, FramedWord(u.hint))) continue;
    if (hint != nullptr) return std::nullopt;  // two hints contradict each other
    hint = &u;
  }
  // The hint has to suit the analyte even when the value brings its own unit: glucose_mmol_l with
  // "85 mg/dl" is refused.
  if (hint != nullptr && hint->unit != band->unit) return std::nullopt;
  // A written unit takes precedence over the hint. With neither, this is empty and equals no
  // band's unit, so a bare number under a plain glucose column gets no band.
  std::string_view effective = !unit.empty() ? std::string_view(unit) : hint ? hint->unit : std::string_view();
  if (effective != band->unit) return std::nullopt;

  double x = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), x);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;

  // With a comparator, a level is given only if every number it allows lies on the same side of
  // the band. For glucose (70 to 99), "<70" is low, but "<=70" admits the normal 70 and "<75"
  // admits 70 to 75, so both stay empty. An "=" sign or no sign compares the number itself.
  std::string_view level;
  if (comparator == "<") {
    if (x <= band->lo) level = "low";
  } else if (comparator == ">") {
    if (x >= band->hi) level = "high";
  } else if (comparator == "<=") {
    if (x < band->lo) level = "low";
  } else if (comparator == ">=") {
    if (x > band->hi) level = "high";
  } else {
    level = x < band->lo ? "low" : x > band->hi ? "high" : "normal";
  }
  if (level.empty()) return std::nullopt;
  return std::string(band->name) + ": " + std::string(level);
}

namespace detail {

// Depends on the name alone, so one result can serve all values of a column. Several kinds may be
// set at once, and none is worked out for a column that is not health only.
HealthTable HealthTableOf(std::string_view name) {
  HealthTable t;
  t.only = HealthOnly(name);
  if (!t.only) return t;
  std::string h = HealthName(name);
  t.lab = isLabColumn(h);
  t.procedure = isProcedureColumn(h);
  t.cpt = isCptColumn(h);
  t.icd = isIcdColumn(h);
  t.medication = isMedicationColumn(h);
  return t;
}

// Maps a value to its coarse category, or to nullopt if none can be told. The table must have been
// made from the same name, because LabBand reads the name again for analyte and unit.
std::optional<std::string> GeneralizeHealthWith(const HealthTable& t, std::string_view name, std::string_view value) {
  if (!t.only) return std::nullopt;
  // Decided before the negation test, which would otherwise discard the result word "negative".
  if (t.lab) return LabBand(name, value);
  const Patterns& p = patterns();
  // This copy serves the negation test only; the lookups below read the original value. "CT scan
  // without contrast" passes once the phrase is cut and is then found by "ct scan", whereas
  // "surgery without anaesthesia" still counts as negated.
  std::string v(value);
  if (t.procedure) RE2::GlobalReplace(&v, p.contrast, "");
  if (RE2::PartialMatch(v, p.negation)) return std::nullopt;

  // Code columns stop here whatever the outcome, so "diabetes" under diagnosis_code gives nothing.
  // CPT must precede the procedure branch, because procedure_code sets both flags and would
  // otherwise go on to keywords.
  if (t.cpt) return CPTSection(value);
  if (t.icd) return ICDCategory(value);
  if (t.medication) return DrugClass(value);
  std::string lower = deid::LowerCase(value);
  if (t.procedure) {
    if (auto section = CPTSection(value)) return section;
    if (const Keyword* k = firstKeyword(kProcedureKeywords, lower)) return std::string(k->result);
    return std::nullopt;
  }
  if (auto label = ICDCategory(value)) return label;
  // The keyword's category takes the same route as a written code: "type 2 diabetic" gives E11,
  // which becomes the block E08-E13.
  if (const Keyword* k = firstKeyword(kDiagnosisKeywords, lower)) return ICDCategory(k->result);
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> GeneralizeHealth(std::string_view name, std::string_view value) {
  return detail::GeneralizeHealthWith(detail::HealthTableOf(name), name, value);
}

}  // namespace vemra::sanitize
