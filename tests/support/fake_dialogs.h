// A stand-in for the dialog interpreter in the current process: a small
// shell script that records every script it is given and answers with a
// chosen text ("Evet" for yes). Installed through the dialogs' test hook for
// the lifetime of the object. Header-only, so only test binaries that link
// the shell use it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/dialogs.h"
#include "support/scratch.h"

namespace launcher::test {

class FakeDialogs {
 public:
  // `dir` holds the script, its record and the answer file.
  FakeDialogs(const std::filesystem::path& dir, const std::string& answer) : dir_(dir / "fake-dialogs") {
    std::filesystem::create_directories(dir_);
    const auto script = dir_ / "interpreter.sh";
    // Records are separated by an ASCII record separator (0x1E). While the
    // hold file exists the dialog stays up (the script does not answer).
    write_file(script, "#!/bin/sh\nprintf '%s\\036' \"$2\" >> '" + (dir_ / "record").string() +
                           "'\nwhile [ -e '" + (dir_ / "hold").string() + "' ]; do sleep 0.02; done\ncat '" +
                           (dir_ / "answer").string() + "' 2>/dev/null\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    set_answer(answer);
    shell::override_dialog_programs(shell::DialogPrograms{script, "/usr/bin/true"});
  }
  ~FakeDialogs() { shell::override_dialog_programs(std::nullopt); }
  FakeDialogs(const FakeDialogs&) = delete;
  FakeDialogs& operator=(const FakeDialogs&) = delete;

  void set_answer(const std::string& answer) { write_file(dir_ / "answer", answer); }
  // Dialogs shown from now on stay up until release().
  void hold() { write_file(dir_ / "hold", ""); }
  void release() { std::filesystem::remove(dir_ / "hold"); }

  // The "-e" scripts of every dialog shown so far, in order.
  std::vector<std::string> scripts() const { return read_records(dir_ / "record"); }

 private:
  std::filesystem::path dir_;
};

}  // namespace launcher::test
