// format: the trust formats of the system. Strict decoding of records and
// their canonical record form; signed in-toto statements in DSSE envelopes
// with one Ed25519 signature and the registry of predicate types; the
// owner-only file layer that makes and judges private files and folders;
// the key file; validation of the catalog and of the predicates.
#ifndef VEMRA_PLATFORM_TIDEWELL_FORMAT_FORMAT_H_
#define VEMRA_PLATFORM_TIDEWELL_FORMAT_FORMAT_H_

#include "base/base.h"
#include "base/json/json.h"

namespace vemra::format {

// ===========================================================================
// Strict decoding and canonical record form
// ===========================================================================

// ===========================================================================
// Owner-only files and folders
// ===========================================================================

// ===========================================================================
// Key file
// ===========================================================================

// ===========================================================================
// Signed statements and the predicate registry
// ===========================================================================

// ===========================================================================
// Catalog and predicate validation
// ===========================================================================

// ===========================================================================
// Package records
// ===========================================================================

// The proof that ties one record to its dataset root and the package's top
// root (built and checked by commit). Hex fields are 64 lowercase digits;
// `path` and `dataset_path` list siblings deepest first and are written as
// [] (never null) for a tree of one leaf.
struct RecordProof {
  std::string dataset_id;
  int64_t index = 0;
  int64_t size = 0;
  std::string salt;
  std::vector<std::string> path;
  int64_t dataset_index = 0;
  int64_t dataset_count = 0;
  std::vector<std::string> dataset_path;
  friend bool operator==(const RecordProof&, const RecordProof&) = default;
};
VEMRA_JSON_FIELDS(RecordProof, VEMRA_F(dataset_id), VEMRA_F(index), VEMRA_F(size), VEMRA_F(salt), VEMRA_F(path),
                  VEMRA_F(dataset_index), VEMRA_F(dataset_count), VEMRA_F(dataset_path))

// A 32-byte data key wrapped with HPKE to `recipient` (built and opened by
// seal). `purpose` is "seller-self" (empty `deal_id`) or "buyer-release";
// `recipient` and `enc` are 64 and `ct` 96 lowercase hex digits.
struct WrappedKey {
  std::string purpose;
  std::string upload_id;
  std::string deal_id;
  std::string recipient;
  std::string enc;
  std::string ct;
  friend bool operator==(const WrappedKey&, const WrappedKey&) = default;
};
VEMRA_JSON_FIELDS(WrappedKey, VEMRA_F(purpose), VEMRA_F(upload_id), VEMRA_F(deal_id), VEMRA_F(recipient),
                  VEMRA_F(enc), VEMRA_F(ct))

}  // namespace vemra::format

#endif  // VEMRA_PLATFORM_TIDEWELL_FORMAT_FORMAT_H_
