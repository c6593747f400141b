// Verifying a package whose sealed data holds 256 MiB of bundle lines, in
// MB/s of sealed data, with the process's peak resident memory beside it.
// The package is made by the package builder from a small folder; its data
// is then replaced by a large bundle of one dataset under the same data key
// (the catalog statement re-signed for it), so every byte is decrypted,
// scanned and hashed into the Merkle tree as in a real run. The rebuilt
// root differs from the small package's commitment: the root checks fail,
// which costs nothing extra. The bundle lines are canonical JSON, as the
// package builder writes them; a second, smaller bundle has a space after
// every field name, which is valid but not canonical and so is read by the
// strict decoder line by line (the slowest sound bundle).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/base.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/pack/pack.h"
#include "platform/tidewell/seal/seal.h"
#include "platform/tidewell/verifykit/verifykit.h"

namespace vemra {
namespace {

constexpr size_t kBundleBytes = size_t{256} << 20;
constexpr size_t kSpacedBundleBytes = size_t{64} << 20;

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
long peakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Package {
  std::string root, dir;
  format::KeyFile keys;
  int64_t sealed_size = 0;
  int64_t records = 0;
  ~Package() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

Package build(size_t bundle_bytes, bool spaced) {
  Package out;
  char tmpl[] = "/tmp/vemra-verifykit-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  out.root = tmpl;
  ::chmod(tmpl, 0700);
  std::string seed(64, '\0');
  for (int i = 0; i < 64; ++i) seed[i] = static_cast<char>(i * 7 + 3);
  out.keys = format::GenerateKeys(FixedEntropy(seed)).key_file;
  std::filesystem::create_directories(out.root + "/src");
  std::string csv = "name,city,score\n";
  for (int i = 0; i < 7; ++i) csv += Format("person%d,town%d,%d\n", i, i % 3, i);
  put(out.root + "/src/people.csv", csv);
  pack::Options o;
  o.OutDir = out.root + "/pkg";
  o.Seed = 1;
  o.UploadID = "upload00000000000000000001";
  o.CreatedAt = 1765000000;
  o.TestSaltKey = std::string(32, '\x11');
  o.TestDEK = std::string(32, '\x22');
  auto scanned = pack::Scan(Context::Background(), out.root + "/src", o);
  if (!scanned) std::abort();
  auto bundle = pack::Seal(Context::Background(), &*scanned, out.keys);
  if (!bundle || !pack::Consent(&*bundle, "I agree.", 1765000060)) std::abort();
  out.dir = o.OutDir;

  // The large bundle: the package's own header, then ten-column records
  // of one dataset, generated as they are sealed.
  std::string small;
  if (!seal::Decrypt(StringWriter(&small), StringReader(content(out.dir + "/data.sealed")),
                     std::span<const uint8_t, 32>(U8(*o.TestDEK), 32)))
    std::abort();
  std::string header = small.substr(0, small.find('\n') + 1);
  const std::string id = bundle->Predicate.commitment.datasets[0].dataset_id;
  std::string pending = header;
  size_t offered = 0, at = 0;
  int64_t index = 0;
  Reader source = [&](std::span<uint8_t> buf) -> Result<size_t> {
    const char* colon = spaced ? ": " : ":";
    while (pending.size() - at < buf.size() && offered < bundle_bytes) {
      pending.erase(0, at);
      at = 0;
      std::string line = Format("{\"d\"%s\"", colon) + id + Format("\",\"i\"%s", colon) + std::to_string(index) +
                         Format(",\"r\"%s{", colon);
      for (int c = 0; c < 10; ++c)
        line += Format("%s\"col%d\"%s\"value-%lld-%d-abcdefgh\"", c ? "," : "", c, colon,
                       static_cast<long long>(index), c);
      line += "}}\n";
      offered += line.size();
      pending += line;
      ++index;
    }
    size_t n = std::min(buf.size(), pending.size() - at);
    std::memcpy(buf.data(), pending.data() + at, n);
    at += n;
    return n;
  };
  std::array<uint8_t, 32> dek;
  dek.fill(0x22);
  UniqueFd fd(::open((out.dir + "/data.sealed.new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  auto sealed = seal::Encrypt(FdWriter(fd.get()), source, SystemEntropy(), dek);
  if (!sealed) std::abort();
  fd.Reset();
  std::filesystem::rename(out.dir + "/data.sealed.new", out.dir + "/data.sealed");
  format::CatalogPredicate pred = bundle->Predicate;
  pred.seal.ciphertext_sha256 = HexEncode(sealed->sha256);
  pred.seal.ciphertext_size = sealed->size;
  out.sealed_size = sealed->size;
  out.records = index;
  std::string pub = *format::X25519PublicKey(*HexDecode(out.keys.wrap_priv));
  auto wrapped = seal::Wrap(std::span(U8(pub), pub.size()), SystemEntropy(), dek, "seller-self", pred.upload_id,
                            pred.seal.ciphertext_sha256, "");
  auto env = format::SignStatement(*HexDecode(out.keys.sign_priv), "catalog.json", pred.catalog_sha256,
                                   format::kCatalogPredicateType, pred);
  if (!wrapped || !env) std::abort();
  put(out.dir + "/wrapped-self.json", *format::Canonical(*wrapped));
  put(out.dir + "/catalog.dsse.json", *env);
  return out;
}

// Each package is built once per process.
const Package& package() {
  static const Package p = build(kBundleBytes, false);
  return p;
}
const Package& spacedPackage() {
  static const Package p = build(kSpacedBundleBytes, true);
  return p;
}

void verify(benchmark::State& state, const Package& p) {
  for (auto _ : state) {
    verifykit::Report r;
    (void)verifykit::VerifyPackage(Context::Background(), p.dir, p.keys, "", &r);
    // Every check but the roots of the replaced data must pass.
    for (const format::Check& c : r.Checks) {
      bool root = c.id == "dataset_roots" || c.id == "top_root" || c.id == "dataset_counts" ||
                  c.id == "samples_in_data";
      if ((c.status == "pass") == root) state.SkipWithError(("unexpected " + c.id).c_str());
    }
    // Every record was read and hashed.
    if (r.Datasets.empty() || r.Datasets[0].Count != p.records) state.SkipWithError("records not all read");
  }
  state.SetBytesProcessed(state.iterations() * p.sealed_size);
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB()) / 1024.0;
}
void BM_VerifyPackage(benchmark::State& state) { verify(state, package()); }
void BM_VerifyPackageNonCanonicalLines(benchmark::State& state) { verify(state, spacedPackage()); }
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VerifyPackageNonCanonicalLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vemra

BENCHMARK_MAIN();
