/*
 * Checks a package folder against its signed catalog statement. SignedCatalog yields the verified
 * predicate, and verifyBindings then holds each file it reads to that predicate: catalog,
 * commitment, consent, sealed data, wrapped key and samples. The commitment's top root is rebuilt
 * before the samples are read, because their proofs are checked against it. The first mismatch
 * ends the check with its own error. Sealed data may take its digest from an earlier read-back
 * instead of being hashed again.
 */
#include <sys/stat.h>

#include <set>

#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/pack/internal.h"

namespace vemra::pack {
namespace {

// Turns the 64 hex digits into the 32 raw bytes that VerifyStatement is given as its key.
vemra::Result<std::string> signKey(const format::CatalogPredicate& p) {
  Digest raw{};
  VEMRA_TRY(detail::unhex(p.seller_sign_key, raw));
  return std::string(AsView(raw));
}

// data.sealed's digest and size: the read-back's while the file under that
// name has its stamp, else read again. Opened either way, so that a missing
// or wrong file fails as reading it would.
vemra::Result<detail::FileHash> sealedHash(const Context& ctx, const std::string& path,
                                           const std::shared_future<std::optional<SealedReadBack>>& read_back) {
  VEMRA_ASSIGN(UniqueFd fd, detail::openRead(path));
  // A default-made future is not valid and means there is no read-back; a valid one is waited for
  // here.
  if (read_back.valid()) {
    const std::optional<SealedReadBack>& rb = read_back.get();
    struct stat st;
    // The stamp is taken from the descriptor just opened, not from the path, so it describes the
    // very file that would otherwise be hashed.
    if (rb && ::fstat(fd.get(), &st) == 0 && detail::Stamp(st) == rb->stamp)
      return detail::FileHash{rb->sha256, rb->stamp.size};
  }
  return detail::hashFd(ctx, fd.get());
}

}  // namespace

// Reads the statement twice. The first, lenient pass only finds the key that the predicate names;
// the second verifies the envelope under that key. A valid result shows that the holder of the
// named key signed it, and leaves open who that holder is.
vemra::Result<format::CatalogPredicate> SignedCatalog(std::string_view dir) {
  VEMRA_ASSIGN(std::string bytes, detail::readFile(detail::join(dir, format::kCatalogStatementFile)));
  format::Envelope env;
  VEMRA_TRY(format::Decode(bytes, &env));
  std::optional<std::string> payload = Base64Decode(env.payload);
  if (!payload) return Fail(format::kErrPayloadEncoding);
  VEMRA_ASSIGN(format::Statement statement, json::ReadLenient<format::Statement>(*payload));
  // Empty text is not a JSON value, so a missing predicate is parsed as null.
  VEMRA_ASSIGN(format::CatalogPredicate named, json::ReadLenient<format::CatalogPredicate>(
                                                   statement.predicate.text.empty() ? "null" : statement.predicate.text));
  VEMRA_ASSIGN(std::string key, signKey(named));
  format::CatalogPredicate verified;
  VEMRA_ASSIGN(std::string subject, format::VerifyStatement(bytes, key, format::kCatalogPredicateType, &verified));
  if (subject != verified.catalog_sha256) return Fail(kErrSubjectMismatch);
  // Returns the predicate filled in by the verification, not the leniently read one.
  return verified;
}

// Accepts showcase and challenge samples alike; a caller that wants one kind must check that
// itself, as verifyBindings does.
Status VerifySample(const format::Commitment& commitment, const format::Sample& sample) {
  if (sample.kind != format::kKindShowcase && sample.kind != format::kKindChallenge) return Fail(kErrSampleKind);
  const format::RecordProof& proof = sample.proof;
  const int64_t n = static_cast<int64_t>(commitment.datasets.size());
  // Must come before the lookup below: with 3 datasets the index has to be 0 to 2 and the proof's
  // dataset count 3.
  if (proof.dataset_index < 0 || proof.dataset_index >= n || proof.dataset_count != n)
    return Fail(kErrSampleDatasetIndex);
  const format::DatasetCommitment& dc = commitment.datasets[static_cast<size_t>(proof.dataset_index)];
  if (dc.dataset_id != proof.dataset_id || dc.count != proof.size) return Fail(kErrSampleDatasetBinding);
  VEMRA_ASSIGN(Digest top, detail::unhexDigest(commitment.top_root));
  // The proof is checked over the record's canonical form, not over the text it arrived in.
  VEMRA_ASSIGN(std::string record, format::Canonical(sample.record));
  return commit::VerifyRecord(record, top, proof);
}

Status VerifyBindings(std::string_view dir, bool consent_required, const format::CatalogPredicate& p) {
  // The empty future makes the sealed file be hashed from disk.
  return detail::verifyBindings(Context::Background(), dir, consent_required, p, {});
}

Status detail::verifyBindings(const Context& ctx, std::string_view dir, bool consent_required,
                              const format::CatalogPredicate& p,
                              const std::shared_future<std::optional<SealedReadBack>>& read_back) {
  // Decoded before any file is opened, so a malformed key fails first.
  VEMRA_ASSIGN(std::string key, signKey(p));
  VEMRA_ASSIGN(std::string catalog_bytes, detail::readFile(detail::join(dir, format::kCatalogFile)));
  format::Catalog catalog;
  VEMRA_TRY(format::Decode(catalog_bytes, &catalog));
  VEMRA_TRY(format::Validate(catalog));
  // The digest is taken over the file's bytes as read, so a catalog with the same content but
  // other formatting fails.
  if (Sha256Hex(catalog_bytes) != p.catalog_sha256 || catalog.upload_id != p.upload_id ||
      catalog.created_at != p.created_at)
    return Fail(kErrCatalogBinding);

  const auto& committed = p.commitment.datasets;
  if (catalog.datasets.size() != committed.size()) return Fail(kErrCommitmentCount);
  std::vector<Digest> leaves;
  for (size_t j = 0; j < committed.size(); ++j) {
    // Entries are matched by position, so the same datasets in another order fail. The ids and
    // counts agreed here are what the showcase count at the end builds on.
    if (catalog.datasets[j].dataset_id != committed[j].dataset_id ||
        catalog.datasets[j].record_count != committed[j].count)
      return Fail(kErrCommitmentBinding);
    VEMRA_ASSIGN(Digest root, detail::unhexDigest(committed[j].root));
    leaves.push_back(commit::DatasetLeaf(committed[j].dataset_id, static_cast<uint64_t>(committed[j].count), root));
  }
  // Rebuilding the root from the listed datasets ties it to them; VerifySample then relies on that
  // root for each record.
  if (HexEncode(commit::TopRoot(leaves)) != p.commitment.top_root) return Fail(kErrTopRootBinding);

  if (consent_required) {
    VEMRA_ASSIGN(std::string text, detail::readFile(detail::join(dir, format::kConsentTextFile)));
    // Trimming only serves to refuse blank text; the digest covers the text with its outer spaces.
    if (TrimSpace(text).empty() || Sha256Hex(text) != p.consent_sha256) return Fail(kErrConsentTextBinding);
    VEMRA_ASSIGN(std::string consent_env, detail::readFile(detail::join(dir, format::kConsentStatementFile)));
    format::ConsentPredicate consent;
    VEMRA_ASSIGN(std::string subject,
                 format::VerifyStatement(consent_env, key, format::kConsentPredicateType, &consent));
    // The statement must name the same text as the predicate, both as subject and in its body, and
    // belong to this upload.
    if (subject != p.consent_sha256 || consent.text_sha256 != p.consent_sha256 || consent.upload_id != p.upload_id)
      return Fail(kErrConsentStatementBinding);
  }

  VEMRA_ASSIGN(detail::FileHash sealed, sealedHash(ctx, detail::join(dir, format::kSealedFile), read_back));
  if (sealed.sha256 != p.seal.ciphertext_sha256 || sealed.size != p.seal.ciphertext_size)
    return Fail(kErrCiphertextBinding);

  VEMRA_ASSIGN(std::string wrapped_bytes, detail::readFile(detail::join(dir, format::kWrappedSelfFile)));
  format::WrappedKey wrapped;
  VEMRA_TRY(format::Decode(wrapped_bytes, &wrapped));
  // This copy of the key is wrapped for the seller, so it must name no deal and carry the seller's
  // own wrapping key as recipient.
  if (wrapped.purpose != "seller-self" || wrapped.upload_id != p.upload_id || !wrapped.deal_id.empty() ||
      wrapped.recipient != p.seller_wrap_key)
    return Fail(kErrWrapBinding);
  std::optional<std::string> enc = HexDecode(wrapped.enc);
  // The sizes are of the decoded bytes: 64 hex digits here and 96 for ct. The wrapped key is
  // checked for form only and is not opened.
  if (!enc || enc->size() != 32) return Fail(kErrWrapEnc);
  std::optional<std::string> ct = HexDecode(wrapped.ct);
  if (!ct || ct->size() != 48) return Fail(kErrWrapCt);

  const std::string samples_path = detail::join(dir, format::kSamplesFile);
  VEMRA_ASSIGN(detail::FileHash samples_hash, detail::hashFile(samples_path));
  if (samples_hash.sha256 != p.samples_sha256) return Fail(kErrSamplesBinding);

  VEMRA_ASSIGN(UniqueFd samples_fd, detail::openRead(samples_path));
  // Reads one sample at a time, so the whole file need not be held as parsed samples; a line over
  // the limit fails with kErrLineTooLong.
  LineReader lines(FdReader(samples_fd.get()), format::kMaxPackageFileBytes, kErrLineTooLong, LastLine::kRefuse,
                   LineCr::kKeep);
  std::map<std::string, int64_t> seen_count;
  std::map<std::string, std::set<int64_t>> seen;
  std::string_view line;
  for (;;) {
    VEMRA_ASSIGN(bool more, lines.Next(&line));
    if (!more) break;
    format::Sample sample;
    VEMRA_TRY(format::Decode(line, &sample));
    if (sample.kind != format::kKindShowcase) return Fail(kErrExpectedShowcase);
    VEMRA_TRY(VerifySample(p.commitment, sample));
    // The insert reports false for an index already seen in this dataset. Without this, one record
    // listed twice would count as two.
    if (!seen[sample.proof.dataset_id].insert(sample.proof.index).second) return Fail(kErrDuplicateShowcase);
    seen_count[sample.proof.dataset_id] += 1;
  }
  for (const format::Dataset& d : catalog.datasets) {
    // A dataset with fewer records than kShowcaseSize must show all of them; a larger one shows
    // exactly kShowcaseSize.
    int64_t want = std::min<int64_t>(d.record_count, format::kShowcaseSize);
    auto it = seen_count.find(d.dataset_id);
    // A dataset without samples counts as 0, which passes only if it has no records to show.
    int64_t got = it == seen_count.end() ? 0 : it->second;
    if (got != want || d.sample_count != want) return Fail(kErrShowcaseCount);
  }
  return Ok();
}

// Requires consent and hashes the sealed file under the caller's context.
Status detail::verifyLocal(const Context& ctx, std::string_view dir) {
  VEMRA_ASSIGN(format::CatalogPredicate p, SignedCatalog(dir));
  return detail::verifyBindings(ctx, dir, true, p, {});
}

Status VerifyLocal(std::string_view dir) { return detail::verifyLocal(Context::Background(), dir); }

// Reads the signed predicate from the folder again instead of using the one in the bundle; only
// the read-back of the sealed file is taken from it.
Status VerifyLocal(const Bundle& bundle) {
  VEMRA_ASSIGN(format::CatalogPredicate p, SignedCatalog(bundle.Dir));
  return detail::verifyBindings(Context::Background(), bundle.Dir, true, p, bundle.sealed_read);
}

}  // namespace vemra::pack
