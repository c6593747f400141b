// The package scan's dataset phase: one dataset's records read back from
// the spool, sanitised (on the calling thread or on workers) and committed
// in order, then its state and catalog entry.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/pack/internal.h"

namespace vemra::pack::detail {

// What one dataset gathers while its records are committed in order.
struct DatasetWork {
  DatasetWork(std::string id_in, SecretArray<32> key, std::span<const uint8_t> salt_key, UniqueFd leaf_fd)
      : id(std::move(id_in)),
        pseudonymKey(std::move(key)),
        saltKey(salt_key),
        leafOut(std::move(leaf_fd)),
        leaves(commit::NewLeafFile([this](std::string_view b) { return leafOut.Write(b); })) {}
  DatasetWork(const DatasetWork&) = delete;
  DatasetWork& operator=(const DatasetWork&) = delete;

  std::string id;
  SecretArray<32> pseudonymKey;
  HmacSha256Key saltKey;
  OutFile leafOut;
  commit::LeafFile leaves;
  commit::Builder builder;
  inventory::Profiler profiler = inventory::NewProfiler();
  sanitize::ReportTally reports;  // by output column name
  int64_t quarantined = 0;
  int64_t index = 0;  // of the next committed record
  std::vector<int64_t> reservoir;
  std::string line;  // the bundle line being written
};

// Whether a sanitised record enters the package; else it is quarantined,
// skipped as too long for any reader, or fails the scan.
bool entersPackage(const sanitize::RecordResult& rr) {
  return !rr.rejected && rr.status && rr.released && rr.canonical.size() + kSampleOverhead <= format::kMaxLineBytes;
}

// The released records of `results` that enter the package, in order
// (the thread's list, reused by its next call).
const std::vector<const inventory::Record*>& entering(std::span<const sanitize::RecordResult> results) {
  thread_local std::vector<const inventory::Record*> out;
  out.clear();
  for (const sanitize::RecordResult& rr : results) {
    if (entersPackage(rr)) out.push_back(&*rr.released);
  }
  return out;
}

// Adds sanitised records' column reports that are not in a tally (see
// sanitize::Record) to their dataset's and, for those that enter the
// package, their values to the dataset's profile.
void account(DatasetWork& w, std::span<const sanitize::RecordResult> results) {
  for (const sanitize::RecordResult& rr : results) sanitize::Merge(w.reports, rr.reports);
  inventory::Add(w.profiler, entering(results));
}

// Salts of the indexes the merge is about to commit, made ahead on another
// thread: a salt depends on its dataset and index alone. A ring of them
// runs ahead of the merge; an index not made yet is salted by the merge.
class SaltsAhead {
 public:
  // Makes up to `n` salts ahead of the merge; false when there is none to
  // make (the ring is that far ahead).
  bool Make(const DatasetWork& w, size_t n) {
    // The merge's next index, read before any slot is written: a slot is
    // written again only once the merge is past the index it held.
    const int64_t used = used_.load(std::memory_order_acquire);
    const int64_t from = std::max(made_.load(std::memory_order_relaxed), used);
    const int64_t to = std::min(used + static_cast<int64_t>(kRing), from + static_cast<int64_t>(n));
    if (from >= to) return false;
    for (int64_t i = from; i < to;) {
      const size_t at = slot(i);
      const size_t n = std::min(static_cast<size_t>(to - i), kRing - at);  // up to the ring's end
      commit::Salts(w.saltKey, w.id, static_cast<uint64_t>(i), std::span(ring_).subspan(at, n));
      i += static_cast<int64_t>(n);
    }
    made_.store(to, std::memory_order_release);
    return true;
  }
  // The salt of the merge's next index.
  Digest Take(const DatasetWork& w, int64_t index) {
    Digest salt = index < made_.load(std::memory_order_acquire)
                      ? ring_[slot(index)]
                      : commit::Salt(w.saltKey, w.id, static_cast<uint64_t>(index));
    used_.store(index + 1, std::memory_order_release);
    return salt;
  }

