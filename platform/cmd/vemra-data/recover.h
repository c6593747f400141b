// The recover command: an encrypted backup of the seller's historical key
// versions, and its restore into a new private folder, held against a
// restore context that the seller obtains from an independent, current
// source (never from the backup itself).
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_RECOVER_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_RECOVER_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/cmd/vemra-data/cli.h"
#include "platform/tidewell/recovery/recovery.h"

namespace vemra::cli {

inline constexpr std::string_view kRecoverSummary = "encrypted historical key backup/recovery (recover --help)";
inline constexpr std::string_view kRecoverUsage =
    "Usage: vemra-data recover backup --state FILE --password-file FILE --out FILE\n"
    "       vemra-data recover restore --backup FILE --context FILE --password-file FILE --out NEW_DIRECTORY\n"
    "The backup state is the JSON of the backup state record; password files must be private regular files of "
    "12 to 4,096 bytes, used verbatim.\n"
    "The restore context has the schema \"vemra-seller-recovery-context-v1\" and contains policy, publication, "
    "history and artifact_paths.\n"
    "The context must be supplied by an independently authenticated CURRENT account/key/publication authority, "
    "never recovered from the backup.\n"
    "publication is the publication trust record (public signing keys in base64); policy is the restore policy "
    "record.\n"
    "artifact_paths maps every published artifact id to its existing exact-byte file; all historical key versions "
    "are retained.\n"
    "Restoration writes version-N.json keys and recovery.json evidence into a new private directory; a historical "
    "key is selected explicitly with the existing commands.\n"
    "Recovery does not restore credentials, consent, rights, entitlements or payment state; release still requires "
    "current server authorisation.\n"
    "Sign-out preserves keys; deleting keys is a separate explicit operation that can make artifacts unrecoverable "
    "without a valid backup.\n";
// The one line of every refusal, whatever its cause.
inline constexpr std::string_view kRecoveryRefusal = "recover: refused; no private material or input details printed\n";
inline constexpr std::string_view kRecoverySuccess = "{\"status\":\"ok\",\"rights_restored\":false}\n";

inline constexpr std::string_view kRecoveryContextSchema = "vemra-seller-recovery-context-v1";
inline constexpr std::string_view kRecoveryEvidenceSchema = "vemra-seller-recovery-evidence-v1";

// Limits of the inputs.
inline constexpr size_t kMaxRecoveryInput = 8388608;      // state, context, backup file
inline constexpr size_t kMaxArtifactInput = 67108864;     // one artifact file
inline constexpr size_t kMaxArtifactsTotal = 67108864;    // all artifact files together

// Why a restore input or context was refused. They never reach the user,
// who sees kRecoveryRefusal; they are for the code that calls the checks.
inline constexpr ErrorCode kErrRecoveryInputType{"recovery input type"};
inline constexpr ErrorCode kErrRecoveryInputIdentity{"recovery input identity/permissions"};
inline constexpr ErrorCode kErrRecoveryInputSize{"recovery input size"};
inline constexpr ErrorCode kErrRecoveryInputJSON{"recovery input json"};
inline constexpr ErrorCode kErrRecoveryContextBinding{"recovery context binding"};
inline constexpr ErrorCode kErrRecoveryKeySet{"recovery publication key set"};
inline constexpr ErrorCode kErrRecoveryKeyIdentity{"recovery publication key identity"};
inline constexpr ErrorCode kErrRecoveryMissingArtifact{"recovery missing artifact"};
inline constexpr ErrorCode kErrRecoveryArtifactBudget{"recovery artifact budget"};
inline constexpr ErrorCode kErrRecoveryHistoricalBinding{"recovery historical artifact binding"};

// The restore context (no part of this tool writes one; the user supplies it).
struct recoveryContext {
  std::string schema;  // kRecoveryContextSchema
  recovery::RestorePolicy policy;
  recovery::PublicationTrust publication;
  std::vector<recovery::PublicationReceipt> history;
  std::map<std::string, std::string> artifact_paths;  // artifact id -> file of its exact bytes
};
VEMRA_JSON_FIELDS(recoveryContext, VEMRA_F(schema), VEMRA_F(policy), VEMRA_F(publication), VEMRA_F(history),
                  VEMRA_F(artifact_paths))

// recovery.json in the restored folder.
struct recoveryEvidence {
  std::string schema;  // kRecoveryEvidenceSchema
  std::string account;
  std::string origin;
  uint64_t epoch = 0;
  recovery::PublicationCheckpoint publication;
  std::vector<recovery::ArtifactBinding> artifacts;
};
VEMRA_JSON_FIELDS(recoveryEvidence, VEMRA_F(schema), VEMRA_F(account), VEMRA_F(origin), VEMRA_F(epoch),
                  VEMRA_F(publication), VEMRA_F(artifacts))

// The checked read of one input: a regular file reached without a link
// (kErrRecoveryInputType), the object judged before and after it is opened,
// owner-only when `private_file` (kErrRecoveryInputIdentity), of at most
// `limit` bytes (kErrRecoveryInputSize). Private inputs are judged by the
// owner-only file layer, ancestors included. The result may be secret: it
// is never in a string's inline buffer, so moving it leaves no copy behind;
// on failure nothing read is left.
Result<std::string> recoveryRead(const std::string& path, size_t limit, bool private_file);

// Binds a restored state to its restore context, reading the artifact files
// the context names. Checks, in order, each with its reason: the schema, the
// publication's account and origin equal to the state's and as many
// artifact paths as bindings (kErrRecoveryContextBinding); as many
// publication keys as policy keys (kErrRecoveryKeySet); each policy key's
// sign key equal to the publication key of its version
// (kErrRecoveryKeyIdentity); a path for every binding
// (kErrRecoveryMissingArtifact), each file read within what is left of the
// 64 MiB budget (kErrRecoveryArtifactBudget) or recoveryRead's reasons;
// recovery::VerifyPublishedArtifacts (its error); the latest receipt of each
// binding's id with the binding's root and key version
// (kErrRecoveryHistoricalBinding).
Status verifyRecoveryContext(const recovery::BackupState& state, const recoveryContext& context);

// recover backup --state FILE --password-file FILE --out FILE
// recover restore --backup FILE --context FILE --password-file FILE --out NEW_DIRECTORY
// recover --help | -h: kRecoverUsage on stdout, 0. Misuse: kRecoverUsage on
// stderr, 2. Every refusal: kRecoveryRefusal on stderr, 1; success prints
// kRecoverySuccess. The backup writes one new file (never replacing one);
// the restore writes version-N.json per key version and recovery.json into
// a new private folder, which it removes again unless it succeeds. Nothing
// else is read or written: not the data directory, keys.json or
// credentials.json.
int recoverCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

}  // namespace vemra::cli

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_RECOVER_H_
