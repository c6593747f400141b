#include <stdlib.h>

#include <unordered_map>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/sampletest/internal.h"
#include "platform/tidewell/synth/synth.h"

namespace vemra::sampletest::detail {
namespace {

constexpr size_t kMaxTruthBytes = 64 << 20;  // a demo-scale truth record is about 20 MiB

// The lowercase hex SHA-256 of a file, read in one pass.
Result<std::string> fileDigest(const std::string& path) {
  VEMRA_ASSIGN(UniqueFd fd, files::OpenRegularFile(path));
  VEMRA_ASSIGN(FdDigest sum, Sha256Fd(Context::Background(), fd.get()));
  return HexEncode(sum.sha256);
}

// The file layer's refusal of a temporary location, marked as such.
Error tempLocation(const Error& e) { return e.Under(kErrTempLocation).WithText(e.text()); }

// A fresh private work folder "sampletest-regen-*" in the system's
// temporary location; those that killed builds left there go first. The
// location is the folder TMPDIR names once resolved, so a link to a
// trusted folder serves; the folder itself and its ancestors must be
// trusted as the file layer judges them (kErrTempLocation beside its
// error when they are not, or when there is no such folder).
Result<files::WorkFolder> makeTempDir(std::string* path) {
  const char* tmp = ::getenv("TMPDIR");
  auto base = files::ResolvedPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (!base) return Fail(tempLocation(base.error()));
  auto work = files::WorkFolder::Create(*base, "sampletest-regen-");
  if (!work) {
    const Error& e = work.error();
    const bool judged = e.Is(files::kErrUntrustedParent) || e.Is(files::kErrPathType) ||
                        e.Is(files::kErrPathNotLocal) || e.Is(kErrNotExist);
    return Fail(judged ? tempLocation(e) : e);
  }
  *path = JoinPath(*base, work->name());
  return std::move(*work);
}

// Every refusal looks alike to the caller.
std::unexpected<Error> refuse() { return Fail(kErrRealSellerData); }

// What the check needs of a truth record: the rest of it is compared as
// bytes with the regenerated one, so it is not decoded.
struct truthHeader {
  int64_t seed = 0;
  std::string scale;
};
VEMRA_JSON_FIELDS(truthHeader, VEMRA_F(seed), VEMRA_F(scale))

// A truth record with every container member shown empty ("files":[]),
// from which the header reads as from the whole record: the long lists are
// checked for their syntax only, never built into a tree (at demo scale
// that took 0.7 s, which no interrupt could cut short). Empty when the
// record is no JSON object.
std::string withContainersEmptied(std::string_view record) {
  json::Lexer lx{record};
  if (lx.Next() != json::Tok::kBeginObject) return {};
  std::string out = "{";
  for (bool first = true;; first = false) {
    json::Tok t = lx.Next();
    if (first && t == json::Tok::kEndObject) break;
    if (t != json::Tok::kString) return {};
    const std::string_view key = lx.Text();
    if (lx.Next() != json::Tok::kColon) return {};
    t = lx.Next();
    std::string_view value = lx.Text();
    if (t == json::Tok::kBeginObject || t == json::Tok::kBeginArray) {
      // The whole record nests at most as deep as the reader allows.
      bool too_deep = false;
      if (!json::SkipValue(lx, t, json::kMaxDepth - 1, &too_deep)) return {};
      value = t == json::Tok::kBeginObject ? "{}" : "[]";
    } else if (t != json::Tok::kString && t != json::Tok::kNumber && t != json::Tok::kTrue &&
               t != json::Tok::kFalse && t != json::Tok::kNull) {
      return {};
    }
    if (!first) out += ',';
    out.append(key).append(":").append(value);
    t = lx.Next();
    if (t == json::Tok::kEndObject) break;
    if (t != json::Tok::kComma) return {};
  }
  if (lx.Next() != json::Tok::kEnd) return {};
  return out + "}";
}

// The corpus's truth record as read, when the layout is a generated
// corpus's: the record folder is the root's dump, and the truth record
// names a known scale.
struct corpusTruth {
  std::string folder;
  std::string bytes;
  truthHeader truth;
};
Result<corpusTruth> readTruth(std::string_view corpus_root, std::string_view record_folder) {
  auto root = files::AbsolutePath(corpus_root);
  auto folder = files::AbsolutePath(record_folder);
  if (!root || !folder) return refuse();
  auto dump = files::AbsolutePath(JoinPath(*root, "dump"));
  if (!dump || *dump != *folder) return refuse();
  auto bytes = files::ReadRegularFile(JoinPath(*root, "truth.json"), kMaxTruthBytes);
  if (!bytes) return refuse();
  auto truth = json::ReadLenient<truthHeader>(withContainersEmptied(*bytes));
  if (!truth || !synth::RecordsOf(truth->scale)) return refuse();
  return corpusTruth{std::move(*folder), std::move(*bytes), std::move(*truth)};
}

// The comparison of one source file with its regenerated twin; false for a
// refusal.
bool sameRecords(const std::string& regen_dump, std::string_view record_folder, const std::string& path,
                 const std::string& digest) {
  auto regen = readFile(regen_dump, path);
  auto source = readFile(record_folder, path);
  if (!regen || !source || source->sha256 != digest) return false;
  std::unordered_map<std::string, int64_t> available;
  for (const record& r : regen->records) ++available[recordDigest(r)];
  for (const record& r : source->records) {
    auto it = available.find(recordDigest(r));
    if (it == available.end() || it->second == 0) return false;
    --it->second;
  }
  return true;
}

}  // namespace

Status syntheticLayout(std::string_view corpus_root, std::string_view record_folder) {
  VEMRA_TRY(readTruth(corpus_root, record_folder));
  return Ok();
}

Result<Provenance> verifySynthetic(const Context& ctx, std::string_view corpus_root, std::string_view record_folder,
                                   const std::map<std::string, std::string>& digests) {
  VEMRA_ASSIGN(corpusTruth corpus, readTruth(corpus_root, record_folder));
  const std::string& truth_bytes = corpus.bytes;
  const truthHeader& truth = corpus.truth;
  VEMRA_TRY(ctx.Err());

  std::string temp;
  VEMRA_ASSIGN(files::WorkFolder work, makeTempDir(&temp));

  // A stop is the context's error, never a refusal of the corpus.
  const std::string regen = JoinPath(temp, "corpus");
  if (!synth::Generate(ctx, regen, truth.seed, truth.scale)) {
    VEMRA_TRY(ctx.Err());
    return refuse();
  }
  VEMRA_TRY(ctx.Err());
  auto regen_truth = files::ReadRegularFile(JoinPath(regen, "truth.json"), kMaxTruthBytes);
  if (!regen_truth || *regen_truth != truth_bytes) return refuse();

  Provenance p;
  const std::string regen_dump = JoinPath(regen, "dump");
  for (const auto& [path, digest] : digests) {
    VEMRA_TRY(ctx.Err());
    auto twin = fileDigest(JoinPath(regen_dump, path));
    if (!twin) return refuse();
    p.source_files_sha256[path] = *twin;
    if (*twin == digest) continue;
    if (!sameRecords(regen_dump, corpus.folder, path, digest)) return refuse();
  }
  VEMRA_TRY(ctx.Err());
  p.generator = "vemra-qx-synth";
  p.scale = truth.scale;
  p.seed = truth.seed;
  p.verified = true;
  p.files_sha256 = digests;
  p.truth_sha256 = Sha256Hex(truth_bytes);
  return p;
}

}  // namespace vemra::sampletest::detail
