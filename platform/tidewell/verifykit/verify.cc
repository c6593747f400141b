#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <utility>

#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/seal/seal.h"
#include "platform/tidewell/verifykit/internal.h"

namespace vemra::verifykit {
namespace {

// Decrypted chunks that may wait between the two threads.
constexpr size_t kPipeSlots = 4;

struct datasetState {
  commit::Builder builder;
  format::DatasetCommitment expected;
  int64_t catalogCount = -1;
};

using position = std::pair<std::string, int64_t>;
// Finds a position from a view of its dataset id, so that looking up every
// bundle line makes no copy.
struct positionLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, int64_t>(a.first, a.second) <
           std::pair<std::string_view, int64_t>(b.first, b.second);
  }
};
// A sample is kept as the digest of its canonical record, not the record.
struct sampled {
  Digest canon{};
  bool seen = false;
};
using sampleMap = std::map<position, sampled, positionLess>;
using stateMap = std::map<std::string, datasetState, std::less<>>;

std::string hash(std::string_view b) { return Sha256Hex(b); }

// A reader that also feeds every byte into a digest and a count.
struct teeReader {
  explicit teeReader(Reader from) : r(std::move(from)) {}
  Reader r;
  Sha256Stream sha;
  int64_t size = 0;
  bool failed = false;
  vemra::Result<size_t> operator()(std::span<uint8_t> out) {
    auto n = r(out);
    if (!n) {
      failed = true;
      return n;
    }
    sha.Update(AsView(out.first(*n)));
    size += static_cast<int64_t>(*n);
    return n;
  }
};

std::pair<sampleMap, bool> loadSamples(const Context& ctx, int dir, const format::CatalogPredicate& p,
                                       const format::Catalog& catalog) {
  sampleMap out;
  std::map<std::string, int64_t> wanted;
  for (const format::Dataset& d : catalog.datasets) wanted[d.dataset_id] = d.sample_count;
  auto fd = detail::openRegular(dir, format::kSamplesFile);
  if (!fd) return {std::move(out), false};
  teeReader tee(detail::contextReader(ctx, FdReader(fd->get())));
  LineReader lines = detail::lineReader([&tee](std::span<uint8_t> b) { return tee(b); });
  Digest top{};
  if (!HexDecodeInto(p.commitment.top_root, top)) return {std::move(out), false};
  std::map<std::string, int64_t> accepted;
  std::string_view line;
  for (;;) {
    auto more = lines.Next(&line);
    if (!more) return {std::move(out), false};
    if (!*more) break;
    format::Sample s;
    if (!format::Decode(line, &s)) return {std::move(out), false};
    const format::RecordProof& proof = s.proof;
    if ((s.kind != format::kKindShowcase && s.kind != format::kKindChallenge) || !s.record || proof.index < 0 ||
        proof.size < 1 || proof.dataset_index < 0 || proof.dataset_count < 1)
      return {std::move(out), false};
    int64_t& count = accepted[proof.dataset_id];
    position at{proof.dataset_id, proof.index};
    if (count >= format::kShowcaseSize || out.contains(at) || !wanted.contains(proof.dataset_id))
      return {std::move(out), false};
    auto canon = format::Canonical(*s.record);
    if (!canon || !commit::VerifyRecord(*canon, top, proof)) return {std::move(out), false};
    out.emplace(std::move(at), sampled{Sha256(*canon), false});
    ++count;
  }
  bool ok = HexEncode(tee.sha.Finish()) == p.samples_sha256;
  for (const auto& [id, want] : wanted) {
    auto it = accepted.find(id);
    if ((it == accepted.end() ? 0 : it->second) != want) ok = false;
  }
  return {std::move(out), ok};
}

