// Internals of the inventory shared between its files and its tests. Other
// components include only inventory.h.
#ifndef VEMRA_PLATFORM_TIDEWELL_INVENTORY_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_INVENTORY_INTERNAL_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/inventory/inventory.h"

namespace vemra::inventory::detail {

// ---------------------------------------------------------------------------
// Paths (path.cc). Lexical rules only; nothing here touches the file system
// except absPath's working folder.
// ---------------------------------------------------------------------------

// The shortest lexically equal path: one '/' between elements, no "." and
// no "x/.." elements, no ".." at the start of an absolute path, no trailing
// '/'; "" becomes ".".
std::string cleanPath(std::string_view path);
// cleanPath(a + "/" + b); an empty element is left out.
std::string joinPath(std::string_view a, std::string_view b);
// The cleaned absolute form of `path` (joined to the working folder).
Result<std::string> absPath(std::string_view path);

// ---------------------------------------------------------------------------
// Hardened opening (open.cc)
// ---------------------------------------------------------------------------

// Opens one component `name` inside the verified folder `parent` whose
// information (read without following links) is `info`; `last` is true for
// the full path. The real opener uses O_NOFOLLOW (and O_PATH for
// ancestors); tests pass openers that change the tree between inspection
// and open.
using ComponentOpener =
    std::function<Result<UniqueFd>(int parent, const std::string& name, const struct stat& info, bool last)>;
Result<UniqueFd> openComponent(int parent, const std::string& name, const struct stat& info, bool last);

// The component-by-component open of `path` (made absolute and cleaned).
Result<UniqueFd> openCheckedPath(std::string_view path, const ComponentOpener& opener);
// openCheckedPath with openComponent: a folder or a regular file.
Result<UniqueFd> openPath(std::string_view path);
// A walked file opened for its records: the hardened open of its Path
// (OpenRegular), or the caller's descriptor `opened` of it moved back to
// its start, and a reader of the descriptor that ends after the Bytes at
// which the walk judged the file, however it grows meanwhile.
struct OpenedFile {
  UniqueFd fd;  // none when the caller's descriptor is read
  Reader reader;
};
Result<OpenedFile> openWalked(const File& file, int opened = -1);
// True when no prefix of the absolute form of `path` is a symbolic link
// (prefixes that cannot be inspected are passed over; a path that cannot
// be made absolute counts as a link).
bool noLinks(std::string_view path);

// ---------------------------------------------------------------------------
// Sniffing (sniff.cc)
// ---------------------------------------------------------------------------

inline constexpr size_t kSniffBytes = 65536;
// A sniffed kind, and for a csv or tsv file split by another delimiter
// than its kind's own (';' or '|' for csv), that delimiter; 0 otherwise.
struct Sniffed {
  Kind kind;
  char delimiter = 0;
  bool trailing = false;  // as File.TrailingSeparator
};
// `protectedColumn` as for Walk: a header naming such a column keeps its
// lines a table.
// Reads up to 65,537 bytes from `fd`'s position (and, for a "PAR1" start,
// the last four bytes) and decides the kind. Never fails.
Sniffed sniffFile(int fd, std::string_view path, const ColumnNameFunc& protectedColumn);
// The decision on the first bytes: `head` is what was read (at most
// 65,537 bytes; the file is cut when all 65,537 arrived). The "PAR1" case
// is decided by sniffFile before this.
Sniffed sniffShape(std::string_view head, std::string_view path, const ColumnNameFunc& protectedColumn);

// ---------------------------------------------------------------------------
// Delimited records and JSON objects
// ---------------------------------------------------------------------------

// base's NextDelimited with the inventory's two parse errors, kErrBareQuote
// and kErrQuote (`*pos` is then unspecified).
Result<bool> nextDelimited(std::string_view in, size_t* pos, char delim, std::vector<std::string>* fields);
// The separator that a spreadsheet's first line "sep=X" names (leading
// marks and the line end aside): X, whatever byte it is; nullopt for any
// other line.
std::optional<char> separatorLine(std::string_view line);

using json::Tok;

// Two keys of one object that are the same once their format characters
// are removed, and only then.
inline constexpr ErrorCode kErrKeysClash{"inventory: keys the same without format characters"};

// Decodes one JSON object (a jsonl line, a json element) into a flat record
// (nested objects as dotted names, arrays as their canonical text, numbers
// as written). kErrRecordLimit when it breaks a size or name-count limit;
// kErrKeysClash as above; other errors for everything else.
Result<Record> decodeObject(std::string_view bytes);
// The bytes of room that decodeObject keeps on this thread from one record
// to the next (for its list of keys).
size_t keptKeyBytes();

// ---------------------------------------------------------------------------
// Reading (read.cc)
// ---------------------------------------------------------------------------

// Read over any byte source (files, memory in tests and the fuzzer); a
// csv or tsv source is split by `delim`, 0 for its kind's own, its rows
// ending with one separator more than the header when `trailing`.
ReadResult readFrom(const Context& ctx, const Reader& source, std::string_view kind, const RecordFunc& fn,
                    char delim = 0, bool trailing = false);
ReadResult readRowsFrom(const Context& ctx, const Reader& source, std::string_view kind, const RowFunc& fn,
                        char delim = 0, bool trailing = false);
Status frameBlocksFrom(const Context& ctx, const Reader& source, std::string_view kind, size_t block_bytes,
                       const BlockFunc& fn, char delim = 0, bool trailing = false);

// ---------------------------------------------------------------------------
// Profiling (profile.cc)
// ---------------------------------------------------------------------------

// The first 8 bytes of SHA-256(bytes), big-endian (hash.cc).
uint64_t hash64(std::string_view bytes);
// The hash of a value whose SHA-256 is `d`.
uint64_t digestPrefix64(const Digest& d);
void addHash(HLL& sketch, uint64_t x);
double estimateBias(double raw);
// Adds 1 to each of bool, int, decimal, date, datetime, string that the
// non-empty `value` parses as.
void parseTypes(std::string_view value, std::array<int64_t, 6>& counts);
AttributeState& ensure(Profiler& p, std::string_view name);

}  // namespace vemra::inventory::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_INVENTORY_INTERNAL_H_
