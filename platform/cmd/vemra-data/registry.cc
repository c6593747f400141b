#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "platform/cmd/vemra-data/cli.h"
#include "platform/cmd/vemra-data/registry.h"

namespace vemra::cli {
namespace detail {
namespace {

// A registration fault is a programming error found at start-up; nothing
// may catch it or run past it.
[[noreturn]] void fatal(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  FdWriter(STDERR_FILENO)(line);
  abort();
}

constexpr std::string_view kRouterSuffix = "; register uploads public keys";

}  // namespace

Registry& commandRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

void registerInto(Registry& registry, Command command) {
  if (command.Name.empty()) fatal("vemra-data: invalid command");
  if (registry.contains(command.Name)) fatal("vemra-data: duplicate command");
  std::string name = command.Name;
  registry.emplace(std::move(name), std::move(command));
}

void routeKeys(Registry& registry, Handler registerHandler) {
  auto it = registry.find("keys");
  if (it == registry.end()) fatal("vemra-data: invalid command");
  Handler local = it->second.Run;
  Command router{
      .Name = "keys",
      .Summary = it->second.Summary + std::string(kRouterSuffix),
      .Run = [local = std::move(local), reg = std::move(registerHandler)](
                 const Context& ctx, const std::vector<std::string>& args, const Env& env) {
        if (!args.empty() && args[0] == "register") {
          return reg(ctx, std::vector<std::string>(args.begin() + 1, args.end()), env);
        }
        return local(ctx, args, env);
      }};
  it->second = std::move(router);
}

bool writeUsage(const Registry& registry, const Writer& w) {
  std::string text = "Usage: vemra-data <command> [args]\n";
  for (const auto& [name, command] : registry) {
    text += Format("  %-16s %s\n", name.c_str(), command.Summary.c_str());
  }
  text += Format("  %-16s %s\n", "help", "show this usage");
  return w(text).has_value();
}

int dispatch(const Registry& registry, const Context& ctx, const std::vector<std::string>& args,
             const Env& env) {
  if (args.empty()) {
    writeUsage(registry, env.Stderr);
    return 2;
  }
  const std::string& word = args[0];
  if (word == "help" || word == "--help" || word == "-h") {
    writeUsage(registry, env.Stdout);
    return 0;
  }
  std::string_view name = word == "--version" ? std::string_view("version") : std::string_view(word);
  auto it = registry.find(name);
  if (it == registry.end()) {
    env.Stderr(Format("unknown subcommand %s\n", Quote(word).c_str()));
    writeUsage(registry, env.Stderr);
    return 2;
  }
  return it->second.Run(ctx, std::vector<std::string>(args.begin() + 1, args.end()), env);
}

}  // namespace detail

void Register(Command command) { detail::registerInto(detail::commandRegistry(), std::move(command)); }

const Command* Lookup(std::string_view name) {
  RegisterAll();
  const auto& registry = detail::commandRegistry();
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : &it->second;
}

void keysRouter(Handler registerHandler) {
  detail::routeKeys(detail::commandRegistry(), std::move(registerHandler));
}

bool usage(const Writer& w) {
  RegisterAll();
  return detail::writeUsage(detail::commandRegistry(), w);
}

int usageLine(const Env& env, std::string_view form) {
  env.Stderr("Usage: vemra-data " + std::string(form) + "\n");
  return 2;
}

bool HelpRequest(const std::vector<std::string>& args) {
  return args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
}

int helpLine(const Env& env, std::string_view form) {
  return env.Stdout("Usage: vemra-data " + std::string(form) + "\n") ? 0 : 1;
}

int run(const Context& ctx, const std::vector<std::string>& args, Writer out, Writer err,
        ::vemra::Getenv getenv, Clock now) {
  RegisterAll();
  Env env{
      .Stdout = out ? std::move(out) : DiscardWriter(),
      .Stderr = err ? std::move(err) : DiscardWriter(),
      .Getenv = getenv ? std::move(getenv) : ProcessGetenv(),
      .Now = now ? std::move(now) : SystemClock(),
  };
  return detail::dispatch(detail::commandRegistry(), ctx, args, env);
}

int Main(int argc, char** argv) {
  RegisterAll();
  Context ctx = InterruptContext();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Output that could not be written fails the run, whatever the command
  // made of the failed write: cut-off output must not pass for all of it.
  // The first failure is told in one line at the end, as the usual tools
  // do; the commands themselves say nothing of it.
  std::mutex outMu;
  std::optional<Error> outFailure;
  Writer out = [write = FdWriter(STDOUT_FILENO), &outMu, &outFailure](std::string_view data) -> Status {
    auto written = write(data);
    if (!written) {
      std::lock_guard lock(outMu);
      if (!outFailure) outFailure = written.error();
    }
    return written;
  };
  Writer err = FdWriter(STDERR_FILENO);
  int code = run(ctx, args, std::move(out), err, ProcessGetenv(), SystemClock());
  if (outFailure) {
    if (code == 0) code = 1;
    // A write cut short by an interrupt is the interrupt's doing, not the
    // stream's.
    if (!outFailure->Is(kErrCanceled)) err("vemra-data: standard output: " + outFailure->text() + "\n");
  }
  // The command has ended: an interrupt from here on must not turn its
  // code into a death by signal.
  StopListening();
  return code;
}

}  // namespace vemra::cli