// (header valid, all valid).
std::pair<bool, bool> scanBundle(LineReader& lines, stateMap& states, sampleMap& samples,
                                 detail::Output* output, const format::CatalogPredicate& p) {
  std::string_view line;
  auto first = lines.Next(&line);
  if (!first || !*first) return {false, false};
  format::BundleHeader header;
  SecretArray<32> salt_key;
  if (!format::Decode(line, &header) || !HexDecodeInto(header.salt_key, salt_key.span()) ||
      header.bundle != format::kBundleTag || header.upload_id != p.upload_id ||
      header.catalog_sha256 != p.catalog_sha256)
    return {false, false};
  Cleanse(header.salt_key.data(), header.salt_key.size());
  // The salt key's MAC is set up once, not per record.
  const HmacSha256Key salt_mac(salt_key.span());
  format::RecordLine rl;
  for (;;) {
    auto more = lines.Next(&line);
    if (!more) return {true, false};
    if (!*more) return {true, true};
    if (!format::ReadBundleLine(line, &rl)) return {true, false};
    auto st = states.find(rl.d);
    if (st == states.end() || rl.i < 0 || static_cast<uint64_t>(rl.i) != st->second.builder.Count())
      return {true, false};
    Digest salt = commit::Salt(salt_mac, rl.d, static_cast<uint64_t>(rl.i));
    st->second.builder.Add(commit::Leaf(salt, rl.canon));
    if (auto s = samples.find(std::pair(rl.d, rl.i)); s != samples.end())
      s->second.seen = Sha256(rl.canon) == s->second.canon;
    if (output != nullptr && !output->Write(rl.d, rl.canon)) return {true, false};
  }
}

}  // namespace

