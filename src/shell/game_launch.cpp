// Game launch (see game_launch.h). Owns the critical-file check, the host
// callback stubs and the load/lookup/call sequence. Relies on the POSIX
// dynamic loader (dlopen/dlsym), the dialogs and telemetry. The library is
// never unloaded once Initialize has been called: the process ends soon after.
#include "shell/game_launch.h"

#include <dlfcn.h>

#include <system_error>

#include "platform/os.h"
#include "shell/config/build_config.h"
#include "shell/dialogs.h"
#include "shell/instance_lock.h"
#include "telemetry/telemetry.h"

namespace launcher::shell {
namespace {

extern "C" {
// Stubs of the callback table: no state, safe from any thread. The ones that
// do nothing ignore whatever arguments the client passes (the C calling
// convention leaves extra arguments to the caller).
static void host_noop() {}
static std::int32_t host_one() { return 1; }
static std::int64_t host_zero() { return 0; }
static void host_zero_outputs(std::uint64_t* out64, std::uint32_t* out32) {
  if (out64 != nullptr) *out64 = 0;
  if (out32 != nullptr) *out32 = 0;
}
}

constexpr HostCallbacks kHostCallbacks{
    host_noop, host_noop, host_noop,         host_noop, host_noop, host_noop, host_noop, host_noop,
    host_one,  host_noop, host_zero_outputs, host_zero, host_noop, host_one,  host_one,
};

// A start argument as a NUL-terminated string; one holding a NUL byte is
// passed as the empty string.
std::string c_argument(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::string();
  return std::string(text);
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += sep;
    out += names[i];
  }
  return out;
}

// Closes the handle unless told to keep it.
struct LibraryHandle {
  void* handle = nullptr;
  bool keep = false;
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  explicit LibraryHandle(void* h) : handle(h) {}
  ~LibraryHandle() {
    if (handle != nullptr && !keep) ::dlclose(handle);
  }
};

}  // namespace

std::vector<std::string> missing_critical_files(const std::filesystem::path& dir) {
  std::vector<std::string> missing;
  for (const auto name : kCriticalFiles) {
    std::error_code ec;
    if (!std::filesystem::exists(dir / name, ec)) missing.emplace_back(name);
  }
  return missing;
}

std::string_view launch_failure_label(std::string_view failure_text) {
  if (failure_text.starts_with("Failed to load")) return "System.DllNotFoundException";
  if (failure_text.starts_with("'Initialize' entry point")) return "System.EntryPointNotFoundException";
  if (failure_text.starts_with("Kritik dosyalar eksik")) return "System.IO.FileNotFoundException";
  return "System.Exception";
}

LaunchAttempt enter_client(int lock_fd, const std::filesystem::path& game_dir,
                           const ExecutableDirLookup& executable_dir) {
  InstanceLockFd lock(lock_fd);
  auto failed = [](std::string text) {
    return LaunchAttempt{LaunchAttempt::Kind::Failed, std::move(text), {}};
  };

  // 1. The start arguments.
  std::string arg_flag = c_argument("-server_slug");
  std::string arg_slug = c_argument(config::kBuildTenantSlug);

  // 2. Everything the game cannot run without.
  const auto missing = missing_critical_files(game_dir);
  if (!missing.empty()) return failed("Kritik dosyalar eksik: " + join(missing, ", "));

  // 3. The library sits next to the executable.
  auto dir = executable_dir();
  if (!dir) return failed(dir.error());

  // 4.
  const std::filesystem::path library = *dir / kClientLibraryName;
  std::error_code ec;
  if (!std::filesystem::exists(library, ec)) {
    return LaunchAttempt{LaunchAttempt::Kind::ClientMissing, library.string(), std::move(lock)};
  }

  // 5.
  const std::string load_failure =
      "Failed to load ./" + std::string(kClientLibraryName) + ". Maybe it doesn't exists.";
  if (library.native().find('\0') != std::string::npos) return failed(load_failure);
  LibraryHandle handle(::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (handle.handle == nullptr) return failed(load_failure);

  // 6.
  void* symbol = ::dlsym(handle.handle, std::string(kClientEntryPoint).c_str());
  if (symbol == nullptr) return failed("'Initialize' entry point not found");

  // 7. The arguments and the table stay alive until Initialize returns.
  const auto entry = reinterpret_cast<ClientEntryPoint>(symbol);
  char* args[2] = {arg_flag.data(), arg_slug.data()};
  const HostCallbacks callbacks = kHostCallbacks;
  handle.keep = true;
  lock.close();
  entry(args, 2, &callbacks);
  return LaunchAttempt{LaunchAttempt::Kind::Returned, {}, {}};
}

void report_launch_failure(std::string_view failure_text) {
  telemetry::capture_exception("game-launch", launch_failure_label(failure_text), failure_text, false,
                               "Oyun başlatma hatası: " + std::string(failure_text));
  show_message("Oyun başlatılamadı.\n\n" + std::string(failure_text) + "\n\nDetaylar için hata loguna bakın.",
               "Hata", kDialogCritical);
}

void launch_game(int lock_fd, const std::filesystem::path& game_dir) {
  LaunchAttempt attempt = enter_client(lock_fd, game_dir, [] { return platform::executable_dir(); });
  switch (attempt.kind) {
    case LaunchAttempt::Kind::Returned:
      return;
    case LaunchAttempt::Kind::ClientMissing:
      show_message("Client bulunamadı!\n" + attempt.detail, "Hata", kDialogCritical);
      attempt.lock.close();
      return;
    case LaunchAttempt::Kind::Failed:
      report_launch_failure(attempt.detail);
      return;
  }
}

}  // namespace launcher::shell
