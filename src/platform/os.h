// The thin operating-system layer: executable location, temporary folder,
// child processes (always an argument vector, never a shell), local time.
// os_linux.cpp and os_macos.cpp hold the parts that differ; os_posix.cpp the
// parts both systems share. Nothing outside src/platform calls an API that
// only one of the two systems has.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace launcher::platform {

// The running executable, canonical (the uncanonicalised path when that
// fails). Error text: "Calistirilabilir yol alinamadi: {}".
Result<std::filesystem::path, std::string> executable_path();
// The launcher's folder: launcher_folder(executable_path()). Error texts:
// those of executable_path(), or "Calistirilabilir dizin bulunamadi".
Result<std::filesystem::path, std::string> executable_dir();
// The folder an executable at `executable` manages: its parent folder, except
// inside an application bundle ("X.app/Contents/MacOS/<name>", the suffix and
// the two folder names compared without regard to ASCII case, as on the
// default macOS file systems), where it is the folder that holds "X.app".
// That is where the player installed the launcher, and it keeps the game
// files, caches and logs out of the signed bundle. Empty when `executable`
// has no parent.
std::filesystem::path launcher_folder(const std::filesystem::path& executable);

// TMPDIR when set, else the per-user temporary folder the system reports
// (macOS), else "/tmp".
std::filesystem::path temp_dir();

// The system's description of an error number (strerror), without any
// decoration.
std::string errno_text(int err);

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};
// Local wall-clock time now; a clock before the epoch gives the epoch.
LocalTime local_time_now();
// Unix seconds of a local calendar time, daylight saving decided by the
// system; nothing when the time cannot be represented.
std::optional<std::int64_t> local_time_to_unix(int year, int month, int day, int hour, int minute,
                                               int second);

struct ProcessOutput {
  bool started = false;
  int start_error = 0;  // errno when not started
  std::string standard_output;
  int exit_status = -1;    // -1 when it did not exit normally or ran out of time
  bool timed_out = false;  // ended (SIGKILL) at the time limit
};
// Runs `program` with `args` (argv[1..]), waits, captures standard output.
// With a time limit, a child still running (or still holding its output
// open) when the limit passes is killed and reaped.
// Children of both calls below get the standard streams and no other
// descriptor of this process.
ProcessOutput run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
// Starts `program` with `args` and the inherited streams and environment,
// without waiting. Returns 0 or the error number.
int spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace launcher::platform
