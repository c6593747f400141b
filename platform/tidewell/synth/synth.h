// synth: the deterministic synthetic corpus generator of the sample tests.
//
// Generate writes, under a folder OUT, a folder `dump` of record files in
// five formats (CSV, TSV, JSON lines, a JSON document, plain text) with
// planted sensitive values and planted look-alikes, four special files (an
// image signature, an unsupported archive, a text for quarantine and a
// symbolic link), and last `truth.json`, the record of what was planted
// where. The same seed and scale always give byte-identical files: nothing
// depends on the clock, the environment, the working folder or any random
// source. A folder holding `dump` but no `truth.json` is an unfinished run.
//
//   Result<Truth> t = Generate("corpus", 1, "small");   // 8 x 250 records
//   Generate("corpus", 1, "small");   // fails: "output already exists: dump"
//   Generate("x", 1, "large");        // fails: "invalid scale \"large\""
//
// The sample-test build proves its input is such a corpus by regenerating
// it from the seed and scale of its truth record and comparing the bytes.
#ifndef VEMRA_PLATFORM_TIDEWELL_SYNTH_SYNTH_H_
#define VEMRA_PLATFORM_TIDEWELL_SYNTH_SYNTH_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"

namespace vemra::synth {

inline constexpr ErrorCode kErrScale{"invalid scale"};             // text: invalid scale "X"
inline constexpr ErrorCode kErrOutputExists{"output already exists"};  // text: ...: dump|truth.json

// Records per record-bearing file at each scale.
inline constexpr int64_t kSmallRecords = 250;
inline constexpr int64_t kDemoRecords = 6250;

// One file of `dump`, as truth.json lists it.
struct File {
  std::string path;  // relative to dump, "/"-separated
  std::string kind;
  std::string grouping_key;
  int64_t record_count = 0;
  int64_t malformed_count = 0;  // always 0
  int64_t duplicate_count = 0;
  friend bool operator==(const File&, const File&) = default;
};
VEMRA_JSON_FIELDS(File, VEMRA_F(path), VEMRA_F(kind), VEMRA_F(grouping_key), VEMRA_F(record_count),
                  VEMRA_F(malformed_count), VEMRA_F(duplicate_count))

// One planted value: a finding (kind email, phone, payment_card, ip_address,
// credential) or a hard negative (kind "inert"). `value` stands in the file
// exactly so.
struct Position {
  std::string file;
  int64_t record_index = 0;
  std::string attribute;  // column name or dotted field path ("user.email")
  std::string kind;
  std::string value;
  friend bool operator==(const Position&, const Position&) = default;
};
VEMRA_JSON_FIELDS(Position, VEMRA_F(file), VEMRA_F(record_index), VEMRA_F(attribute), VEMRA_F(kind),
                  VEMRA_F(value))

// The ground truth of a corpus, written as truth.json (standard JSON, two
// spaces, one final line feed). Readers of a corpus use only `seed`, `scale`
// and the bytes as a whole.
struct Truth {
  int64_t seed = 0;
  std::string scale;
  std::vector<File> files;                      // in writing order
  std::vector<Position> findings;               // in planting order
  std::map<std::string, int64_t> totals_by_kind;  // findings per kind
  std::vector<Position> hard_negatives;         // in planting order
};
VEMRA_JSON_FIELDS(Truth, VEMRA_F(seed), VEMRA_F(scale), VEMRA_F(files), VEMRA_F(findings),
                  VEMRA_F(totals_by_kind), VEMRA_F(hard_negatives))

// The records per file of a scale ("small" 250, "demo" 6,250); kErrScale
// with the text `invalid scale "X"` for any other value.
Result<int64_t> RecordsOf(std::string_view scale);

// Writes the corpus under `out` (which may exist and hold other things) and
// returns the Truth it wrote. Refuses, before writing anything, a bad scale
// (kErrScale) and an `out` that already holds `dump` or `truth.json`, even
// as a link (kErrOutputExists, text "output already exists: dump"). Any
// later failure (a folder, a file, a write, the link, which the platform may
// refuse) ends the run at once with that error and an empty Truth; files
// already written stay, and truth.json, published last and whole, is then
// absent. Folders are made 0755 and files 0644 (less the umask).
Result<Truth> Generate(std::string_view out, int64_t seed, std::string_view scale);
// The same, stopped with the context's error as soon as `ctx` is cancelled
// (checked between files, every few hundred records and before the truth
// record is published, so a stopped run leaves no truth.json).
Result<Truth> Generate(const Context& ctx, std::string_view out, int64_t seed, std::string_view scale);

// A 4 KiB write buffer over an open file, the writer of one generated file.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  // Buffers `bytes`, writing full buffers through; false after a write
  // failure (which Flush then returns).
  void Write(std::string_view bytes);
  Status Flush();
  Status error() const { return err_; }

 private:
  int fd_;
  std::string buf_;
  Status err_;
};

// Creates the file `path` ("/"-separated) under `root`, with its missing
// parent folders (0755), exclusively (an existing name, a link included, is
// kErrExist; 0644), lets `writer` fill it through a 4 KiB buffer, flushes and
// closes it. The first error of the writer, the flush and the close is
// returned.
Status writeFile(std::string_view root, std::string_view path, const std::function<Status(BufferedFile&)>& writer);

}  // namespace vemra::synth

#endif  // VEMRA_PLATFORM_TIDEWELL_SYNTH_SYNTH_H_