namespace detail {

Status verify(const Context& ctx, std::string_view dir, const format::KeyFile& keyfile, std::string_view trusted,
              std::string_view deal, bool delivery, std::string_view out, Report* report) {
  if (report == nullptr) return Fail(kErrVerificationFailed);
  *report = Report{};
  ReportAccess::setDeal(report, std::string(deal));
  const std::string trusted_hex = HexEncode(trusted);

  UniqueFd folder;
  {
    std::string d(dir);
    if (!d.empty() && d.find('\0') == std::string::npos)
      folder.Reset(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  auto read = [&](std::string_view name, size_t limit) -> vemra::Result<std::string> {
    if (!folder.valid()) return Fail(kErrVerificationFailed);
    return readFile(folder.get(), name, limit);
  };

  // 1. The catalog.
  format::Catalog catalog;
  auto catalog_bytes = read(format::kCatalogFile, format::kMaxCatalogBytes);
  bool catalog_ok = catalog_bytes && format::Decode(*catalog_bytes, &catalog) && format::Validate(catalog);
  if (!catalog_ok) catalog = format::Catalog{};
  const std::string catalog_hash = catalog_bytes ? hash(*catalog_bytes) : std::string();

  // 2. The catalog statement and the key file.
  format::CatalogPredicate pred;
  std::string subject;
  bool stmt_ok = false;
  if (auto env = read(format::kCatalogStatementFile, format::kMaxEnvelopeBytes)) {
    auto s = format::VerifyStatement(*env, trusted, format::kCatalogPredicateType, &pred);
    if (s) {
      subject = std::move(*s);
      stmt_ok = true;
    }
  }
  if (!stmt_ok) pred = format::CatalogPredicate{};
  auto keys = detail::keys(keyfile);
  const std::string wrap_public_hex = keys ? HexEncode(keys->wrap_public) : std::string();

  // 3.
  bool seller_ok = catalog_ok && stmt_ok && subject == catalog_hash && pred.catalog_sha256 == catalog_hash &&
                   pred.upload_id == catalog.upload_id && pred.seller_sign_key == trusted_hex &&
                   (delivery || (keys && pred.seller_wrap_key == wrap_public_hex));

  // 4, 5. The consent.
  bool consent_ok = false;
  {
    auto text = read(format::kConsentTextFile, format::kMaxSmallFileBytes);
    auto env = read(format::kConsentStatementFile, format::kMaxEnvelopeBytes);
    format::ConsentPredicate cp;
    std::string consent_subject;
    bool verified = false;
    if (env) {
      if (auto s = format::VerifyStatement(*env, trusted, format::kConsentPredicateType, &cp)) {
        consent_subject = std::move(*s);
        verified = true;
      }
    }
    consent_ok = seller_ok && text && verified && !TrimSpace(*text).empty() &&
                 hash(*text) == pred.consent_sha256 && consent_subject == pred.consent_sha256 &&
                 cp.text_sha256 == pred.consent_sha256 && cp.upload_id == pred.upload_id;
  }

  // 6. The wrapped key.
  if (stmt_ok) ReportAccess::set(report, pred.catalog_sha256, pred.upload_id);
  format::WrappedKey wrapped;
  auto wrapped_bytes = read(delivery ? format::kWrappedKeyFile : format::kWrappedSelfFile, format::kMaxSmallFileBytes);
  bool wrapped_ok = wrapped_bytes && format::Decode(*wrapped_bytes, &wrapped);

  // 7. The key release.
  bool release_ok = false;
  if (delivery) {
    format::KeyReleasePredicate rp;
    std::string release_subject;
    bool verified = false;
    if (auto env = read(format::kKeyReleaseFile, format::kMaxEnvelopeBytes)) {
      if (auto s = format::VerifyStatement(*env, trusted, format::kKeyReleasePredicateType, &rp)) {
        release_subject = std::move(*s);
        verified = true;
      }
    }
    release_ok = verified && stmt_ok && wrapped_ok && !deal.empty() && rp.deal_id == deal &&
                 rp.upload_id == pred.upload_id && rp.ciphertext_sha256 == pred.seal.ciphertext_sha256 &&
                 rp.key_commit == pred.seal.key_commit && !wrap_public_hex.empty() &&
                 rp.buyer_wrap_key == wrap_public_hex && rp.wrapped_sha256 == hash(*wrapped_bytes) &&
                 release_subject == hash(*wrapped_bytes);
  }

  // 8. data.sealed stays open until the end.
  UniqueFd sealed_fd;
  if (folder.valid()) {
    if (auto fd = openRegular(folder.get(), format::kSealedFile)) sealed_fd = std::move(*fd);
  }

  // 9, 10. The data key.
  SecretArray<32> key;
  bool unwrap_ok = false;
  if (stmt_ok && wrapped_ok && keys) {
    auto k = seal::Unwrap(keys->wrap.span(), delivery ? seal::kPurposeBuyerRelease : seal::kPurposeSellerSelf,
                          pred.upload_id, pred.seal.ciphertext_sha256, deal, wrapped);
    if (k) {
      key = std::move(*k);
      unwrap_ok = true;
    }
  }
  bool commit_ok = unwrap_ok && HexEncode(seal::KeyCommit(key.span())) == pred.seal.key_commit;

  // 11, 12.
  auto [samples, samples_loaded] = loadSamples(ctx, folder.get(), pred, catalog);
  stateMap states;
  for (const format::DatasetCommitment& dc : pred.commitment.datasets) states[dc.dataset_id].expected = dc;
  for (const format::Dataset& d : catalog.datasets)
    if (auto it = states.find(d.dataset_id); it != states.end()) it->second.catalogCount = d.record_count;

  // 13. The staged output.
  bool output_failed = false;
  std::unique_ptr<Output> output;
  if (auto o = Output::New(out, states.size())) {
    output = std::move(*o);
  } else {
    output_failed = true;
  }

  // 14 with 8: one pass over data.sealed. The decrypting thread reads it
  // through the digest, so the digest needs no pass of its own; it reads on
  // to the end of the file after Decrypt stops early.
  bool digest_ok = false, decrypt_ok = false, header_ok = false, scan_ok = false;
  if (sealed_fd.valid() && stmt_ok) {
    teeReader tee(contextReader(ctx, FdReader(sealed_fd.get())));
    auto drain = [&tee] {
      std::string buf(seal::kSealedChunkSize, '\0');
      auto span = std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
      while (!tee.failed) {
        auto n = tee(span);
        if (!n || *n == 0) break;
      }
    };
    if (unwrap_ok) {
      Pipe pipe(kPipeSlots);
      std::thread decrypting([&] {
        Status s = seal::Decrypt([&pipe](std::string_view b) { return pipe.Write(b); },
                                 [&tee](std::span<uint8_t> b) { return tee(b); }, key.span());
        pipe.CloseWrite(s ? std::nullopt : std::optional<Error>(s.error()));
        drain();
      });
      LineReader lines = lineReader(contextReader(ctx, [&pipe](std::span<uint8_t> b) { return pipe.Read(b); }));
      std::tie(header_ok, scan_ok) = scanBundle(lines, states, samples, output.get(), pred);
      // A scan that stopped early leaves the rest to be dropped, so the
      // decrypting side always runs to its end and reports on all of it.
      pipe.Discard();
      std::optional<Error> err = pipe.Wait();
      decrypting.join();
      decrypt_ok = !err.has_value();
    } else {
      drain();
    }
    digest_ok = !tee.failed && tee.size == pred.seal.ciphertext_size &&
                HexEncode(tee.sha.Finish()) == pred.seal.ciphertext_sha256;
  }
  const bool data_ok = decrypt_ok && scan_ok;

  // 15, 16, 17. Roots and counts.
  bool roots_ok = data_ok;
  bool counts_ok = data_ok && catalog_ok && states.size() == catalog.datasets.size();
  std::vector<Digest> leaves;
  for (const format::DatasetCommitment& dc : pred.commitment.datasets) {
    const datasetState& st = states[dc.dataset_id];
    auto root = st.builder.Root();
    Digest r = root ? *root : Digest{};
    std::string root_hex = HexEncode(r);
    report->Datasets.push_back(Dataset{dc.dataset_id, static_cast<int64_t>(st.builder.Count()), root_hex});
    if (!root || root_hex != dc.root) roots_ok = false;
    leaves.push_back(commit::DatasetLeaf(dc.dataset_id, st.builder.Count(), r));
    if (static_cast<int64_t>(st.builder.Count()) != dc.count || dc.count != st.catalogCount) counts_ok = false;
  }
  if (data_ok) report->ComputedTopRoot = HexEncode(commit::TopRoot(leaves));
  bool top_ok = !report->ComputedTopRoot.empty() && report->ComputedTopRoot == pred.commitment.top_root;

  // 18.
  bool samples_ok = samples_loaded && data_ok;
  for (const auto& [at, s] : samples)
    if (!s.seen) samples_ok = false;

  report->Add(kCheckSellerSignature, seller_ok);
  report->Add(kCheckConsentBinding, consent_ok);
  if (delivery) report->Add(kCheckReleaseSignature, release_ok);
  report->Add(kCheckCiphertextDigest, digest_ok);
  report->Add(kCheckUnwrap, unwrap_ok);
  report->Add(kCheckKeyCommit, commit_ok);
  report->Add(kCheckDecrypt, decrypt_ok);
  report->Add(kCheckBundleHeader, header_ok);
  report->Add(kCheckDatasetRoots, roots_ok);
  report->Add(kCheckTopRoot, top_ok);
  report->Add(kCheckDatasetCounts, counts_ok);
  report->Add(kCheckSamplesInData, samples_ok);

  // 19, 20. The staged output (if any) is removed by its destructor, the
  // key cleared by its own, data.sealed closed by its descriptor.
  if (!report->Passed() || output_failed || !ctx.Err()) return Fail(kErrVerificationFailed);
  if (output && !output->Publish()) return Fail(kErrVerificationFailed);
  report->Result = std::string(kResultVerified);
  return Ok();
}

}  // namespace detail

Status VerifyPackage(const Context& ctx, std::string_view dir, const format::KeyFile& keys, std::string_view out,
                     Report* report) {
  auto k = detail::keys(keys);
  std::string trusted = k ? k->sign_public : std::string();
  return detail::verify(ctx, dir, keys, trusted, "", false, out, report);
}

Status VerifyDelivery(const Context& ctx, std::string_view dir, const format::KeyFile& keys,
                      std::string_view seller_key, std::string_view deal_id, std::string_view out, Report* report) {
  return detail::verify(ctx, dir, keys, seller_key, deal_id, true, out, report);
}

}  // namespace vemra::verifykit
