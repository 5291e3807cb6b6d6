// Starting the game client: a dynamic library next to the launcher, loaded
// into this process after the window has closed, whose entry point receives
// the tenant slug as command-line style arguments and a table of inert host
// callbacks. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "shell/instance_lock.h"

namespace launcher::shell {

inline constexpr std::array<std::string_view, 2> kCriticalFiles = {"velk.dylib", "duskdata.bin"};
inline constexpr std::string_view kClientLibraryName = "velk.dylib";
inline constexpr std::string_view kClientEntryPoint = "Initialize";

// The host callback table handed to the client: 15 consecutive C function
// pointers. Every slot is a stateless stub; see game_launch.cpp.
struct HostCallbacks {
  void (*slot1)();
  void (*slot2)();
  void (*slot3)();
  void (*slot4)();
  void (*slot5)();
  void (*slot6)();
  void (*slot7)();
  void (*slot8)();
  std::int32_t (*slot9)();  // returns 1
  void (*slot10)();
  void (*slot11)(std::uint64_t* out64, std::uint32_t* out32);  // writes 0 through each non-null pointer
  std::int64_t (*slot12)();                                    // returns 0
  void (*slot13)();
  std::int32_t (*slot14)();  // returns 1
  std::int32_t (*slot15)();  // returns 1
};
static_assert(sizeof(HostCallbacks) == 15 * sizeof(void (*)()));

// The entry point as called: two argument pointers (no terminating null),
// the count 2, the callback table. Its return value is ignored.
using ClientEntryPoint = void (*)(char** args, std::int32_t argc, const HostCallbacks* callbacks);

// Critical file names, in list order, missing from `dir` (any kind of entry
// counts as present; symbolic links are followed).
std::vector<std::string> missing_critical_files(const std::filesystem::path& dir);

// Telemetry label for a launch failure text, chosen by its beginning.
std::string_view launch_failure_label(std::string_view failure_text);

// What an attempt to enter the client came to.
struct LaunchAttempt {
  enum class Kind {
    Returned,       // Initialize was called and has returned
    ClientMissing,  // detail: the full library path that does not exist
    Failed,         // detail: the failure text to report
  };
  Kind kind = Kind::Failed;
  std::string detail;
  // ClientMissing only: the lock, still held until its dialog has been shown.
  InstanceLockFd lock;
};

using ExecutableDirLookup = std::function<Result<std::filesystem::path, std::string>()>;

// The launch up to and including the call of Initialize, without any dialog
// or telemetry. Closes lock_fd before Initialize and on every failure, except
// that a missing library hands it back in the attempt (its dialog comes
// first). `executable_dir` finds the folder of the client library afresh.
LaunchAttempt enter_client(int lock_fd, const std::filesystem::path& game_dir,
                           const ExecutableDirLookup& executable_dir);

// The failure report: telemetry event in "game-launch", then the
// "Oyun başlatılamadı." dialog.
void report_launch_failure(std::string_view failure_text);

// The whole launch: enter_client with the platform's executable folder, then
// the dialog and telemetry its outcome calls for. Always closes lock_fd.
void launch_game(int lock_fd, const std::filesystem::path& game_dir);

}  // namespace launcher::shell
