/*
 * Registers the consent, pack, package and verify commands and carries out `verify DIR` itself.
 * runVerify loads the local key file, tells a package from a delivery by which wrapped key file
 * the folder holds, and has verifykit check it; for a delivery, readDelivery first supplies the
 * seller key and deal id. The report then goes to standard output as check lines or one JSON line,
 * and the exit code is 0 only when the result is verified.
 */
#include <sys/stat.h>

#include "base/json/json.h"
#include "platform/cmd/vemra-data/local.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/verifykit/verifykit.h"

namespace vemra::cli {
namespace {

// The field names double as the keys of the `--json` line, so renaming one changes what callers
// parse.
struct verifyOutput {
  bool ok = false;
  std::string top_root;
  std::string layout;
  std::string result;
  std::vector<format::Check> checks;
};
VEMRA_JSON_FIELDS(verifyOutput, VEMRA_F(ok), VEMRA_F(top_root), VEMRA_F(layout), VEMRA_F(result), VEMRA_F(checks))

inline constexpr size_t kDeliveryLimit = 262145;

// lstat does not follow links, so a dangling link counts as present: a keys.json of that kind goes
// on to the key loader instead of being reported as no keys.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// delivery.json through its read limit; nullopt on any fault. Opened as
// every other file of the folder: a link, a FIFO (which would wait for a
// writer for ever) or any other non-regular file is refused at once.
std::optional<format::DeliveryNote> readDelivery(const std::string& dir) {
  auto fd = verifykit::OpenFolderFile(dir, format::kDeliveryFile);
  if (!fd) return std::nullopt;
  std::string buf(kDeliveryLimit, '\0');
  auto have = ReadFull(FdReader(fd->get()), std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  if (!have) return std::nullopt;
  // Drops the zero padding, so that the parser sees only bytes that came from the file.
  buf.resize(*have);
  // Only the first value counts: whatever follows it is not looked at.
  size_t consumed = 0;
  auto tree = json::ParseFirst(buf, &consumed);
  format::DeliveryNote meta;
  if (!tree || !json::Fill(*tree, buf, &meta)) return std::nullopt;
  // runVerify dereferences HexDecode of this key untested, which relies on the digest check here.
  if (!IsHexDigest(meta.seller_sign_key) || meta.deal_id.empty()) return std::nullopt;
  return meta;
}

}  // namespace

int runVerify(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  // These words are taken before any folder: `verify package X` is passed on as {"verify",
  // "package", "X"}, so a folder called package has to be given as ./package.
  if (args.empty() || args[0] == "package" || args[0] == "delivery") {
    std::vector<std::string> words{"verify"};
    words.insert(words.end(), args.begin(), args.end());
    return verifykit::Run(ctx, words, env.Stdout, env.Stderr, env.Now);
  }
  if (HelpRequest(args)) return env.Stdout(kVerifyUsage) ? 0 : 1;
  const std::string dir = args[0];
  bool json = false;
  const Flag flags[] = {{"json", &json, "print verification JSON"}};
  // DIR must come first. With `--json DIR`, "--json" is taken as the folder and DIR is left over,
  // which ends in the usage line and 2.
  auto rest = ParseFlags("verify", flags, std::span(args).subspan(1), DiscardWriter());
  if (!rest || !rest->empty()) {
    env.Stderr(kVerifyUsage);
    return 2;
  }
  const std::string home = CleanPath(Home(env));
  const std::string keyPath = CleanPath(home + "/keys.json");
  if (!exists(keyPath)) {
    size_t slash = home.rfind('/');
    // Names only the last part of the path: /srv/keys gives "keys", while "/" stays whole because
    // nothing follows its slash.
    std::string last = slash == std::string::npos || home == "/" ? home : home.substr(slash + 1);
    env.Stderr("no keys in " + last + ": run vemra-data keys init\n");
    return 1;
  }
  auto keyFile = format::LoadKeyFile(keyPath);
  if (!keyFile) {
    env.Stderr("verify: key file refused\n");
    return 1;
  }
  verifykit::Report report;
  Status status;
  std::string layout;
  // The order decides: a folder holding both wrapped files is checked as a package.
  if (exists(dir + "/" + std::string(format::kWrappedSelfFile))) {
    layout = "package";
    status = verifykit::VerifyPackage(ctx, dir, *keyFile, "", &report);
  } else if (exists(dir + "/" + std::string(format::kWrappedKeyFile))) {
    layout = "delivery";
    auto meta = readDelivery(dir);
    if (!meta) {
      env.Stderr("verify: delivery metadata refused\n");
      return 1;
    }
    std::string seller = *HexDecode(meta->seller_sign_key);
    status = verifykit::VerifyDelivery(ctx, dir, *keyFile, seller, meta->deal_id, "", &report);
  } else {
    env.Stderr("verify: unrecognized layout\n");
    return 1;
  }
  // Both must hold, since a call can succeed with a report whose result is something else.
  const bool ok = status && report.Result == verifykit::kResultVerified;
  if (json) {
    auto line = json::TryWrite(verifyOutput{.ok = ok,
                                            .top_root = report.ComputedTopRoot,
                                            .layout = layout,
                                            .result = report.Result,
                                            .checks = report.Checks});
    // Output that cannot be written exits 1 even for a verified folder.
    if (!line || !env.Stdout(*line + "\n")) return 1;
  } else {
    for (const auto& c : report.Checks) {
      if (!env.Stdout(c.id + ": " + c.status + "\n")) return 1;
    }
  }
  if (!ok && layout == "package" && format::UnfinishedConsent(dir))
    env.Stderr("verify: " + std::string(format::kErrUnfinishedConsent.text) + "\n");
  if (!ok) InterruptedLine(ctx, env, "verify");
  return ok ? 0 : 1;
}

void RegisterConsentCommand() {
  Register({.Name = "consent", .Summary = "sign explicit local package consent (consent --help)", .Run = consentCommand});
}

void RegisterPackCommands() {
  Register({.Name = "pack", .Summary = "de-identify, seal and consent locally (pack --help)", .Run = packageCommand});
  Register({.Name = "package", .Summary = "alias for pack (package --help)", .Run = packageCommand});
}

void RegisterVerifyCommand() {
  Register({.Name = "verify", .Summary = "verify a package or a buyer delivery", .Run = runVerify});
}

}  // namespace vemra::cli
