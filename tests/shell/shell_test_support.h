// Helpers of the shell tests: stand-in dialog programs (shell scripts that
// record their arguments and print a scripted answer), and scoped changes of
// an environment variable and of the working directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/dialogs.h"
#include "support/scratch.h"

namespace launcher::test {

inline std::vector<std::vector<std::string>> split_records(const std::string& raw) {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> args;
  std::string cur;
  for (const char c : raw) {
    if (c == '\037') {
      args.push_back(cur);
      cur.clear();
    } else if (c == '\036') {
      calls.push_back(args);
      args.clear();
    } else {
      cur += c;
    }
  }
  return calls;
}

inline void write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Puts a recording interpreter (answering `answer`) and opener in place for
// the test's duration.
class FakeDialogs {
 public:
  explicit FakeDialogs(std::string answer = "") {
    const auto interp = dir_ / "osascript";
    const auto opener = dir_ / "open";
    write_script(interp, "{ printf '%s\\037' \"$@\"; printf '\\036'; } >> '" +
                             (dir_ / "dialogs.rec").string() + "'\nprintf '%s\\n' '" + answer + "'\n");
    write_script(opener, "{ printf '%s\\037' \"$@\"; printf '\\036'; } > '" + (dir_ / "open.tmp").string() +
                             "' && mv '" + (dir_ / "open.tmp").string() + "' '" +
                             (dir_ / "open.rec").string() + "'\n");
    shell::override_dialog_programs(shell::DialogPrograms{interp, opener});
  }
  ~FakeDialogs() { shell::override_dialog_programs(std::nullopt); }
  FakeDialogs(const FakeDialogs&) = delete;
  FakeDialogs& operator=(const FakeDialogs&) = delete;

  // Argument lists of every interpreter run so far.
  std::vector<std::vector<std::string>> dialogs() const {
    if (!std::filesystem::exists(dir_ / "dialogs.rec")) return {};
    return split_records(read_file(dir_ / "dialogs.rec"));
  }
  // Arguments of the opener, waiting up to `wait` for it (the launcher does
  // not wait for it).
  std::optional<std::vector<std::string>> opened(
      std::chrono::milliseconds wait = std::chrono::seconds(2)) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!std::filesystem::exists(dir_ / "open.rec")) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto calls = split_records(read_file(dir_ / "open.rec"));
    if (calls.empty()) return std::nullopt;
    return calls.front();
  }

 private:
  ScratchDir dir_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace launcher::test
