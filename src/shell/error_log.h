// Local records written after something went wrong: "error.log" (the last
// fatal start-up error) and the update error log that the user may save
// after a failed update. Both are best effort; only the save-and-offer flow
// tells the user when writing failed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os.h"
#include "updater_ui/model/progress.h"

namespace launcher::shell {

inline constexpr std::string_view kFatalErrorFile = "error.log";

// Replaces "error.log" in the working directory with `text`; when that
// cannot be written, "error.log" in the update error log folder instead if
// that folder lies elsewhere (APPDATA set). Write failures are ignored. Then
// captures a fatal "System.Exception" in category "main".
void write_fatal_error(std::string_view text);

// "update_error_YYYYMMDD_HHMMSS.log"
std::string update_error_log_name(const platform::LocalTime& t);
// $APPDATA/Tavrik/<slug>, or the relative Tavrik/<slug> when APPDATA is unset.
std::filesystem::path update_error_log_folder();

// After a failed update: saves the reporter's error-log buffer to a new
// time-stamped file and offers to open it (or says why it could not).
void save_and_offer_error_log(const ui::ProgressReporter& reporter);

}  // namespace launcher::shell
