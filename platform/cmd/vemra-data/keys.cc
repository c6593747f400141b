#include "platform/cmd/vemra-data/keys.h"

#include <errno.h>
#include <sys/stat.h>

#include "base/files/files.h"
#include "base/json/json.h"

namespace vemra::cli {
namespace {

// The public description of the local keys, in this field order.
struct keyPublicOutput {
  std::string sign;
  std::string wrap;
  std::string sign_key_id;
  std::string wrap_key_id;
};
VEMRA_JSON_FIELDS(keyPublicOutput, VEMRA_F(sign), VEMRA_F(wrap), VEMRA_F(sign_key_id), VEMRA_F(wrap_key_id))

std::string defaultKeyPath(const Env& env) { return CleanPath(Home(env) + "/keys.json"); }

// The folder part of a "/"-separated path ("." for a bare name).
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Result<keyPublicOutput> describe(const format::KeyFile& keys) {
  VEMRA_ASSIGN(format::PublicKeys pub, format::PublicKeysOf(keys));
  // Both texts are valid lowercase hex: PublicKeysOf validated them.
  return keyPublicOutput{.sign = pub.sign,
                         .wrap = pub.wrap,
                         .sign_key_id = format::KeyID(*HexDecode(pub.sign)),
                         .wrap_key_id = format::KeyID(*HexDecode(pub.wrap))};
}

// Creates a new key file at `path`. Without `force` an existing file is never
// replaced: the new one is linked into place, so of two racing runs one wins.
Result<format::KeyFile> initKeys(const std::string& path, bool force) {
  VEMRA_TRY(files::MakePrivateDirs(folderOf(path)));
  format::GeneratedKeys made = format::GenerateKeys(SystemEntropy());
  VEMRA_TRY(format::SaveKeyFile(made.key_file, path, /*replace=*/force));
  return made.key_file;
}

int usageError(const Env& env) {
  env.Stderr(kKeysUsage);
  return 2;
}

}  // namespace

int keysCommand(const Context&, const std::vector<std::string>& args, const Env& env) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return env.Stdout(kKeysUsage) ? 0 : 1;
  if (args.empty() || (args[0] != "init" && args[0] != "show")) return usageError(env);
  const bool init = args[0] == "init";

  std::string path = defaultKeyPath(env);
  bool force = false;
  bool json = false;
  std::vector<Flag> flags = {{"keys", &path, "private key file"}};
  if (init) {
    flags.push_back({"force", &force, "replace existing keys"});
  } else {
    flags.push_back({"json", &json, "public keys and ids as JSON"});
  }
  auto rest = ParseFlags(args[0], flags, std::span(args).subspan(1), DiscardWriter());
  if (!rest && rest.error().Is(kErrHelp)) return env.Stdout(kKeysUsage) ? 0 : 1;
  if (!rest || !rest->empty() || path.empty()) return usageError(env);

  if (init && !force) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      env.Stderr(kKeysExists);
      return 1;
    }
    if (errno != ENOENT) {
      env.Stderr(kKeysFailed);
      return 1;
    }
  }
  Result<format::KeyFile> keys = init ? initKeys(path, force) : format::LoadKeyFile(path);
  // A run that found the path free and then lost the link to another
  // `init` meets the same key file as one that came later.
  if (init && !force && !keys && keys.error().Is(kErrExist)) {
    env.Stderr(kKeysExists);
    return 1;
  }
  Result<keyPublicOutput> out = keys ? describe(*keys) : Fail(keys.error());
  if (!out) {
    env.Stderr(kKeysFailed);
    OthersCanChangeLine(env, out.error());
    if (!init && out.error().Is(kErrNotExist)) env.Stderr(kKeysNoneLine);
    return 1;
  }
  std::string text = json ? json::Write(*out) + "\n"
                          : Format("sign_key_id: %s\nwrap_key_id: %s\nsign: %s\nwrap: %s\n", out->sign_key_id.c_str(),
                                   out->wrap_key_id.c_str(), out->sign.c_str(), out->wrap.c_str());
  return env.Stdout(text) ? 0 : 1;
}

Result<SecretBytes> SigningKey(const LocalKeys& local) {
  SecretBytes key(64);
  if (!HexDecodeInto(local.key_file.sign_priv, key.span())) return Fail(format::kErrSignKey);
  return key;
}

Result<LocalKeys> localPublic(const Env& env) {
  auto loaded = format::LoadKeyFile(defaultKeyPath(env));
  if (!loaded) return Fail(loaded.error().Is(kErrNotExist) ? loaded.error().Under(kErrNoLocalKeys) : loaded.error());
  const format::KeyFile& keys = *loaded;
  VEMRA_ASSIGN(format::PublicKeys pub, format::PublicKeysOf(keys));
  return LocalKeys{keys, pub.sign, pub.wrap};
}

void RegisterLocalKeyCommand() {
  Register({.Name = "keys", .Summary = std::string(kKeysSummary), .Run = keysCommand});
}

}  // namespace vemra::cli
