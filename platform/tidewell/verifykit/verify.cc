#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
// Helpers reading and hashing record lines: with this many, the decrypting
// thread sets the pace.
constexpr unsigned kMaxLeafThreads = 3;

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

// What a run checks against: its mode, the trusted seller key and the deal.
struct mode {
  bool delivery = false;
  std::string_view trusted;  // raw, possibly empty
  std::string trustedHex;
  std::string_view deal;
};

// The folder's small files, each read once, and what they say. A file that
// is missing, a link, not regular or over its limit is an error here and
// fails the checks that need it; data.sealed and samples.jsonl are read as
// streams by their own steps.
struct inputs {
  UniqueFd folder;
  vemra::Result<std::string> catalogBytes = Fail(kErrVerificationFailed);
  format::Catalog catalog;  // empty unless catalogOk
  bool catalogOk = false;
  std::string catalogHash;  // empty when catalog.json is unreadable
  format::CatalogPredicate pred;  // empty unless statementOk
  std::string subject;            // the catalog statement's subject digest
  bool statementOk = false;
  vemra::Result<detail::Keys> keys = Fail(kErrVerificationFailed);
  std::string wrapPublicHex;  // empty without sound keys
  vemra::Result<std::string> consentText = Fail(kErrVerificationFailed);
  vemra::Result<std::string> consentEnvelope = Fail(kErrVerificationFailed);
  vemra::Result<std::string> wrappedBytes = Fail(kErrVerificationFailed);
  format::WrappedKey wrapped;
  bool wrappedOk = false;
  vemra::Result<std::string> releaseEnvelope = Fail(kErrVerificationFailed);  // delivery only
  UniqueFd sealed;  // data.sealed, open until the end
};

// The subject digest of a statement that verifies under `trusted` with
// predicate type `type`, its predicate in *p; nullopt otherwise.
template <class P>
std::optional<std::string> verifiedSubject(const vemra::Result<std::string>& envelope, std::string_view trusted,
                                           std::string_view type, P* p) {
  if (!envelope) return std::nullopt;
  auto subject = format::VerifyStatement(*envelope, trusted, type, p);
  if (!subject) return std::nullopt;
  return std::move(*subject);
}

