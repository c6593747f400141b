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

}  // namespace vemra::format

#endif  // VEMRA_PLATFORM_TIDEWELL_FORMAT_FORMAT_H_
