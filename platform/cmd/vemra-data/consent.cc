/*
 * Signs a consent for a packed folder, from the command line words to the exit code. The order of
 * steps carries the meaning: the folder is held, the key file loaded, the package opened with it,
 * the agreement obtained, and only then is pack::Consent called with the consent text and the
 * current time. Misuse prints the usage text and gives 2, while a failure in those steps ends in
 * the same fixed refusal and 1, so the output does not tell which step failed.
 */
#include <unistd.h>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/cmd/vemra-data/local.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/pack/pack.h"

namespace vemra::cli {
namespace {

struct consentSummary {
  std::string schema = "vemra-data-consent-v1";
  std::string upload_id;
  bool consented = true;
};
VEMRA_JSON_FIELDS(consentSummary, VEMRA_F(schema), VEMRA_F(upload_id), VEMRA_F(consented))

int refuse(const Env& env) {
  env.Stderr(kConsentRefused);
  return 1;
}

}  // namespace

int consentCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return env.Stdout(kConsentUsage) ? 0 : 1;
  // The folder must be the first word, so "--json DIR" is a usage error.
  if (args.empty() || args[0].starts_with("-")) {
    env.Stderr(kConsentUsage);
    return 2;
  }
  const std::string dir = args[0];
  std::string keys = CleanPath(Home(env) + "/keys.json");
  bool yes = false, json = false;
  const Flag flags[] = {{"keys", &keys, "private key file"},
                        {"yes-i-agree", &yes, "explicit agreement to displayed consent text"},
                        {"json", &json, "emit consent summary"}};
  // The parser's own report is discarded, so a bad flag, a leftover word and an empty --keys value
  // look alike to the user.
  auto rest = ParseFlags("consent", flags, std::span(args).subspan(1), DiscardWriter());
  if (!rest || !rest->empty() || keys.empty()) {
    env.Stderr(kConsentUsage);
    return 2;
  }
  // A consent replaces the statements that another consent, or an upload,
  // of the same package is reading: each holds the folder while it runs.
  // A folder that cannot be held is left to OpenForConsent to refuse.
  auto held = files::HoldFolder(dir);
  // `held` must stay a named local, since its scope covers the signing below.
  if (!held && ctx.Done()) return refuse(env);
  auto keyFile = format::LoadKeyFile(keys);
  if (!keyFile) return refuse(env);
  auto bundle = pack::OpenForConsent(dir, *keyFile);
  if (!bundle) return refuse(env);
  if (!agreement(ctx, env, yes, STDIN_FILENO)) return refuse(env);
  if (!pack::Consent(&*bundle, packageConsentText, UnixSeconds(env.Now()))) return refuse(env);
  if (!json) {
    env.Stdout("Consent signed locally.\n");
    return 0;
  }
  // The consent is already signed here, so exit code 1 tells only that the summary was not
  // written.
  auto line = json::TryWrite(consentSummary{.upload_id = bundle->Predicate.upload_id});
  return line && env.Stdout(*line + "\n") ? 0 : 1;
}

}  // namespace vemra::cli