inputs readInputs(std::string_view dir, const format::KeyFile& keyfile, const mode& m) {
  inputs in;
  std::string d(dir);
  if (!d.empty() && d.find('\0') == std::string::npos)
    in.folder.Reset(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto read = [&](std::string_view name, size_t limit) -> vemra::Result<std::string> {
    if (!in.folder.valid()) return Fail(kErrVerificationFailed);
    return detail::readFile(in.folder.get(), name, limit);
  };

  in.catalogBytes = read(format::kCatalogFile, format::kMaxCatalogBytes);
  in.catalogOk = in.catalogBytes && format::Decode(*in.catalogBytes, &in.catalog) && format::Validate(in.catalog);
  if (!in.catalogOk) in.catalog = format::Catalog{};
  if (in.catalogBytes) in.catalogHash = hash(*in.catalogBytes);

  auto subject = verifiedSubject(read(format::kCatalogStatementFile, format::kMaxEnvelopeBytes), m.trusted,
                                 format::kCatalogPredicateType, &in.pred);
  in.statementOk = subject.has_value();
  if (in.statementOk) {
    in.subject = std::move(*subject);
  } else {
    in.pred = format::CatalogPredicate{};
  }

  in.keys = detail::keys(keyfile);
  if (in.keys) in.wrapPublicHex = HexEncode(in.keys->wrap_public);

  in.consentText = read(format::kConsentTextFile, format::kMaxSmallFileBytes);
  in.consentEnvelope = read(format::kConsentStatementFile, format::kMaxEnvelopeBytes);
  in.wrappedBytes = read(m.delivery ? format::kWrappedKeyFile : format::kWrappedSelfFile, format::kMaxSmallFileBytes);
  in.wrappedOk = in.wrappedBytes && format::Decode(*in.wrappedBytes, &in.wrapped);
  if (m.delivery) in.releaseEnvelope = read(format::kKeyReleaseFile, format::kMaxEnvelopeBytes);
  if (in.folder.valid()) {
    if (auto fd = detail::openRegular(in.folder.get(), format::kSealedFile)) in.sealed = std::move(*fd);
  }
  return in;
}

// The results of the checks, in report order.
struct checks {
  bool seller = false, consent = false, release = false, digest = false, unwrap = false, keyCommit = false,
       decrypt = false, header = false, roots = false, top = false, counts = false, samples = false;
};

// After an interrupt a check that reads data.sealed or samples.jsonl and
// did not pass may have been cut short: it is left out, not told failed.
// The checks on the small files always finish.
void addChecks(Report* report, const checks& c, bool delivery, bool interrupted) {
  auto streamed = [&](std::string_view id, bool passed) {
    if (passed || !interrupted) report->Add(id, passed);
  };
  report->Add(kCheckSellerSignature, c.seller);
  report->Add(kCheckConsentBinding, c.consent);
  if (delivery) report->Add(kCheckReleaseSignature, c.release);
  streamed(kCheckCiphertextDigest, c.digest);
  report->Add(kCheckUnwrap, c.unwrap);
  report->Add(kCheckKeyCommit, c.keyCommit);
  streamed(kCheckDecrypt, c.decrypt);
  streamed(kCheckBundleHeader, c.header);
  streamed(kCheckDatasetRoots, c.roots);
  streamed(kCheckTopRoot, c.top);
  streamed(kCheckDatasetCounts, c.counts);
  streamed(kCheckSamplesInData, c.samples);
}

// seller_signature: the catalog statement binds this catalog, its upload id
// and the trusted signing key (in package mode also the key file's
// wrapping key).
bool sellerSignature(const inputs& in, const mode& m) {
  const format::CatalogPredicate& p = in.pred;
  return in.catalogOk && in.statementOk && in.subject == in.catalogHash && p.catalog_sha256 == in.catalogHash &&
         p.upload_id == in.catalog.upload_id && p.seller_sign_key == m.trustedHex &&
         (m.delivery || (in.keys && p.seller_wrap_key == in.wrapPublicHex));
}

// consent_binding: a consent text that is not blank, and a consent
// statement, both bound to the catalog statement (which must pass).
bool consentBinding(const inputs& in, const mode& m, bool seller) {
  format::ConsentPredicate cp;
  auto subject = verifiedSubject(in.consentEnvelope, m.trusted, format::kConsentPredicateType, &cp);
  const std::string& want = in.pred.consent_sha256;
  return seller && in.consentText && subject && !TrimSpace(*in.consentText).empty() &&
         hash(*in.consentText) == want && *subject == want && cp.text_sha256 == want &&
         cp.upload_id == in.pred.upload_id;
}

// release_signature: the key release binds this deal, this upload's sealed
// data and key commitment, this buyer and the wrapped key's bytes.
bool releaseSignature(const inputs& in, const mode& m) {
  format::KeyReleasePredicate rp;
  auto subject = verifiedSubject(in.releaseEnvelope, m.trusted, format::kKeyReleasePredicateType, &rp);
  const format::CatalogPredicate& p = in.pred;
  return subject && in.statementOk && in.wrappedOk && !m.deal.empty() && rp.deal_id == m.deal &&
         rp.upload_id == p.upload_id && rp.ciphertext_sha256 == p.seal.ciphertext_sha256 &&
         rp.key_commit == p.seal.key_commit && !in.wrapPublicHex.empty() && rp.buyer_wrap_key == in.wrapPublicHex &&
         rp.wrapped_sha256 == hash(*in.wrappedBytes) && *subject == hash(*in.wrappedBytes);
}

// unwrap: the data key opens for this package (and deal), into *key.
bool unwrapKey(const inputs& in, const mode& m, SecretArray<32>* key) {
  if (!in.statementOk || !in.wrappedOk || !in.keys) return false;
  auto k = seal::Unwrap(in.keys->wrap.span(), m.delivery ? seal::kPurposeBuyerRelease : seal::kPurposeSellerSelf,
                        in.pred.upload_id, in.pred.seal.ciphertext_sha256, m.deal, in.wrapped);
  if (!k) return false;
  *key = std::move(*k);
  return true;
}

// key_commit: the unwrapped key is the one the catalog statement commits to.
bool keyCommit(const inputs& in, bool unwrapped, const SecretArray<32>& key) {
  return unwrapped && HexEncode(seal::KeyCommit(key.span())) == in.pred.seal.key_commit;
}

// The samples of samples.jsonl, each proven against the top root, and
// whether the file is sound: its digest the signed one, its lines valid,
// and exactly the catalog's sample count per dataset.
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

// One tree per committed dataset, with the catalog's count beside it.
stateMap datasetStates(const inputs& in) {
  stateMap states;
  for (const format::DatasetCommitment& dc : in.pred.commitment.datasets) states[dc.dataset_id].expected = dc;
  for (const format::Dataset& d : in.catalog.datasets)
    if (auto it = states.find(d.dataset_id); it != states.end()) it->second.catalogCount = d.record_count;
  return states;
}

// The bundle's first line: this package's header. Its salt key goes to
// *salt_key.
bool readHeader(LineReader& lines, const format::CatalogPredicate& p, SecretArray<32>* salt_key) {
  std::string_view line;
  auto first = lines.Next(&line);
  if (!first || !*first) return false;
  format::BundleHeader header;
  bool ok = format::Decode(line, &header) && HexDecodeInto(header.salt_key, salt_key->span()) &&
            header.bundle == format::kBundleTag && header.upload_id == p.upload_id &&
            header.catalog_sha256 == p.catalog_sha256;
  Cleanse(header.salt_key.data(), header.salt_key.size());
  return ok;
}

// The record lines after the header, up to the first faulty one: each in
// its dataset at the next index, its leaf into the dataset's tree, its
// sample (if any) marked as seen when the bytes agree, its record to the
// output. True when every line to the end was sound. The lines are read
// and hashed on helper threads; the trees are complete on return.
bool readRecords(LineReader& lines, const HmacSha256Key& salt_key, stateMap& states, sampleMap& samples,
                 detail::Output* output) {
  auto last = states.end();  // records of one dataset come in long runs
  auto take = [&](const format::RecordLine& rl, const Digest& leaf) {
    if (last == states.end() || last->first != rl.d) last = states.find(rl.d);
    if (last == states.end() || rl.i < 0 || static_cast<uint64_t>(rl.i) != last->second.builder.Count())
      return false;
    last->second.builder.Add(leaf);
    if (auto s = samples.find(std::pair(rl.d, rl.i)); s != samples.end())
      s->second.seen = Sha256(rl.canon) == s->second.canon;
    return output == nullptr || output->Write(rl.d, rl.canon).has_value();
  };
  const unsigned cores = std::thread::hardware_concurrency();
  detail::RecordHasher records(salt_key, std::clamp(cores > 2 ? cores - 2 : 1u, 1u, kMaxLeafThreads), take);
  std::string_view line;
  for (;;) {
    auto more = lines.Next(&line);
    if (!more) return false;
    if (!*more) return records.Finish();
    if (!records.Add(line)) return false;
  }
}

// What the one pass over data.sealed found.
struct dataChecks {
  bool digest = false;   // ciphertext_digest
  bool decrypt = false;  // decrypt
  bool header = false;   // bundle_header
  bool records = false;  // every record line sound, to the end
};

// The one pass over data.sealed (with the data key when it unwrapped): a
// second thread reads it through the digest and decrypts it into the pipe,
// so the digest needs no pass of its own, and reads on to the end of the
// file after Decrypt stops early; this thread reads the bundle from the
// pipe.
dataChecks readData(const Context& ctx, const inputs& in, const SecretArray<32>* key, stateMap& states,
                    sampleMap& samples, detail::Output* output) {
  dataChecks c;
  if (!in.sealed.valid() || !in.statementOk) return c;
  const format::CatalogPredicate& p = in.pred;
  teeReader tee(detail::contextReader(ctx, FdReader(in.sealed.get())));
  auto drain = [&tee] {
    std::string buf(seal::kSealedChunkSize, '\0');
    auto span = std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    while (!tee.failed) {
      auto n = tee(span);
      if (!n || *n == 0) break;
    }
  };
  if (key != nullptr) {
    detail::Pipe pipe(kPipeSlots);
    std::thread decrypting([&] {
      Status s = seal::Decrypt([&pipe](std::string_view b) { return pipe.Write(b); },
                               [&tee](std::span<uint8_t> b) { return tee(b); }, key->span());
      pipe.CloseWrite(s ? std::nullopt : std::optional<Error>(s.error()));
      drain();
    });
    LineReader lines =
        detail::lineReader(detail::contextReader(ctx, [&pipe](std::span<uint8_t> b) { return pipe.Read(b); }));
    SecretArray<32> salt_key;
    c.header = readHeader(lines, p, &salt_key);
    if (c.header) {
      // The salt key's MAC is set up once, not per record.
      const HmacSha256Key salt_mac(salt_key.span());
      c.records = readRecords(lines, salt_mac, states, samples, output);
    }
    // A scan that stopped early leaves the rest to be dropped, so the
    // decrypting side always runs to its end and reports on all of it.
    pipe.Discard();
    std::optional<Error> err = pipe.Wait();
    decrypting.join();
    c.decrypt = !err.has_value();
  } else {
    drain();
  }
  c.digest = !tee.failed && tee.size == p.seal.ciphertext_size &&
             HexEncode(tee.sha.Finish()) == p.seal.ciphertext_sha256;
  return c;
}

// The report's row per committed dataset, in commitment order, from the
// rebuilt trees; returns their dataset leaves.
std::vector<Digest> addDatasetRows(const inputs& in, const stateMap& states, Report* report) {
  std::vector<Digest> leaves;
  for (const format::DatasetCommitment& dc : in.pred.commitment.datasets) {
    const commit::Builder& tree = states.find(dc.dataset_id)->second.builder;
    auto root = tree.Root();
    Digest r = root ? *root : Digest{};
    report->Datasets.push_back(Dataset{dc.dataset_id, static_cast<int64_t>(tree.Count()), HexEncode(r)});
    leaves.push_back(commit::DatasetLeaf(dc.dataset_id, tree.Count(), r));
  }
  return leaves;
}

// dataset_roots: every committed dataset has records and its committed root.
bool datasetRoots(const inputs& in, const Report& report, bool data) {
  bool ok = data;
  for (size_t i = 0; i < report.Datasets.size(); ++i) {
    const Dataset& row = report.Datasets[i];
    if (row.Count == 0 || row.Root != in.pred.commitment.datasets[i].root) ok = false;
  }
  return ok;
}

// dataset_counts: the same datasets in the catalog as in the commitment,
// and for each the same count in the data, the commitment and the catalog.
bool datasetCounts(const inputs& in, const stateMap& states, const Report& report, bool data) {
  bool ok = data && in.catalogOk && states.size() == in.catalog.datasets.size();
  for (size_t i = 0; i < report.Datasets.size(); ++i) {
    const format::DatasetCommitment& dc = in.pred.commitment.datasets[i];
    if (report.Datasets[i].Count != dc.count || dc.count != states.find(dc.dataset_id)->second.catalogCount)
      ok = false;
  }
  return ok;
}

// top_root: the top root rebuilt from the data is the committed one.
bool topRoot(const inputs& in, const Report& report) {
  return !report.ComputedTopRoot.empty() && report.ComputedTopRoot == in.pred.commitment.top_root;
}

// samples_in_data: samples.jsonl is sound and each of its records was
// found, byte for byte, at its place in the data.
bool samplesInData(const sampleMap& samples, bool loaded, bool data) {
  bool ok = loaded && data;
  for (const auto& [at, s] : samples)
    if (!s.seen) ok = false;
  return ok;
}

}  // namespace

