// cli: the console program's skeleton and the helpers every command shares.
//
// Every command family registers its rows ({Name, Summary, Run}) in one
// process-wide registry during start-up, in one fixed order (RegisterAll);
// `run` dispatches the first argument to a row and hands the handler the
// cancellation context, the remaining arguments and an Env, the only parts
// of the outside world a handler may touch. Exit codes: 0 success, 1 refused
// or failed, 2 usage error.
//
//   vemra-data                 usage on stderr, 2
//   vemra-data help|-h|--help  usage on stdout, 0
//   vemra-data --version       same as `vemra-data version`
//   vemra-data Pack            unknown subcommand "Pack" + usage on stderr, 2
//
// Besides dispatch this header holds the shared pieces of the command
// families: the flag parser's names, the
// data directory `Home`, `percent` and the tab-aligned table layout.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_CLI_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_CLI_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "base/flags/flags.h"

namespace vemra::cli {

// ===========================================================================
// Registry and dispatch
// ===========================================================================

// What a handler may touch of the outside world; passed by value.
struct Env {
  ::vemra::Writer Stdout;  // the command's result only
  ::vemra::Writer Stderr;  // prompts, notices, refusals, usage after an error
  ::vemra::Getenv Getenv;  // empty text when unset
  ::vemra::Clock Now;
};

// A handler: (context, arguments after the command word, env) -> exit code.
using Handler = std::function<int(const Context&, const std::vector<std::string>& args, const Env&)>;

// One registry row.
struct Command {
  std::string Name;     // non-empty, unique
  std::string Summary;  // one line of the usage listing
  Handler Run;
};

// Adds a row during start-up. An empty name stops the program with
// "vemra-data: invalid command", a taken name with "vemra-data: duplicate
// command" (text on stderr, then abort): programming errors, not user errors.
void Register(Command command);

// The registered row named `name`, or nullptr.
const Command* Lookup(std::string_view name);

// Fills the registry, family by family, in the one fixed order. Runs once;
// later calls do nothing. `run` calls it, so callers never need to.
void RegisterAll();

// Registration functions of the command families, called by RegisterAll in
// the fixed family order. A family adds its function here and its call in
// RegisterAll (commands.cc).
void RegisterDealCommands();     // deals, offer, accept, fund
void RegisterDeclareCommand();   // declare
void RegisterLocalKeyCommand();  // keys (replaced by the network family's router)
void RegisterNetworkCommands();  // login, whoami, and the keys router
void RegisterVersionCommand();  // version
void RegisterConsentCommand();  // consent
void RegisterPackCommands();     // pack, package
void RegisterRecoverCommand();   // recover
void RegisterVerifyCommand();    // verify
void RegisterUploadCommand();    // upload
void RegisterSanitizeCommand();  // sanitize
void RegisterScanCommand();      // scan
void RegisterSampleTestCommands();  // sample-test, sampletest

// The network family's one sanctioned re-registration: replaces the `keys`
// row (which must exist) by a router that sends `keys register ARGS` to
// `registerHandler` with ARGS and every other form, unchanged, to the old
// handler. The summary gains "; register uploads public keys". No
// duplicate test applies.
void keysRouter(Handler registerHandler);

// Dispatch: usage (stderr, 2) without arguments; usage (stdout, 0) for
// help, --help, -h; --version is `version`; an unknown word prints
// "unknown subcommand %q\n" and the usage on stderr (2); otherwise the
// row's handler result. Missing writers discard, a missing lookup is the
// process environment, a missing clock the system clock.
int run(const Context& ctx, const std::vector<std::string>& args, Writer out, Writer err,
        ::vemra::Getenv getenv, Clock now);

// The usage listing: "Usage: vemra-data <command> [args]", one
// "  %-16s %s" line per row in byte order of names, then the help row.
// Returns false when the writer fails.
bool usage(const Writer& w);

// A command's usage error: "Usage: vemra-data " and `form` (the command's
// words, a second form after a line feed and seven blanks) on Stderr;
// returns 2. For the errors the flag parser has not already reported.
int usageLine(const Env& env, std::string_view form);

// Whether the command's words are a help request alone: exactly "--help"
// or "-h". Such a request is answered by helpLine, never taken for an
// identifier, a folder or a usage error.
bool HelpRequest(const std::vector<std::string>& args);

// The answer to a help request: "Usage: vemra-data " and `form` on Stdout;
// returns 0, or 1 when the write fails.
int helpLine(const Env& env, std::string_view form);

// The process entry: registers, runs with the interrupt context (the first
// SIGINT/SIGTERM cancels it; SIGPIPE is ignored), stops listening for
// interrupts and returns the exit code: 1 in place of 0 when a write to
// standard output failed, which one line on standard error then tells
// ("vemra-data: standard output: " and the cause), unless an interrupt cut
// the write short.
int Main(int argc, char** argv);

// "vemra-data %s (%s)\n": the program version and the toolchain version.
std::string VersionLine();

// ===========================================================================
// Data directory
// ===========================================================================

// The data directory: VEMRA_DATA_HOME exactly as given when non-empty; else
// the cleaned join of XDG_DATA_HOME, when absolute, and "vemra-data"; else
// of HOME and ".local/share/vemra-data"; else the relative "vemra-data".
// Creates nothing.
std::string Home(const Env& env);

// Go's path.Clean for "/"-separated paths: removes repeated separators, "."
// elements and "name/.." pairs; "" becomes ".".
std::string CleanPath(std::string_view path);

// ===========================================================================
// Flags
// ===========================================================================
//
// The one flag parser (base/flags): Go flag-package syntax and messages.

using ::vemra::flags::Flag;
using ::vemra::flags::FlagTarget;
using ::vemra::flags::kErrFlag;
using ::vemra::flags::kErrHelp;
using ::vemra::flags::ParseFlags;
using ::vemra::flags::ParseFloat;
using ::vemra::flags::ParseInt;
using ::vemra::flags::ParseUint;

// ===========================================================================
// Output helpers
// ===========================================================================

// Basis points as a percentage text: "%d.%02d" of bp / 100 and bp % 100.
std::string percent(int64_t bp);

// A refusal's second line on Stderr when its cause is a folder or a link on
// the path that another user could change (files::kErrOthersCanChange): that
// code's text, which names no path, and "\n". Nothing for any other error.
void OthersCanChangeLine(const Env& env, const Error& cause);

// The fixed line of each skip reason among `reasons` that has one
// (inventory::SkipNote: a file left out that the seller can mend, and how),
// each once, on Stderr; false when a write failed.
bool SkipNotes(const Env& env, const std::vector<std::string_view>& reasons);

// Why the reader left rows out: they do not parse as a record of their
// file's kind, or they are larger than a record may be.
enum class LeftOut : uint8_t { kMalformed, kOversize };

// The line on Stderr that counts the rows `command` left out under its
// report's `reason`: "%s: %d row(s) left out as %s, counted neither as
// records nor as withheld: " and the words of `why` ("rows with another
// number of cells than their header, or lines that are no record"; "lines
// or records larger than a record may be: 1 MiB, or 4096 names"), so that
// it agrees with the counts of records and withheld records beside it.
// Names no value; nothing when `count` is 0. False when the write failed.
bool LeftOutLine(const Env& env, std::string_view command, std::string_view reason, int64_t count, LeftOut why);

// A refusal's second line on Stderr when an interrupt cancelled `ctx`:
// `command`, ": interrupted" and "\n" (::vemra::InterruptedLine), so the
// seller reads why the run stopped without any cause or path being named.
// Nothing otherwise.
void InterruptedLine(const Context& ctx, const Env& env, std::string_view command);

// Lays out tab-separated text as aligned columns, as Go's text/tabwriter
// with minimum width 0, tab width 4, padding 2 and blank padding: a cell
// ends with '\t', a line with '\n' (or '\f', which also ends every column
// block); a column block is a run of lines that have a cell in that column,
// as wide as its widest cell (in code points) plus 2; a line's last cell is
// never padded.
std::string AlignColumns(std::string_view text);

}  // namespace vemra::cli

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_CLI_H_
