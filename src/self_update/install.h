// Installing a newer launcher: download the package into "_update/_self",
// take the "client" entry out of it with every check the offer allows
// (recorded CRC-32, the reader's own CRC-32, size), and swap it in place of
// the running executable in one rename, keeping a backup in "_update/_old". The running
// process keeps its old code; main starts the new file after the window has
// closed (restart_after_self_update) and puts the backup back when that
// fails. Relies on the pass's HttpClient (certificates checked against the
// built-in roots) and libzip.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "self_update/check.h"
#include "updater/http/http_client.h"
#include "updater_ui/model/progress.h"

namespace launcher::self_update {

inline constexpr std::string_view kPackageEntryName = "client";
// Ceiling for the unpacked launcher when the offer names no size.
inline constexpr std::uint64_t kMaxLauncherBytes = 512ull * 1024 * 1024;
// Ceiling for the downloaded package: a server that never ends its answer
// must not fill the disk.
inline constexpr std::uint64_t kMaxPackageBytes = kMaxLauncherBytes + 64ull * 1024 * 1024;
// The package's SHA-256 differs from the signed answer's; checked before the
// package is opened, so nothing of it is unpacked or swapped in.
inline constexpr std::string_view kPackageHashMismatch =
    "indirilen başlatıcı paketi imzalı SHA-256 değeriyle uyuşmuyor";

// Returns the backup path of the replaced executable, or a failure text
// ("iptal edildi" once `cancel_flag` is set: the download and the unpacking
// stop at their next read, and no swap starts).
Result<std::filesystem::path, std::string> install_launcher_update(
    const UpdateOffer& offer, updater::HttpClient& client, const std::filesystem::path& executable_path,
    ui::ProgressSink& reporter, const std::atomic<bool>& cancel_flag);

// The last steps of the installation: makes the old executable writable when
// nobody may write it, gives it the second name `backup_path` (a hard link,
// or a copy where there are none) and renames `new_file` onto it, so the
// executable's path exists at every moment; when the rename fails the backup
// is removed and the old file has stayed in place.
Result<void, std::string> swap_executable(const std::filesystem::path& new_file,
                                          const std::filesystem::path& executable_path,
                                          const std::filesystem::path& backup_path);

// "client.exe" → "client.exe.failed", "client" → "client.exe.failed".
std::filesystem::path failed_executable_path(const std::filesystem::path& executable_path);

// Starts the new executable with `args` (argv[1..], unchanged) without
// waiting. When it cannot be started, moves it aside, restores the backup,
// shows "Yeni sürüm başlatılamadı: {}" and returns that text.
Result<void, std::string> restart_after_self_update(const std::filesystem::path& backup_path,
                                                    const std::filesystem::path& executable_path,
                                                    const std::vector<std::string>& args);

}  // namespace launcher::self_update
