// The seller's `upload`: hands a finished package to the marketplace for
// listing review and answers its challenge.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_UPLOAD_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_UPLOAD_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/cmd/vemra-data/cli.h"

namespace vemra::cli {

inline constexpr ErrorCode kErrAttestationKey{"attestation seller key mismatch"};
inline constexpr ErrorCode kErrOtherUpload{"market returned a different upload"};
inline constexpr ErrorCode kErrNoUploadState{"market omitted upload state"};
inline constexpr ErrorCode kErrNonceHex{"invalid hexadecimal challenge nonce"};
// DIR lacks a file that every package holds (a records folder, say): what
// upload takes, rather than the file system's text. Carries kErrNotExist.
inline constexpr ErrorCode kErrNotPackage{"not a package folder: upload takes a folder made by pack"};
// The package's private work folder is gone (a successful upload removes
// it): what to do, rather than the file system's text. Carries kErrNotExist.
inline constexpr ErrorCode kErrNoWorkFolder{
    "package work folder missing: a package is uploaded once; pack the folder again to upload anew"};
// A run that waited for another upload of the same package (its folder or
// a copy; one data directory) and then found it taken: its work folder
// gone or the upload listed. Carries the cause's identity.
inline constexpr ErrorCode kErrUploadLost{"another upload of the same package won; this one was not taken"};
// The upload's lock file in the data directory is something else: a
// folder, a link, a file with a second name, another user's file or a
// special file. Uploads could not take turns, so none goes on.
inline constexpr ErrorCode kErrUploadLockInWay{
    "the upload's lock file in the data directory is not a private file of its own (a folder, link, hard link, "
    "special file or another user's file is in the way); remove it and upload again"};

inline constexpr std::string_view kReviewMetadataSaved =
    "Review metadata saved in review-metadata.json for operator approval.\n";

// upload DIR --title T [--description D] [--category C] [--attest-rights]
// [--keep-work] [--json]: opens the package (which needs its private work
// folder), posts the upload record, answers the challenge that the returned
// nonce chooses, sends data.sealed checked against the signed digest and
// size, then keeps title, description and category in the private
// DIR/review-metadata.json and removes DIR/work unless --keep-work. With
// --attest-rights it signs the seller rights attestation with the local
// key, which must be the package's seller key, and shows its text on
// standard error first. Nothing in DIR changes before the marketplace has
// taken the sealed data. Uploads of one package (one upload id) through one
// data directory take turns under the lock file .upload-<id>.lock there
// (an upload from a data directory that cannot be written, where no lock
// file can be made, goes on without);
// one that waited and finds the package taken is refused with
// kErrUploadLost, and one whose lock name holds anything but a private
// file of its own with kErrUploadLockInWay. Usage errors 2 with the usage line (the flag
// parser's report for a flag that does not parse), refusals 1.
int uploadCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

}  // namespace vemra::cli

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_UPLOAD_H_
