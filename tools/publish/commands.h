// The subcommands of the publishing tool and the small option reader they
// share. Each command returns a process exit status (site.h) and prints its
// own summary; errors go to standard error as "publish: ..." lines.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace publish {

struct OptionSpec {
  std::string name;  // without "--"
  bool takes_value = true;
  bool repeatable = false;
};

class Options {
 public:
  // Parses argv[first..]; a message for unknown or malformed options.
  static std::optional<std::string> parse(const std::vector<std::string>& args,
                                          const std::vector<OptionSpec>& spec, Options& out);
  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
  bool flag(const std::string& name) const { return values_.count(name) != 0; }
  bool help() const { return help_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  bool help_ = false;
};

int run_game(const std::vector<std::string>& args);
int run_launcher(const std::vector<std::string>& args);
int run_bootstrap(const std::vector<std::string>& args);
int run_verify(const std::vector<std::string>& args);

// "publish: <message>" on standard error.
void report_error(const std::string& message);

}  // namespace publish
