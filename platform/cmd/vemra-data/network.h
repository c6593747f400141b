// The network commands' shared road to the marketplace: the client built
// from credentials.json (`networkClient`), one JSON line of result
// (`networkOutput`) and one refusal line (`networkError`); and the family's
// own commands `login`, `whoami` and `keys register`.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_NETWORK_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_NETWORK_H_

#include <string>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/cmd/vemra-data/cli.h"
#include "platform/tidewell/client/client.h"

namespace vemra::cli {

inline constexpr ErrorCode kErrCredentialsNotPrivate{"credentials must be private (0600)"};
inline constexpr ErrorCode kErrInvalidCredentials{"invalid credentials"};
inline constexpr ErrorCode kErrInvalidKeyInput{"invalid key input"};
// credentials.json (or the data directory) missing: what to do, rather than
// the file system's "No such file or directory". Carries kErrNotExist.
inline constexpr ErrorCode kErrNotLoggedIn{"not logged in: run vemra-data login --market URL --key-stdin"};

// The largest API key input `login` reads from standard input.
inline constexpr size_t kMaxKeyInput = 4096;

// credentials.json in Home(env): {"market": URL as given to login, "key":
// the trimmed API key}, compact, no trailing newline, a private file.
// The key is zeroed when the record is destroyed.
struct credentials {
  std::string market;
  std::string key;
  ~credentials();
};
VEMRA_JSON_FIELDS(credentials, VEMRA_F(market), VEMRA_F(key))

// The path of credentials.json in the data directory.
std::string CredentialsPath(const Env& env);

// Reads credentials.json: a regular, owner-only file, else
// kErrCredentialsNotPrivate (a link, folder or other file, or one others
// may read); a missing file (or data directory) kErrNotLoggedIn; an
// unreadable one the file system's error;
// text that does not decode, kErrInvalidCredentials (undeclared keys are
// ignored).
Result<credentials> ReadCredentials(const Env& env);

// The client of the stored credentials: ReadCredentials, then client::New,
// whose errors pass through.
Result<client::Client> networkClient(const Env& env);

// Writes `value` as one compact JSON line (the standard writer; raw answers
// re-emitted compactly) to Stdout. 0, or 1 when it cannot be written
// (nothing else is printed then).
template <class T>
int networkOutput(const Env& env, const T& value) {
  auto text = json::TryWrite(value);
  if (!text) return 1;
  text->push_back('\n');
  return env.Stdout(*text) ? 0 : 1;
}

// "network command refused: " and the error's text, one line on Stderr; 1.
int networkError(const Env& env, const Error& error);

// Whether the folder `dir`, given to upload or release as a package, is
// none: it exists but lacks a file that every package holds (a records
// folder or a delivery, say).
bool NoPackageFolder(const std::string& dir);

// A marketplace answer printed through networkOutput, or its error
// through networkError.
template <class T>
int networkAnswer(const Env& env, const Result<T>& answer) {
  if (!answer) return networkError(env, answer.error());
  return networkOutput(env, *answer);
}

// login --market URL --key-stdin: checks the key read from standard input
// against the marketplace (client::Me) and only then publishes
// credentials.json; prints {"market", "party_id"}. A usage error prints
// the usage line (the flag parser's report for a flag that does not
// parse), as whoami's and keys register's do; exit 2.
int loginCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);
// whoami [--json]: {"market", "party_id"} of the stored credentials.
int whoamiCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env);
// keys register [--json]: client::RegisterKeys with the local public keys;
// prints the marketplace's answer.
int registerKeys(const Context& ctx, const std::vector<std::string>& args, const Env& env);

}  // namespace vemra::cli

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_NETWORK_H_
