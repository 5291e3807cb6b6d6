// A child process under a test's control: started with an argument vector
// (never a shell) and extra environment, its output sent to a file, ended by
// its own process id, and reaped with its resource usage (peak resident
// memory). Owns the process: a child still running when the object goes is
// killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launcher::test {

struct ChildExit {
  bool exited = false;             // ended by itself (exit status valid)
  int exit_status = -1;            // when exited
  int signal = 0;                  // when ended by a signal
  std::uint64_t peak_rss_kib = 0;  // peak resident set size of the child
};

// A step run in the child between fork and exec (async-signal-safe calls
// only); false ends the child with status 125 before the program starts.
struct BeforeExec {
  bool (*run)(void* arg) = nullptr;
  void* arg = nullptr;
};

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1..]) in `cwd`; `env` entries are set
  // on top of the inherited environment. Standard output and error go to
  // `output` (appended). started() is false when fork or exec failed.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::vector<std::pair<std::string, std::string>>& env,
               const std::filesystem::path& output, BeforeExec before_exec = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True while the child has not been reaped and has not ended.
  bool running();
  // Sends SIGKILL to the child (only this child, by its id). False when it
  // had already ended.
  bool kill_now();
  // Waits up to `timeout` for the child to end; nothing on time-out.
  std::optional<ChildExit> wait_for(std::chrono::milliseconds timeout);

 private:
  std::optional<ChildExit> reap(bool block);

  pid_t pid_ = -1;
  std::optional<ChildExit> result_;
};

}  // namespace launcher::test
