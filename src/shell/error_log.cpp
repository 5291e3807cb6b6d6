// Fatal error file and the save-and-offer flow of the update error log (see
// error_log.h). Relies on the reporter for the buffer (copied under its
// lock, written after the lock is released), on the dialogs, and on the
// update engine's I/O error texts.
#include "shell/error_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "shell/config/build_config.h"
#include "shell/dialogs.h"
#include "telemetry/telemetry.h"
#include "updater/http/error.h"

namespace launcher::shell {
namespace {

// Writes `data` as the whole content of `path` (created or overwritten).
Result<void, updater::IoError> write_whole_file(const std::filesystem::path& path, std::string_view data) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return err(updater::IoError::from_errno(errno != 0 ? errno : EIO));
  const std::size_t written = data.empty() ? 0 : std::fwrite(data.data(), 1, data.size(), f);
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (written != data.size()) return err(updater::IoError::from_errno(write_errno != 0 ? write_errno : EIO));
  if (!closed) return err(updater::IoError::from_errno(errno != 0 ? errno : EIO));
  return Ok{};
}

}  // namespace

void write_fatal_error(std::string_view text) {
  if (!write_whole_file(std::filesystem::path(kFatalErrorFile), text)) {
    // The game folder refuses writes (a read-only volume, a locked install):
    // keep the record where the saved logs go, when that is somewhere else.
    const std::filesystem::path folder = update_error_log_folder();
    if (folder.is_absolute()) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (!ec) (void)write_whole_file(folder / kFatalErrorFile, text);
    }
  }
  telemetry::capture_exception("main", "System.Exception", text, true, std::nullopt);
}

std::string update_error_log_name(const platform::LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "update_error_%04d%02d%02d_%02d%02d%02d.log", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::filesystem::path update_error_log_folder() {
  std::filesystem::path base;
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr) base = appdata;
  return base / config::kMakerFolder / config::kBuildTenantSlug;
}

void save_and_offer_error_log(const ui::ProgressReporter& reporter) {
  auto copied = reporter.error_log_text();
  if (!copied || copied->empty()) {
    show_message("Hata logu boş.", "Bilgi", kDialogInformational);
    return;
  }
  const std::string& log = *copied;

  const auto now = platform::local_time_now();
  const std::filesystem::path folder = update_error_log_folder();
  const std::filesystem::path file = folder / update_error_log_name(now);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  Result<void, updater::IoError> saved = Ok{};
  if (ec) {
    saved = err(updater::IoError::from_error_code(ec));
  } else {
    saved = write_whole_file(file, log);
  }
  if (!saved) {
    show_message("Hata logu kaydedilemedi: " + updater::io_error_text(saved.error()) + "\n\nLog:\n" + log,
                 "Hata", kDialogCritical);
    return;
  }

  if (ask_yes_no("Hata logu kaydedildi:\n" + file.string() + "\n\nDosyayı açmak ister misiniz?", "Hata Logu",
                 kDialogInformational)) {
    open_with_system(file);
  }
}

}  // namespace launcher::shell