namespace detail {

// Every check runs, each on what it needs, so that one broken file fails
// only the checks that read it.
Status verify(const Context& ctx, std::string_view dir, const format::KeyFile& keyfile, std::string_view trusted,
              std::string_view deal, bool delivery, std::string_view out, Report* report) {
  if (report == nullptr) return Fail(kErrVerificationFailed);
  *report = Report{};
  ReportAccess::setDeal(report, std::string(deal));
  const mode m{delivery, trusted, HexEncode(trusted), deal};
  const inputs in = readInputs(dir, keyfile, m);
  if (in.statementOk) ReportAccess::set(report, in.pred.catalog_sha256, in.pred.upload_id);

  checks c;
  c.seller = sellerSignature(in, m);
  c.consent = consentBinding(in, m, c.seller);
  if (m.delivery) c.release = releaseSignature(in, m);
  SecretArray<32> key;
  c.unwrap = unwrapKey(in, m, &key);
  c.keyCommit = keyCommit(in, c.unwrap, key);

  auto [samples, samples_loaded] = loadSamples(ctx, in.folder.get(), in.pred, in.catalog);
  stateMap states = datasetStates(in);
  auto output = Output::New(out, states.size());
  const dataChecks data =
      readData(ctx, in, c.unwrap ? &key : nullptr, states, samples, output ? output->get() : nullptr);
  c.digest = data.digest;
  c.decrypt = data.decrypt;
  c.header = data.header;
  const bool data_ok = data.decrypt && data.records;

  std::vector<Digest> leaves = addDatasetRows(in, states, report);
  c.roots = datasetRoots(in, *report, data_ok);
  c.counts = datasetCounts(in, states, *report, data_ok);
  if (data_ok) report->ComputedTopRoot = HexEncode(commit::TopRoot(leaves));
  c.top = topRoot(in, *report);
  c.samples = samplesInData(samples, samples_loaded, data_ok);
  const bool interrupted = ctx.Done();
  addChecks(report, c, m.delivery, interrupted);

  // The staged output (if any) is removed by its destructor, the key
  // cleared by its own, data.sealed closed by its descriptor.
  if (!report->Passed() || !output || interrupted) return Fail(kErrVerificationFailed);
  if (*output && !(*output)->Publish()) return Fail(kErrVerificationFailed);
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
