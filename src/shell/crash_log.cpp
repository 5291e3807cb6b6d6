// Crash-log hook (see crash_log.h). The hook runs on the crashing thread,
// possibly while other threads go on, so it uses only its own local data and
// the file system; every failure inside it is swallowed so the previous hook
// always runs.
#include "shell/crash_log.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "shell/config/build_config.h"

namespace launcher::shell {
namespace {

std::string printf_text(const char* format, int a, int b, int c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

std::string date_part(const platform::LocalTime& t) {
  return printf_text("%04d-%02d-%02d", t.year, t.month, t.day);
}

void write_crash_log(const std::filesystem::path& base, const platform::CrashInfo& info) {
  const auto now = platform::local_time_now();
  const std::string text = crash_log_text(info, now);
  const std::filesystem::path folder = base / "Logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  std::ofstream out(folder / crash_log_name(now), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void install(std::optional<std::filesystem::path> fixed_base) {
  // Installed at start-up, before other threads run, so nothing can slip in
  // between reading the previous hook and replacing it.
  platform::CrashHook previous = platform::current_crash_hook();
  platform::set_crash_hook(
      [previous = std::move(previous), fixed_base = std::move(fixed_base)](const platform::CrashInfo& info) {
        try {
          std::filesystem::path base = ".";
          if (fixed_base) {
            base = *fixed_base;
          } else if (auto dir = platform::executable_dir()) {
            base = *dir;
          }
          write_crash_log(base, info);
        } catch (...) {
          // Best effort: nothing here may keep the next hook from running.
        }
        if (previous) previous(info);
      });
}

}  // namespace

std::string crash_description(const platform::CrashInfo& info) {
  std::string text =
      "panicked at " + info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
  if (info.message) text += ":\n" + *info.message;
  return text;
}

std::string crash_log_name(const platform::LocalTime& t) {
  return date_part(t) + "_" + printf_text("%02d-%02d-%02d", t.hour, t.minute, t.second) + "_crash.txt";
}

std::string crash_log_text(const platform::CrashInfo& info, const platform::LocalTime& t) {
  std::string text = "######################## [START LOG] ########################\r\n";
  text += "Version: ";
  text += config::kCrashLogVersion;
  text += "\r\nTime: ";
  text += date_part(t) + " " + printf_text("%02d:%02d:%02d", t.hour, t.minute, t.second);
  text += "\r\nOS: ";
  text += config::kCrashLogOsName;
  text += ' ';
  text += config::kCrashLogOsArch;
  text += "\r\nThread: ";
  text += info.thread_name;
  text += "\r\nTerminating: True\r\n\r\nException:\n";
  text += crash_description(info);
  text += "\r\n######################## [END LOG] ########################\r\n";
  return text;
}

void install_crash_hook() { install(std::nullopt); }

void install_crash_hook_at(std::filesystem::path base) { install(std::move(base)); }

}  // namespace launcher::shell
