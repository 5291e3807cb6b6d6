// Entry point of the publishing tool: picks the subcommand and holds the
// option reader. The commands themselves live in their own files.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "signing.h"
#include "site.h"

namespace publish {

// Reads the command line, hands the rest to one run_ function and returns its result as the exit
// status. Each command describes its options as a list of OptionSpec and lets Options::parse fill
// a map from option name to values, which get and all then query. Parsing knows nothing about
// which options are required; the commands test that themselves, after looking at the help flag.
// Errors go to stderr with a common prefix, so stdout carries only results and help.
void report_error(const std::string& message) { std::fprintf(stderr, "publish: %s\n", message.c_str()); }

// Returns the error text, or nullopt on success, so a filled result means failure. Options read
// before the bad one stay in out, and callers drop it. Both "--out dir" and "--out=dir" are
// accepted.
std::optional<std::string> Options::parse(const std::vector<std::string>& args,
                                          const std::vector<OptionSpec>& spec, Options& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      // Reading goes on after --help, so an unknown option beside it is still an error.
      out.help_ = true;
      continue;
    }
    // rfind with position 0 tests only the start of the text, so this is a prefix check.
    if (a.rfind("--", 0) != 0) return "unexpected argument \"" + a + "\"";
    std::string name = a.substr(2);
    std::optional<std::string> inline_value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* found = nullptr;
    for (const auto& s : spec) {
      if (s.name == name) found = &s;
    }
    if (found == nullptr) return "unknown option --" + name;
    // Also catches a repeated flag, because a flag leaves an entry in the map as well.
    if (out.values_.count(name) != 0 && !found->repeatable) return "--" + name + " given twice";
    if (!found->takes_value) {
      if (inline_value) return "--" + name + " takes no value";
      // Creates an entry with no values: its presence is the whole information, and get returns
      // nullopt for it.
      out.values_[name];
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return "--" + name + " needs a value";
      // Takes the next argument as it is, even when it starts with "--": "--out --prune" sets out
      // to "--prune". The increment keeps the loop from reading it again as an option.
      inline_value = args[++i];
    }
    out.values_[name].push_back(*inline_value);
  }
  return std::nullopt;
}

// For a repeatable option this is the last value given; all returns every one in the order of the
// command line.
std::optional<std::string> Options::get(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// An absent option gives an empty vector, which signer_from reads as "don't sign".
std::vector<std::string> Options::all(const std::string& name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace publish

namespace {

constexpr const char* kUsage =
    "usage: publish <command> [options]\n"
    "\n"
    "Builds a folder of static files that any web server or CDN can serve as the\n"
    "launcher's API (file list, launcher update, bootstrap) and download area.\n"
    "\n"
    "commands:\n"
    "  game       --build <game folder> --out <site> --base-url <https://host[:port]>\n"
    "             [--version-label auto|<label>] [--prune]\n"
    "             one ZIP pack per game file and the file list\n"
    "  launcher   --exe <client executable> --version <x.y.z> [--mandatory]\n"
    "             --out <site> --base-url <https://host[:port]>\n"
    "             the launcher update package and the updater answer\n"
    "  bootstrap  --settings <settings.json> --out <site> [--base-url <https://host[:port]>]\n"
    "             the bootstrap document (title, colours) and the logo\n"
    "  verify     --list <site>/api/client/v3/filelist --game <installed folder> [--ignore <name>]...\n"
    "             full CRC-32 (and SHA-256) check of an installed game against a file list\n"
    "  verify     --site <site> --key <public key>... --tenant <slug>\n"
    "             the release record's signature, both bodies and every pack's SHA-256\n"
    "  keygen     --out <private key file>\n"
    "             a new Ed25519 signing key; prints the public key for the build\n"
    "  sign       --out <site> --key <private key>... --tenant <slug> [--expires-days <days>]\n"
    "             a new release record for the site as it is (game and launcher take\n"
    "             the same --key/--tenant options and sign after writing)\n"
    "\n"
    "Run 'publish <command> --help' for details. Exit status: 0 success,\n"
    "1 verify found differences, 2 usage error, 3 the operation failed.\n";

}  // namespace

// Without arguments the usage text goes to stderr with the usage status; when asked for, it goes
// to stdout with success.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? publish::kExitUsage : publish::kExitOk;
  }
  const std::string command = args[0];
  // Drops the command name, so parse sees only options and would reject any other bare word.
  args.erase(args.begin());
  if (command == "game") return publish::run_game(args);
  if (command == "launcher") return publish::run_launcher(args);
  if (command == "bootstrap") return publish::run_bootstrap(args);
  if (command == "verify") return publish::run_verify(args);
  if (command == "keygen") return publish::run_keygen(args);
  if (command == "sign") return publish::run_sign(args);
  publish::report_error("unknown command \"" + command + "\" (see publish --help)");
  return publish::kExitUsage;
}
