/*
 * Derives challenge positions from a hash and answers with the records at those positions.
 * ChallengeIndexes turns the statement digest, nonce and dataset id into indexes that anyone
 * holding the same inputs can recompute. AnswerChallenge verifies the package, draws one list per
 * dataset, and checks the resulting samples against the commitment before returning them.
 */
#include "platform/tidewell/pack/internal.h"

namespace vemra::pack {

std::vector<int64_t> ChallengeIndexes(const Digest& statement_sha256, std::span<const uint8_t> nonce,
                                      std::string_view dataset_id, int64_t count) {
  std::vector<int64_t> out;
  if (count <= 0) return out;
  const int64_t draws = std::min<int64_t>(format::kShowcaseSize, count);
  // SHA-256(tag 0x00 || SHA-256(statement) || nonce || id || 0x00 || u32be(j))
  std::string prefix(kChallengeTag);
  prefix.push_back('\0');
  prefix += AsView(statement_sha256);
  prefix += AsView(nonce);
  prefix += dataset_id;
  prefix.push_back('\0');
  for (int64_t j = 0; j < draws; ++j) {
    std::string msg = prefix;
    for (int shift = 24; shift >= 0; shift -= 8) msg.push_back(static_cast<char>((j >> shift) & 0xff));
    Digest d = Sha256(msg);
    uint64_t v = 0;
    // Reads the first eight digest bytes big-endian; the unsigned remainder then lies in
    // 0..count-1, and repeats are kept.
    for (int b = 0; b < 8; ++b) v = (v << 8) | d[b];
    out.push_back(static_cast<int64_t>(v % static_cast<uint64_t>(count)));
  }
  return out;
}

vemra::Result<std::vector<format::Sample>> AnswerChallenge(const Context& ctx, const Bundle* bundle,
                                                           std::span<const uint8_t> nonce, std::string_view statement) {
  if (bundle == nullptr || nonce.size() != 32) return Fail(kErrNonce);
  VEMRA_TRY(detail::verifyLocal(ctx, bundle->Dir));
  VEMRA_ASSIGN(std::string on_disk, detail::readFile(detail::join(bundle->Dir, format::kCatalogStatementFile)));
  // The draws depend on the statement's exact bytes, so even an added line feed is refused.
  if (on_disk != statement) return Fail(kErrStatementMismatch);
  Digest statement_sha256 = Sha256(statement);
  std::vector<std::vector<int64_t>> lists;
  for (const DatasetState& ds : bundle->state.datasets)
    lists.push_back(ChallengeIndexes(statement_sha256, nonce, ds.id, ds.count));
  VEMRA_ASSIGN(std::vector<format::Sample> samples, Samples(*bundle, lists, format::kKindChallenge));
  for (const format::Sample& s : samples) VEMRA_TRY(VerifySample(bundle->Predicate.commitment, s));
  return samples;
}

}  // namespace vemra::pack
