// Signing and verification of a catalog statement (a two-dataset catalog
// predicate, about 1.4 KB of statement), and validation of a catalog with
// 100 datasets of 20 attributes each.
#include <benchmark/benchmark.h>

#include "platform/tidewell/format/format.h"

namespace {

using namespace vemra;
using namespace vemra::format;

// Holds 64 bytes, the 32-byte seed followed by the public key derived from it, built on the first
// call and then shared. BM_VerifyStatement relies on this order when it cuts the public key out.
const std::string& key() {
  static const std::string k = [] {
    std::string seed(32, '\x33');
    return seed + Ed25519PublicKey(seed).value();
  }();
  return k;
}

// One 64-character string fills the key and digest fields alike, so the statement has realistic
// length without any real files behind it.
CatalogPredicate predicate() {
  const std::string h(64, 'a');
  CatalogPredicate p;
  p.upload_id = "01hzy3k9w2m4n6p8q0r2s4t6v8";
  p.seller_sign_key = p.seller_wrap_key = p.catalog_sha256 = p.samples_sha256 = p.consent_sha256 = h;
  p.commitment = Commitment{std::string(kMerkleScheme), h, {{"customers", 1000, h}, {"orders", 5000, h}}};
  p.seal = Seal{std::string(kSealScheme), h, 123456, h};
  p.sanitizer = Sanitizer{"det-1", "pol-1", h};
  return p;
}

void BM_SignStatement(benchmark::State& state) {
  // Built ahead of the loop, so filling the predicate is not timed; the digest string argument is
  // made anew on each pass and is.
  const CatalogPredicate p = predicate();
  for (auto _ : state) {
    auto env = SignStatement(key(), "catalog.json", std::string(64, 'b'), kCatalogPredicateType, p);
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_SignStatement);

void BM_VerifyStatement(benchmark::State& state) {
  const std::string env =
      SignStatement(key(), "catalog.json", std::string(64, 'b'), kCatalogPredicateType, predicate()).value();
  // Drops the seed: bytes 32 to 63 are the public key.
  const std::string pub = key().substr(32);
  for (auto _ : state) {
    // A fresh target each pass, so no pass decodes into fields left by the one before.
    CatalogPredicate got;
    auto sha = VerifyStatement(env, pub, kCatalogPredicateType, &got);
    benchmark::DoNotOptimize(sha);
  }
  // The rate counts bytes of the whole signed envelope, not of the predicate alone.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * env.size()));
}
BENCHMARK(BM_VerifyStatement);

void BM_ValidateCatalog(benchmark::State& state) {
  Catalog c;
  c.schema = std::string(kCatalogSchema);
  c.upload_id = "01hzy3k9w2m4n6p8q0r2s4t6v8";
  c.limits.assign(std::begin(kCatalogLimits), std::end(kCatalogLimits));
  Attribute attr;
  attr.type = std::string("string");
  attr.action = std::string("kept");
  Dataset proto;
  proto.title = std::string("t");
  proto.format = std::string("csv");
  proto.record_count = 10;
  proto.quality_bp = QualityBP(0, 0, 0);
  for (int a = 0; a < 20; ++a) {
    attr.name = Format("col%d", a);
    proto.attributes.push_back(attr);
  }
  // Equals the number of attributes pushed by the loop above; change both together.
  proto.attribute_count = 20;
  for (int d = 0; d < 100; ++d) {
    // Zero padding gives ds-000 to ds-099, distinct and in ascending byte order.
    proto.dataset_id = Format("ds-%03d", d);
    c.datasets.push_back(proto);
  }
  // Validate takes the struct, so the canonical form is written once, untimed, only to give the
  // throughput a size.
  const size_t bytes = Canonical(c).value().size();
  for (auto _ : state) {
    auto s = Validate(c);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValidateCatalog);

}  // namespace

BENCHMARK_MAIN();
