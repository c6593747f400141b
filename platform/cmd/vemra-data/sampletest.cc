// The sample-test command: one handler under two names. `real-data` and
// `consent` manage the local receipts here, where the data directory, the
// key file and the marketplace client are; every other form goes to the
// sampletestcmd component with the local identity binding read first.
#include "base/files/files.h"
#include "platform/cmd/vemra-data/cli.h"
#include "platform/cmd/vemra-data/keys.h"
#include "platform/cmd/vemra-data/network.h"
#include "platform/tidewell/sampletest/sampletest.h"
#include "platform/tidewell/sampletestcmd/sampletestcmd.h"

namespace vemra::cli {
namespace {

constexpr std::string_view kSampleTestSummary =
    "build, consent, review and grade local sample tests; real-data enable|disable|status";
constexpr std::string_view kRealDataUsage = "Usage: vemra-data sampletest real-data enable|disable|status\n";
constexpr std::string_view kConsentForm = "sampletest consent DIR --yes-i-agree --out RECEIPT";
constexpr std::string_view kControlRefused = "Sample-test control refused; no package was published.\n";
constexpr std::string_view kSwitchFile = "sampletest-real-data.dsse.json";
// Receipts and credentials are small; anything larger is not ours.
constexpr size_t kMaxLocalFileBytes = 1 << 20;

struct switchStatus {
  bool enabled = false;
};
VEMRA_JSON_FIELDS(switchStatus, VEMRA_F(enabled))

std::string switchPath(const Env& env) { return CleanPath(Home(env) + "/" + std::string(kSwitchFile)); }

int sampletestFailure(const Env& env) {
  env.Stderr(kControlRefused);
  return 1;
}

// The 64-byte signing key of the local key file.
Result<SecretBytes> formatLocalKey(const Env& env) {
  VEMRA_ASSIGN(LocalKeys local, localPublic(env));
  return SigningKey(local);
}

// Fills the binding from the data directory as far as it can and returns
// the signing key. credentials.json is only digested here.
Result<SecretBytes> sampletestLocal(const Env& env, sampletest::RealData& real) {
  VEMRA_ASSIGN(std::string creds, files::ReadPrivateFile(CredentialsPath(env), kMaxLocalFileBytes));
  real.CredentialSHA256 = Sha256Hex(creds);
  Cleanse(creds.data(), creds.size());  // it holds the API key
  VEMRA_ASSIGN(SecretBytes key, formatLocalKey(env));
  real.PublicKey.data = std::string(key.view().substr(32));
  if (auto setting = files::ReadPrivateFile(switchPath(env), kMaxLocalFileBytes)) real.Setting.data = *setting;
  real.Party = sampletest::SettingParty(real.Setting.data, real.PublicKey.data, real.CredentialSHA256).party;
  return key;
}

// Exclusive: a new private file; else published atomically over the path
// through a private temporary ".sampletest-*" file in its folder.
Status sampletestWrite(const std::string& path, std::string_view bytes, bool exclusive) {
  if (exclusive) return files::WritePrivateFile(path, bytes);
  return files::PublishPrivateFile(path, bytes, {.temp_prefix = ".sampletest-"});
}

int sampletestSwitch(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (args.size() != 1 || (args[0] != "enable" && args[0] != "disable" && args[0] != "status")) {
    env.Stderr(kRealDataUsage);
    return 2;
  }
  sampletest::RealData real;
  auto key = sampletestLocal(env, real);
  if (args[0] == "status") {
    const bool on =
        key && sampletest::SettingParty(real.Setting.data, real.PublicKey.data, real.CredentialSHA256).enabled;
    return networkOutput(env, switchStatus{on});
  }
  if (!key) return sampletestFailure(env);
  const bool enable = args[0] == "enable";
  std::string party = real.Party;
  if (enable) {
    auto client = networkClient(env);
    if (!client) return sampletestFailure(env);
    auto me = client::Me(*client, ctx);
    if (!me || me->empty()) return sampletestFailure(env);
    party = *me;
  }
  sampletest::Receipt r;
  r.Kind = "setting";
  r.Party = party;
  r.CredentialSHA256 = real.CredentialSHA256;
  r.Enabled = enable;
  auto envelope = sampletest::SignLocalReceipt(key->view(), r);
  if (!envelope || !sampletestWrite(switchPath(env), *envelope, false)) return sampletestFailure(env);
  return networkOutput(env, switchStatus{enable});
}

int sampletestConsent(const std::vector<std::string>& args, const Env& env) {
  env.Stdout(std::string(sampletest::kSampleTestConsentText) + "\n");
  if (args.empty()) return usageLine(env, kConsentForm);
  const std::string& folder = args[0];  // as given, even with a leading dash
  bool yes = false;
  std::string out;
  Flag defs[] = {{"yes-i-agree", &yes, "explicit sample-test consent"}, {"out", &out, "new receipt path"}};
  auto rest = ParseFlags("sampletest consent", defs, std::span(args).subspan(1), env.Stderr);
  if (!rest) return 2;  // the flag parser has told why
  if (!rest->empty() || out.empty()) return usageLine(env, kConsentForm);
  if (!yes) return sampletestFailure(env);
  sampletest::RealData real;
  auto key = sampletestLocal(env, real);
  if (!key) return sampletestFailure(env);
  if (!sampletest::SettingParty(real.Setting.data, real.PublicKey.data, real.CredentialSHA256).enabled) {
    return sampletestFailure(env);
  }
  auto id = sampletest::FolderCatalog(folder);
  if (!id) return sampletestFailure(env);
  sampletest::Receipt r;
  r.Kind = "consent";
  r.Party = real.Party;
  r.Folder = id->folder;
  r.CatalogSHA256 = id->catalog_sha256;
  r.Purpose = std::string(sampletest::kSampleTestConsentText);
  auto envelope = sampletest::SignLocalReceipt(key->view(), r);
  if (!envelope || !sampletestWrite(out, *envelope, true)) return sampletestFailure(env);
  return 0;
}

int sampletestCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (HelpRequest(args)) return env.Stdout(std::string(sampletestcmd::kUsage) + "\n") ? 0 : 1;
  if (!args.empty() && args[0] == "real-data") {
    return sampletestSwitch(ctx, std::vector<std::string>(args.begin() + 1, args.end()), env);
  }
  if (!args.empty() && args[0] == "consent") {
    return sampletestConsent(std::vector<std::string>(args.begin() + 1, args.end()), env);
  }
  // The binding is read for every other form; what cannot be read stays
  // empty, and only a real-data build looks at it.
  sampletest::RealData real;
  (void)sampletestLocal(env, real);
  return sampletestcmd::Run(ctx, args, env.Stdout, env.Stderr, real);
}

}  // namespace

void RegisterSampleTestCommands() {
  Register({"sample-test", std::string(kSampleTestSummary), sampletestCommand});
  Register({"sampletest", std::string(kSampleTestSummary), sampletestCommand});
}

}  // namespace vemra::cli