 private:
  static constexpr size_t kRing = 8192;
  static size_t slot(int64_t i) { return static_cast<size_t>(i) % kRing; }
  std::vector<Digest> ring_ = std::vector<Digest>(kRing);
  std::atomic<int64_t> made_{0};  // below it made; from `used_` on, still in the ring
  std::atomic<int64_t> used_{0};
};

// How many records ahead the merge fetches results, and the start of a
// result's record bytes that it fetches.
constexpr size_t kMergeAhead = 4;
constexpr size_t kPrefetchBytes = 512;

void prefetchResult(const sanitize::RecordResult& rr) {
  __builtin_prefetch(&rr);
  const std::string& c = rr.canonical;
  for (size_t at = 0; at < std::min(c.size(), kPrefetchBytes); at += 64) __builtin_prefetch(c.data() + at);
}

// The first record whose result saw the health opt-in revoked, or npos.
size_t firstRevoking(const std::vector<sanitize::RecordResult>& results) {
  for (size_t k = 0; k < results.size(); ++k) {
    for (const auto& [name, report] : results[k].reports) {
      if (report.health_opt_in == sanitize::kOptInInvalidated) return k;
    }
  }
  return std::string::npos;
}

SecretArray<32> Scanner::pseudonymKey(const std::string& id, Status* status) {
  SecretArray<32> key;
  if (opt_.TestSaltKey.has_value()) {
    // A fixed salt key asks for a repeatable package: derive the pseudonym
    // key from it, distinct per dataset and never the salt key itself.
    Digest k = HmacSha256(saltKey_.span(), "vemra-qx-test-pseudonym-v1" + std::string(1, '\0') + id);
    std::copy(k.begin(), k.end(), key.data());
    Cleanse(k.data(), k.size());
    return key;
  }
  auto fresh = detail::secret32(opt_.Entropy, std::nullopt);
  if (!fresh) {
    *status = Fail(fresh.error());
    return key;
  }
  return std::move(*fresh);
}

Status Scanner::commitRecords(DatasetWork& w, std::span<const sanitize::RecordResult> results, OutFile& records,
                              Sampler& sampler, SaltsAhead* salts) {
  // The records that enter, up to the first failure; their salts and
  // leaves are made side by side, then each is committed in order.
  thread_local std::vector<std::string_view> canonical;
  thread_local std::vector<Digest> salt_of, leaf_of;
  canonical.clear();
  Status failed;
  for (const sanitize::RecordResult& rr : results) {
    if (rr.rejected) {
      w.quarantined += 1;
      continue;
    }
    if (!rr.status) {
      failed = rr.status;
      break;
    }
    if (!rr.released) {
      failed = Fail(kErrMissingLocalRecord);
      break;
    }
    if (!entersPackage(rr)) {
      skipped_[std::string(kSkipOversize)] += 1;
      continue;
    }
    canonical.push_back(rr.canonical);  // format::Canonical(*rr.released)
  }
  const size_t n = canonical.size();
  salt_of.resize(n);
  leaf_of.resize(n);
  if (salts) {
    for (size_t k = 0; k < n; ++k) salt_of[k] = salts->Take(w, w.index + static_cast<int64_t>(k));
  } else {
    commit::Salts(w.saltKey, w.id, static_cast<uint64_t>(w.index), salt_of);
  }
  commit::Leaves(salt_of, canonical, leaf_of);
  Cleanse(salt_of.data(), n * sizeof(Digest));
  for (size_t k = 0; k < n; ++k) {
    VEMRA_TRY(w.leaves.Add(leaf_of[k]));
    if (w.index < format::kShowcaseSize) {
      w.reservoir.push_back(w.index);
    } else {
      uint64_t j = sampler.upTo(static_cast<uint64_t>(w.index));
      if (j < static_cast<uint64_t>(format::kShowcaseSize)) w.reservoir[j] = w.index;
    }
    // The id is hex and the record canonical: the fast writer's terms.
    w.line.clear();
    format::AppendBundleLine(w.line, w.id, w.index, canonical[k]);
    VEMRA_TRY(records.Write(w.line));
    w.index += 1;
  }
  w.builder.Add(std::span<const Digest>(leaf_of));
  return failed;
}

Status Scanner::sanitizeSerially(int work, const Group& group, const sanitize::Sanitizer& sanitizer, DatasetWork& w,
                                 OutFile& records, Sampler& sampler) {
  // Records are sanitised one at a time and committed a run at a time, so
  // that their hashes are made side by side.
  constexpr size_t kRun = 64;
  std::vector<sanitize::RecordResult> run;
  run.reserve(kRun);
  auto commitRun = [&]() -> Status {
    account(w, run);
    Status st = commitRecords(w, run, records, sampler);
    run.clear();
    return st;
  };
  Status read = readSpooled(work, group, [&](sanitize::Values&& values) -> Status {
    run.push_back(sanitize::Record(sanitizer, ctx_, values, w.reports));
    return run.size() == kRun ? commitRun() : Ok();
  });
  Status last = commitRun();
  VEMRA_TRY(read);
  return last;
}

Status Scanner::sanitizeInParallel(int work, const Group& group, const sanitize::Sanitizer& sanitizer,
                                   DatasetWork& w, OutFile& records, Sampler& sampler) {
  // One reader thread, `workers_` sanitising threads with a sanitiser each
  // (same rules and key, own memos), and this thread merging the results in
  // record order. The reader, mostly idle, makes the merge's salts ahead.
  // A health opt-in that one record revokes refuses every later one: the
  // merge redoes, on the shared sanitiser and in order, every record whose
  // result saw a revocation and every record after one.
  // A worker also merges its batch's reports and profiles the records that
  // enter the package, so the merge does per batch what it did per record:
  // unless a record of the batch revoked the opt-in (its records are then
  // accounted one by one, as they are redone), or the records are too wide
  // for a profile per batch (16 KiB a name).
  // A batch is one full spooled chunk, or the small chunks of files one
  // after another until they hold as many bytes (a folder of small files is
  // not handed on, profiled and merged file by file): the reader only reads
  // them, sealed; its worker opens them, reads their records and sanitises
  // them, so each record is built and taken apart on one thread.
  struct Batch {
    std::vector<std::pair<size_t, std::string>> chunks;  // file, sealed chunk
    size_t sealed_bytes = 0;
    size_t worker = 0;  // the one that filled it
    // The first failing chunk's failure, after the records before it; the
    // chunks after it are not read.
    Status read;
    std::vector<sanitize::Values> values;
    std::vector<sanitize::RecordResult> results;
    size_t first_revoking = std::string::npos;
    // The reports of the records before the first revoking one: those
    // after it saw the revocation and keep theirs.
    sanitize::ReportTally reports;
    std::optional<inventory::Profiler> profile;
  };
  constexpr size_t kProfileNames = 64;
  auto accountBatch = [](Batch& b) {
    b.first_revoking = firstRevoking(b.results);
    if (b.first_revoking != std::string::npos) return;
    b.profile = inventory::NewProfiler();
    const std::vector<const inventory::Record*>& profiled = entering(b.results);
    if (inventory::Add(*b.profile, profiled, kProfileNames) < profiled.size()) b.profile.reset();
  };
  const size_t max_in_flight = 4 * static_cast<size_t>(workers_);
  SaltsAhead salts;
  constexpr size_t kSaltsAtOnce = 1024;

  // One lock; a condition for each kind of waiter, so that a batch handed
  // on wakes one worker, a finished one only the merge, a merged one only
  // the reader.
  std::mutex mu;
  std::condition_variable work_cv, done_cv, room_cv;
  std::deque<std::pair<uint64_t, std::unique_ptr<Batch>>> todo;
  std::map<uint64_t, std::unique_ptr<Batch>> done;
  // Merged batches, freed by the workers: the merge and the reader bound
  // the pace and do not spend it on freeing. Each worker frees those it
  // filled, so that memory goes back to the allocator's cache it came from.
  std::vector<std::vector<std::unique_ptr<Batch>>> spent(static_cast<size_t>(workers_));
  size_t in_flight = 0;
  bool reader_done = false;
  bool stop = false;
  Status reader_status;

  std::vector<std::function<void()>> tasks;
  tasks.push_back([&] {
    uint64_t seq = 0;
    // Salts are made between chunks and while there is no room for one.
    auto makeWhile = [&](std::unique_lock<std::mutex>& lock, const auto& waiting) {
      while (waiting()) {
        lock.unlock();
        const bool made = salts.Make(w, kSaltsAtOnce);
        lock.lock();
        if (!made && waiting()) room_cv.wait(lock);
      }
    };
    std::unique_ptr<Batch> filling;
    auto handOn = [&]() -> Status {
      std::unique_lock<std::mutex> lock(mu);
      makeWhile(lock, [&] { return !stop && in_flight >= max_in_flight; });
      if (stop) return Fail(kErrCanceled);
      todo.emplace_back(seq++, std::move(filling));
      in_flight += 1;
      lock.unlock();
      work_cv.notify_one();
      return Ok();
    };
    Status st = readSealedSpool(work, group, [&](size_t file, std::string_view sealed) -> Status {
      if (!filling) filling = std::make_unique<Batch>();
      filling->chunks.emplace_back(file, sealed);
      filling->sealed_bytes += sealed.size();
      salts.Make(w, kSaltsAtOnce);
      return filling->sealed_bytes >= kSpoolChunkBytes ? handOn() : Ok();
    });
    // The chunks read before the end, or before a failure, go on as well.
    if (filling) {
      Status handed = handOn();
      if (st) st = handed;
    }
    std::unique_lock<std::mutex> lock(mu);
    reader_status = st;
    reader_done = true;
    work_cv.notify_all();
    done_cv.notify_all();
    makeWhile(lock, [&] { return !stop; });
  });

  for (size_t n = 0; n < static_cast<size_t>(workers_); ++n) {
    tasks.push_back([&, n] {
      sanitize::Sanitizer own = sanitize::Fork(sanitizer);
      ChunkOpener opener(files_);
      // A context of this worker's own: the engine's per-call deadline
      // contexts hang off it, not off the one every worker shares.
      const Context own_ctx = ctx_.WithCancel();
      for (;;) {
        std::pair<uint64_t, std::unique_ptr<Batch>> job;
        std::vector<std::unique_ptr<Batch>> freed;
        {
          std::unique_lock<std::mutex> lock(mu);
          work_cv.wait(lock, [&] { return stop || !todo.empty() || reader_done; });
          if (stop || todo.empty()) return;
          job = std::move(todo.front());
          todo.pop_front();
          freed.swap(spent[n]);
        }
        Batch& b = *job.second;
        b.worker = n;
        // The records of a batch merged already, built over by this one.
        if (!freed.empty()) b.values = std::move(freed.back()->values);
        freed.clear();
        size_t read = 0;
        for (const auto& [file, sealed] : b.chunks) {
          auto plain = opener.Open(file, sealed);
          b.read = plain ? unspoolChunkInto(*plain, b.values, &read) : Fail(plain.error());
          if (!b.read) break;
        }
        b.values.resize(read);
        b.results.reserve(b.values.size());
        for (const sanitize::Values& v : b.values) b.results.push_back(sanitize::Record(own, own_ctx, v, b.reports));
        accountBatch(b);
        {
          std::lock_guard<std::mutex> lock(mu);
          done.emplace(job.first, std::move(job.second));
        }
        done_cv.notify_one();
      }
    });
  }

  auto merge_all = [&]() -> Status {
    bool revoked = false;
    for (uint64_t next = 0;; ++next) {
      std::unique_ptr<Batch> batch;
      {
        std::unique_lock<std::mutex> lock(mu);
        // A reader's failure comes after every chunk it read before it,
        // as when one thread reads and sanitises.
        done_cv.wait(lock, [&] { return done.contains(next) || (reader_done && in_flight == 0); });
        auto it = done.find(next);
        if (it == done.end()) return reader_status;
        batch = std::move(it->second);
        done.erase(it);
        in_flight -= 1;
      }
      room_cv.notify_one();
      // Reports merge in any order, so those of the records before the
      // first revoking one go in at once.
      if (!revoked) sanitize::Merge(w.reports, batch->reports);
      const bool whole = !revoked && batch->first_revoking == std::string::npos;
      if (whole && batch->profile) inventory::Merge(w.profiler, *batch->profile);
      const bool profiled = whole && batch->profile.has_value();
      for (size_t k = 0; k < batch->values.size(); ++k) {
        VEMRA_TRY(ctx_.Err());
        // A worker on another core wrote the results: fetching a record's
        // bytes some records ahead hides the wait for them.
        if (k + kMergeAhead < batch->results.size()) prefetchResult(batch->results[k + kMergeAhead]);
        sanitize::RecordResult& rr = batch->results[k];
        revoked = revoked || k == batch->first_revoking;
        if (revoked) rr = sanitize::Record(sanitizer, ctx_, batch->values[k], w.reports);
        if (!whole) {
          account(w, std::span(&rr, 1));
        } else if (!profiled && entersPackage(rr)) {
          inventory::Add(w.profiler, *rr.released);
        }
      }
      VEMRA_TRY(commitRecords(w, batch->results, records, sampler, &salts));
      VEMRA_TRY(batch->read);
      std::lock_guard<std::mutex> lock(mu);
      spent[batch->worker].push_back(std::move(batch));
    }
  };
  Status merged;
  threads_.Run(std::move(tasks), [&] {
    merged = merge_all();
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    work_cv.notify_all();
    room_cv.notify_all();
  });
  return merged;
}

Status Scanner::catalogDataset(DatasetWork& w, const Group& group, pack::ScanResult& out) {
  VEMRA_ASSIGN(Digest root, w.builder.Root());
  std::sort(w.reservoir.begin(), w.reservoir.end());
  DatasetState ds;
  ds.pseudonym_key = HexEncode(w.pseudonymKey.span());
  ds.id = w.id;
  ds.count = w.index;
  ds.root = HexEncode(root);
  ds.showcase = w.reservoir;
  out.state.datasets.push_back(std::move(ds));

  inventory::ProfileMetrics metrics = inventory::Metrics(w.profiler);
  format::Dataset d;
  d.dataset_id = w.id;
  d.title = sanitize::SanitizeName("dataset");
  d.format = group.kind;
  d.file_count = static_cast<int64_t>(group.files.size());
  d.record_count = w.index;
  d.completeness_bp = metrics.completeness;
  d.validity_bp = metrics.validity;
  d.duplicate_bp = metrics.duplicates;
  d.quality_bp = metrics.quality;
  d.quarantined_records = w.quarantined;
  const std::map<std::string, sanitize::AttributeReport> reports = sanitize::Reports(w.reports);
  std::map<std::string, int64_t> all_findings;
  for (const auto& [name, r] : reports)
    for (const auto& [kind, count] : *r.findings) all_findings[kind] += count;
  d.findings = detail::findings(all_findings);
  std::set<std::string> listed;
  for (const inventory::Attribute& a : metrics.attributes) {
    format::Attribute fa;
    fa.name = a.Name;
    fa.type = a.Type;
    fa.present_bp = a.PresentBP;
    fa.distinct_estimate = a.DistinctEstimate;
    fa.validity_bp = a.ValidityBP;
    fa.min_len = a.MinLen;
    fa.max_len = a.MaxLen;
    auto it = reports.find(a.Name);
    fa.action = it == reports.end() ? std::string(sanitize::kKept) : it->second.action;
    fa.findings = it == reports.end() ? std::vector<format::Finding>{} : detail::findings(*it->second.findings);
    listed.insert(a.Name);
    d.attributes.push_back(std::move(fa));
  }
  for (const auto& [name, r] : reports) {
    // A name the profile already lists carries its merged action there;
    // a second entry would break the catalog's unique names.
    if (r.action != sanitize::kDropped || listed.count(name) != 0) continue;
    format::Attribute fa;
    fa.name = name;
    fa.type = "empty";
    fa.findings = detail::findings(*r.findings);
    fa.action = std::string(sanitize::kDropped);
    d.attributes.push_back(std::move(fa));
  }
  std::sort(d.attributes.begin(), d.attributes.end(),
            [](const format::Attribute& a, const format::Attribute& b) { return a.name < b.name; });
  d.attribute_count = static_cast<int64_t>(d.attributes.size());
  d.sample_count = static_cast<int64_t>(w.reservoir.size());
  out.Catalog.datasets.push_back(std::move(d));
  out.Catalog.source.files_cataloged += static_cast<int64_t>(group.files.size());
  out.Report.Records += w.index;
  return Ok();
}

Status Scanner::datasetPhase(int work, OutFile& records, const std::string& id, const Group& group,
                             const scanning::Engine& engine, Sampler& sampler, pack::ScanResult& out) {
  VEMRA_TRY(ctx_.Err());
  Status keyed;
  SecretArray<32> key = pseudonymKey(id, &keyed);
  VEMRA_TRY(keyed);
  VEMRA_ASSIGN(UniqueFd leaf_fd, files::CreatePrivateFileAt(work, id + std::string(detail::kLeavesSuffix)));
  DatasetWork w(id, std::move(key), saltKey_.span(), std::move(leaf_fd));
  sanitize::Sanitizer sanitizer =
      sanitize::ReleasedHeaders(sanitize::New(&engine, sanitize::ColumnRules{}, w.pseudonymKey.span()));

  if (workers_ > 1) {
    VEMRA_TRY(sanitizeInParallel(work, group, sanitizer, w, records, sampler));
  } else {
    VEMRA_TRY(sanitizeSerially(work, group, sanitizer, w, records, sampler));
  }
  VEMRA_TRY(w.leafOut.Close());
  out.Report.Quarantined += w.quarantined;
  if (w.index == 0) return Ok();
  return catalogDataset(w, group, out);
}

}  // namespace vemra::pack::detail
