// The local key command (`keys init`, `keys show`) and `localPublic`, which
// every command that needs the user's public keys calls.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_KEYS_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_KEYS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/cmd/vemra-data/cli.h"
#include "platform/tidewell/format/format.h"

namespace vemra::cli {

inline constexpr std::string_view kKeysSummary = "initialize or show local keys (keys --help)";
inline constexpr std::string_view kKeysUsage =
    "Usage: vemra-data keys init [--keys PATH] [--force]\n"
    "       vemra-data keys show [--keys PATH] [--json]\n";
inline constexpr std::string_view kKeysExists = "keys: already exists; use --force to replace\n";
inline constexpr std::string_view kKeysFailed = "keys: local key operation failed; no private details printed\n";
// The second line of `show` when no key file stands at the path (or its
// folder is missing): what to do about it.
inline constexpr std::string_view kKeysNoneLine = "keys: no local keys yet; run vemra-data keys init to make them\n";

// The local key command:
//   keys --help | -h                    usage on stdout, 0
//   keys init [--keys PATH] [--force]   new key file, public description, 0
//   keys show [--keys PATH] [--json]    public description of a key file, 0
// PATH defaults to keys.json in Home(env). Misuse (no or another first
// word, a flag of the other form, a word after the flags, an empty --keys):
// usage on stderr, 2. `init` over anything that exists at PATH (a dangling
// link included) without --force: kKeysExists, 1, also when a concurrent
// `init` made the file after the look; `show` of a missing key file:
// kKeysFailed and kKeysNoneLine, 1; every other failure: kKeysFailed, 1.
// No key material and no path is ever printed. `init`
// creates PATH's folder and its missing parents as private folders; without
// --force an existing key file is never replaced, even by a concurrent
// `init`. The description is "sign_key_id: ..\nwrap_key_id: ..\nsign:
// ..\nwrap: ..\n", or with --json one compact line {"sign", "wrap",
// "sign_key_id", "wrap_key_id"}. The pack command calls this directly as
// `keys init --keys PATH`.
int keysCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);

// The local key file with its public halves as 64 lowercase hex digits.
struct LocalKeys {
  format::KeyFile key_file;
  std::string sign;  // Ed25519 public key (the stored half of sign_priv)
  std::string wrap;  // X25519 public key of wrap_priv
};

// keys.json (or the data directory) missing: what to do, rather than the
// file system's "No such file or directory". Carries kErrNotExist.
inline constexpr ErrorCode kErrNoLocalKeys{"no local keys: run vemra-data keys init"};

// Loads keys.json in Home(env) (no other path) with format::LoadKeyFile;
// a missing file gives kErrNoLocalKeys, every other error is returned
// unchanged.
Result<LocalKeys> localPublic(const Env& env);

// The key file's 64-byte Ed25519 signing key (seed, then public half) in a
// buffer zeroed when it goes; format::kErrSignKey unless sign_priv is 128
// lowercase hex digits.
Result<SecretBytes> SigningKey(const LocalKeys& local);

}  // namespace vemra::cli

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_KEYS_H_
