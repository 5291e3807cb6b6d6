// The crash log: one file per crash in "Logs" under the executable's folder,
// written by a crash hook on the crashing thread, which then hands the same
// crash to the hook that was installed before it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/os.h"
#include "platform/thread.h"

namespace launcher::shell {

// "panicked at file:line:col", plus ":\n" and the message when there is one.
std::string crash_description(const platform::CrashInfo& info);
// "YYYY-MM-DD_HH-MM-SS_crash.txt"
std::string crash_log_name(const platform::LocalTime& t);
// The whole crash-log text, byte for byte (CR LF line ends except the LF
// after "Exception:").
std::string crash_log_text(const platform::CrashInfo& info, const platform::LocalTime& t);

// Installs the crash-log hook in front of the current one; crash logs go to
// <executable's folder>/Logs, or ./Logs when that folder is unknown.
void install_crash_hook();
// The same with a fixed base folder (crash logs in `base`/Logs).
void install_crash_hook_at(std::filesystem::path base);

}  // namespace launcher::shell
