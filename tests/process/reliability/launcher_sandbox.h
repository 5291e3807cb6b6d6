// A game folder with a copy of the reliability variant of the launcher, and
// the means to run it as a child process: to completion, or killed at a
// moment the caller picks. A run that swapped in a new launcher restarts it
// as a process the test did not start; the sandbox notices that restart (the
// restarted launcher's API requests) and waits until it has let go of the
// instance lock, so that runs never overlap.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reliability_tenant.h"
#include "support/child_process.h"
#include "support/scratch.h"

namespace launcher::test {

namespace fs = std::filesystem;

class LauncherSandbox {
 public:
  explicit LauncherSandbox(const ReliabilityTenant& tenant) : tenant_(tenant) {
    game_ = dir_ / "game";
    exe_ = game_ / "Duskmoor";
    fs::create_directories(game_);
    fs::copy_file(RELIABILITY_VARIANT_EXE, exe_);
    fs::permissions(exe_, fs::perms(0755));
    fs::create_directories(tmp());
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }

  const fs::path& game() const { return game_; }
  const fs::path& exe() const { return exe_; }
  fs::path appdata() const { return dir_ / "appdata"; }
  fs::path root() const { return dir_.path(); }
  fs::path tmp() const { return dir_ / "tmp"; }
  void set_dialog_answer(std::string a) { answer_ = std::move(a); }

  // `before_exec` runs in the child before the launcher starts.
  std::unique_ptr<ChildProcess> start(BeforeExec before_exec = {}) {
    fs::remove(game_ / "game_started.txt");
    before_ = read_file(exe_);
    return std::make_unique<ChildProcess>(
        exe_, std::vector<std::string>{}, dir_.path(),
        std::vector<std::pair<std::string, std::string>>{{"APPDATA", appdata().string()},
                                                         {"FAKE_DIALOG_LOG", (dir_ / "dialogs.log").string()},
                                                         {"FAKE_DIALOG_ANSWER", answer_},
                                                         {"TMPDIR", tmp().string()}},
        dir_ / "launcher-output.log", before_exec);
  }

  // After a run has ended: when it put a new launcher in place, waits for the
  // restarted launcher (if one came up) to finish. True when one ran.
  bool settle_restart(std::size_t api_requests_at_end) {
    if (!fs::exists(exe_) || read_file(exe_) == before_) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    while (tenant_.api_requests() == api_requests_at_end) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // It started and asked the tenant: it ends with the game start.
    const auto done = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(game_ / "game_started.txt") && std::chrono::steady_clock::now() < done)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (!lock_free() && std::chrono::steady_clock::now() < done)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the process itself ends
    return true;
  }

  // A run to its end (at most `limit`); nothing when it did not end in time.
  std::optional<ChildExit> run_to_end(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                      bool* restarted = nullptr) {
    auto child = start();
    auto r = child->wait_for(limit);
    const bool re = settle_restart(tenant_.api_requests());
    if (restarted != nullptr) *restarted = re;
    return r;
  }

  bool lock_free() const {
    const int fd = ::open((game_ / ".client.lock").c_str(), O_RDWR);
    if (fd < 0) return true;
    const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ok) ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
  }

  std::vector<std::string> dialogs() const { return read_records(dir_ / "dialogs.log"); }

 private:
  const ReliabilityTenant& tenant_;
  ScratchDir dir_;
  fs::path game_;
  fs::path exe_;
  std::string answer_;
  std::string before_;
};

}  // namespace launcher::test
