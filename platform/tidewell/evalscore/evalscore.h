// evalscore: the seller-side reader of a built sample-test folder and the
// grader of a model's predictions.
//
//   VEMRA_ASSIGN(evalscore::Store store, evalscore::Open(dir));   // "package: invalid evaluation package"
//   evalscore::Graded g = evalscore::Grade(store, FdReader(fd));
//   if (!g.status && !g.status.error().Is(evalscore::kErrDuplicateTaskID)) ...   // g.result is empty
//
// Open verifies the lab manifest and its root, every listed file, the
// private quality report's agreement with them and the tasks and hidden
// answers; every defect is the same one error, so nothing tells which
// check failed. Grade judges each task's prediction exactly as the lab's
// grader.py does: lines read as Python reads JSON (NaN, Infinity), values
// compared in Python's display text, Python's lower-casing, white space,
// decimal digits of every script, integers of any size.
#ifndef VEMRA_PLATFORM_TIDEWELL_EVALSCORE_EVALSCORE_H_
#define VEMRA_PLATFORM_TIDEWELL_EVALSCORE_EVALSCORE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"

namespace vemra::evalscore {

inline constexpr ErrorCode kErrInvalidPackage{"invalid evaluation package"};
inline constexpr ErrorCode kErrDuplicateTaskID{"duplicate task id"};
inline constexpr ErrorCode kErrInvalidPredictions{"invalid predictions"};

struct Task {
  std::string ID;
  std::string Kind;
  std::string Scoring;
  double Tolerance = 0;
};

// A verified folder.
struct Store {
  std::string root;                           // manifest root
  std::vector<Task> tasks;                    // in tasks.jsonl order
  std::map<std::string, std::string> answers;  // task id -> hidden answer
  std::map<std::string, std::string> files;    // lab-relative path -> content
};

Result<Store> Open(std::string_view folder);

struct Count {
  int64_t tasks = 0;
  int64_t correct = 0;
  double score = 0;
  friend bool operator==(const Count&, const Count&) = default;
};
VEMRA_JSON_FIELDS(Count, VEMRA_F(tasks), VEMRA_F(correct), VEMRA_F(score))

// The grade result line.
struct GradeResult {
  int64_t tasks = 0;
  int64_t correct = 0;
  double score = 0;
  std::map<std::string, Count> by_kind;
  int64_t missing = 0;
  int64_t duplicate = 0;
  int64_t unknown = 0;
  int64_t malformed_prediction_lines = 0;
  friend bool operator==(const GradeResult&, const GradeResult&) = default;
};
VEMRA_JSON_FIELDS(GradeResult, VEMRA_F(tasks), VEMRA_F(correct), VEMRA_F(score), VEMRA_F(by_kind),
                  VEMRA_F(missing), VEMRA_F(duplicate), VEMRA_F(unknown), VEMRA_F(malformed_prediction_lines))

// The result and the grading's status: kErrDuplicateTaskID comes with the
// complete result; kErrInvalidPredictions (over 10,000 non-blank lines), a
// line over 1 MiB and a read error come with an empty one.
struct Graded {
  GradeResult result;
  Status status;
};
Graded Grade(const Store& store, const Reader& predictions);

namespace detail {

bool space(char32_t c);
std::string norm(std::string_view text);
// The integer's value as plain ASCII decimal ("-123"); nullopt when the
// text is no integer.
std::optional<std::string> integer(std::string_view text);
std::optional<double> number(std::string_view text);
double ratio(int64_t a, int64_t b);
bool correct(const Task& task, std::string_view prediction, std::string_view answer);
// Python's str() of a float.
std::string pythonFloat(double x);
std::string pythonString(std::string_view text);
// The display text of a line's "prediction" member; nullopt for a line
// that is not well-formed (its "id" not a string, not one JSON object).
struct Prediction {
  std::string id;
  std::string text;
};
std::optional<Prediction> predictionLine(std::string_view line);

}  // namespace detail
}  // namespace vemra::evalscore

#endif  // VEMRA_PLATFORM_TIDEWELL_EVALSCORE_EVALSCORE_H_
