// The package scan: the folder walked, every file spooled (spool.cc),
// the spooled files grouped into datasets with keyed ids, each dataset's
// phase run in id order (dataset.cc), and catalog.json and
// pack-report.json written.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "base/files/files.h"
#include "platform/tidewell/pack/internal.h"
#include "scanning/scanning.h"

namespace vemra::pack {
namespace {

// The id is the kind, a dash and 32 hex digits: the first 16 bytes of an HMAC keyed with the
// package's salt key. The NUL bytes keep the parts apart, so that no end of one can be read as the
// start of the next. Another salt key gives other ids for the same names.
std::string datasetID(std::span<const uint8_t> salt_key, std::string_view kind, std::string_view fingerprint) {
  std::string msg(kSchemaIDTag);
  msg.push_back('\0');
  msg += kind;
  msg.push_back('\0');
  msg += fingerprint;
  Digest mac = HmacSha256(salt_key, msg);
  return std::string(kind) + "-" + HexEncode(std::span<const uint8_t>(mac.data(), 16));
}

vemra::Result<std::string> randomUploadID(const Entropy& entropy) {
  std::array<uint8_t, 32> bytes{};
  VEMRA_TRY(entropy(bytes));
  return HexEncode(std::span<const uint8_t>(bytes.data(), 13));
}

// Never returns 0, because Run takes a seed of 0 to mean that none was given.
vemra::Result<int64_t> randomSeed(const Entropy& entropy) {
  for (;;) {
    std::array<uint8_t, 8> b{};
    VEMRA_TRY(entropy(b));
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    // Inside ±(2^53 - 1) so that pack-report.json can hold it.
    int64_t seed = static_cast<int64_t>(v % (2 * static_cast<uint64_t>(kMaxSeed) + 1)) - kMaxSeed;
    // The remainder runs from 0 to 2 * kMaxSeed, so the shift gives -kMaxSeed to kMaxSeed; a
    // remainder of exactly kMaxSeed lands on 0 and is drawn again.
    if (seed != 0) return seed;
  }
}

// Expects an absolute path: "/a/b" gives "/a", while "/a" gives "/" rather than an empty string.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace detail {

vemra::Result<pack::ScanResult> Scanner::Run(std::string_view source_in) {
  auto started = std::chrono::steady_clock::now();
  VEMRA_TRY(ctx_.Err());
  VEMRA_ASSIGN(std::string source, files::AbsolutePath(source_in));
  if (opt_.OutDir.empty()) return Fail(kErrOutDirRequired);
  VEMRA_ASSIGN(opt_.OutDir, files::AbsolutePath(opt_.OutDir));
  if (opt_.WorkDir.empty()) opt_.WorkDir = detail::join(opt_.OutDir, detail::kWorkName);
  VEMRA_ASSIGN(opt_.WorkDir, files::AbsolutePath(opt_.WorkDir));
  // Compared only once all three paths are absolute. The work folder is made before the walk, so
  // one inside the source would be walked as input.
  if (detail::within(source, opt_.OutDir) || detail::within(source, opt_.WorkDir)) return Fail(kErrInsideSource);
  if (opt_.Seed > kMaxSeed || opt_.Seed < -kMaxSeed) return Fail(kErrSeedRange);

  if (!opt_.Entropy) opt_.Entropy = SystemEntropy();
  if (opt_.UploadID.empty()) {
    VEMRA_ASSIGN(opt_.UploadID, randomUploadID(opt_.Entropy));
  }
  if (opt_.CreatedAt == 0) opt_.CreatedAt = UnixSeconds(std::chrono::system_clock::now());
  // Values filled in here stay in opt_, which is returned with the result, so the caller can read
  // the seed that was really used.
  if (opt_.Seed == 0) {
    VEMRA_ASSIGN(opt_.Seed, randomSeed(opt_.Entropy));
  }
  VEMRA_ASSIGN(saltKey_, detail::secret32(opt_.Entropy, opt_.TestSaltKey));

  VEMRA_TRY(files::MakePrivateDirs(parentOf(opt_.WorkDir)));
  // Parent folders may exist already, but the work folder must be new: a second scan into the same
  // place fails here with kErrExist.
  VEMRA_ASSIGN(UniqueFd work, files::CreatePrivateDir(opt_.WorkDir));

  pack::ScanResult out;
  out.Report.Seed = opt_.Seed;
  out.state.work_dir = opt_.WorkDir;
  out.state.salt_key = HexEncode(saltKey_.span());

  inventory::WalkResult walked = inventory::Walk(ctx_, source, opt_.Limits, sanitize::ProtectedColumn);
  VEMRA_TRY(ctx_.Err());
  skipped_ = walked.skipped;
  // Counted from the walk's own result, before later steps can add reasons to skipped_ that count
  // records instead of files.
  int64_t files_seen = static_cast<int64_t>(walked.files.size());
  for (const auto& [reason, count] : walked.skipped) files_seen += count;
  int64_t bytes_seen = 0;
  for (const inventory::File& f : walked.files) bytes_seen += f.Bytes;

  VEMRA_ASSIGN(scanning::Engine engine, scanning::New(scanning::DefaultPolicy()));

  VEMRA_TRY(spoolAll(work.get(), walked.files));

  // Holds pointers into groups_, which must not change until the dataset loop is done.
  std::map<std::string, const Group*> by_id;  // ascending byte order
  for (const auto& [key, group] : groups_) {
    std::string id = datasetID(saltKey_.span(), group.kind, group.fingerprint);
    if (!by_id.emplace(id, &group).second) return Fail(kErrDatasetIDCollision);
  }

  format::Catalog& catalog = out.Catalog;
  catalog.schema = std::string(format::kCatalogSchema);
  catalog.upload_id = opt_.UploadID;
  catalog.created_at = opt_.CreatedAt;
  catalog.source.files_seen = files_seen;
  catalog.source.bytes_seen = bytes_seen;
  // Set even when nothing was skipped, so that the optional list is present but empty.
  catalog.source.skipped = std::vector<format::Skipped>{};
  for (std::string_view l : format::kCatalogLimits) catalog.limits.emplace_back(l);

  Sampler sampler{static_cast<uint64_t>(opt_.Seed)};
  VEMRA_ASSIGN(UniqueFd records_fd, files::CreatePrivateFileAt(work.get(), detail::kRecordsName));
  OutFile records(std::move(records_fd));
  for (const auto& [id, group] : by_id) {
    VEMRA_TRY(datasetPhase(work.get(), records, id, *group, engine, sampler, out));
  }
  VEMRA_TRY(records.Close());
  VEMRA_TRY(ctx_.Err());
  if (catalog.datasets.empty() && opt_.NoRecords) opt_.NoRecords(skipped_, out.Report.Quarantined);
  for (const format::Dataset& d : catalog.datasets) {
    if (d.attributes.size() > format::kMaxCatalogAttributes) return Fail(kErrDatasetTooWide);
  }

  // Copied only after every dataset phase, so that whatever the phases add to skipped_ is
  // included.
  for (const auto& [reason, count] : skipped_) {
    if (count > 0) catalog.source.skipped->push_back({reason, count});
  }
  // A catalog without datasets fails here, before catalog.json is written; the work folder stays
  // behind.
  VEMRA_TRY(format::Validate(catalog));
  // state.json must stay readable by the strict decoder, or the package
  // could never be opened again.
  VEMRA_ASSIGN(std::string state_bytes, format::Canonical(out.state));
  // These bytes contain the salt key in hex, so they are wiped on every return from here on, the
  // early ones included.
  Cleanup clear_state([&state_bytes] { Cleanse(state_bytes.data(), state_bytes.size()); });
  if (state_bytes.size() > format::kDefaultDecodeLimit) return Fail(kErrStateTooLarge);

  VEMRA_ASSIGN(UniqueFd out_dir, detail::privateDir(opt_.OutDir));
  VEMRA_TRY(detail::writeJSON(out_dir.get(), format::kCatalogFile, catalog));
  out.Report.Files = catalog.source.files_cataloged;
  out.Report.Bytes = bytes_seen;
  out.Report.ScanMilliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  VEMRA_TRY(detail::writeJSON(out_dir.get(), detail::kReportName, out.Report));
  out.opt = opt_;
  return out;
}

// With 8 cores allowed and 3 runnable threads, this one among them, busy is 2 and the result 8 - 2
// - 1 = 5. The result is at least 1, and an unreadable load file counts as no other load.
int FreeCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  cores = std::min<int>(cores, static_cast<int>(std::max(1U, std::thread::hardware_concurrency())));
  // Cores that other runnable threads hold now are not free: the fourth
  // field of /proc/loadavg counts the runnable ones, this thread among them.
  int busy = 0;
  if (UniqueFd fd(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC)); fd.get() >= 0) {
    char buf[128] = {};
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    int runnable = 0;
    // Skips the three load averages and reads the number before the slash: "3/512" gives 3.
    if (n > 0 && std::sscanf(buf, "%*s %*s %*s %d/", &runnable) == 1) busy = std::max(0, runnable - 1);
  }
  // The reader and the merge need a core between them beside the workers.
  return std::clamp(cores - busy - 1, 1, std::max(1, cores - 1));
}

// The worker count and the bytes of spool chunks kept in memory affect speed and what lies on
// disk, not the records; with 0 held bytes every chunk goes to disk.
vemra::Result<pack::ScanResult> ScanWithWorkers(const Context& ctx, std::string_view source, Options opt, int workers,
                                                size_t held_spool_bytes) {
  Scanner scanner(ctx, opt, std::max(1, workers), held_spool_bytes);
  return scanner.Run(source);
}

}  // namespace detail

namespace {
// 0 means not forced, and Scan then asks FreeCores on each call.
std::atomic<int> forcedWorkers{0};
}  // namespace

void testing::ForceScanWorkers(int workers) { forcedWorkers.store(workers, std::memory_order_relaxed); }

vemra::Result<pack::ScanResult> Scan(const Context& ctx, std::string_view source, Options opt) {
  const int forced = forcedWorkers.load(std::memory_order_relaxed);
  return detail::ScanWithWorkers(ctx, source, std::move(opt), forced > 0 ? forced : detail::FreeCores());
}

}  // namespace vemra::pack
