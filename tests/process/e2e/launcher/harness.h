// End-to-end harness: child processes with a chosen environment and a hard
// time limit, an nginx serving a site on the fixed loopback port (started
// and stopped by process id, its access log read back), and a small demo
// game build in two versions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// Environment changes for a child: a value sets, nothing removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Starts `program` with `args`; standard output and error go to `output`.
// Returns the process id, or -1.
pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const EnvChanges& env,
            const fs::path& output);

struct Exit {
  bool finished = false;  // false: killed after the time limit
  int status = -1;        // exit status when it ended normally
};
// Waits at most `limit`; after that the child is killed (SIGKILL) and reaped.
Exit wait_for(pid_t pid, std::chrono::milliseconds limit);

// One access-log line: status, method, decoded path, Range header ("-" when
// none), body bytes sent.
struct Hit {
  int status = 0;
  std::string method;
  std::string uri;
  std::string range;
  std::uint64_t bytes = 0;
};

class Nginx {
 public:
  // `extra` goes into the server block (additional locations).
  Nginx(fs::path prefix, fs::path root, std::string extra = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Writes the configuration, starts nginx and waits until it accepts.
  bool start();
  // Ends it at once (SIGKILL): open transfers break off mid-body.
  void kill_now();
  void stop();
  std::vector<Hit> hits() const;
  std::string error_log() const;

 private:
  fs::path prefix_;
  fs::path root_;
  std::string extra_;
  pid_t pid_ = -1;
};

int port();
std::string base_url();  // "https://127.0.0.1:<port>"

// The demo game: every file with its content and a fixed modification time,
// so that publishing the same version twice gives the same packs.
// Version 2 changes "maps/zone1.map" (same size, new content and time) and
// the 3 MiB "textures/big.tex", and adds "maps/zone2.map".
void write_game_build(const fs::path& dir, int version);

// Runs bin/publish; true on exit status 0.
bool publish(const std::vector<std::string>& args);

std::string read_file(const fs::path& p);

}  // namespace e2e
