// Number, size and time texts shared by the update run and the window.
//
// Numbers with decimals go through the C library's "%.*f", which on glibc
// and on Apple's libc rounds the exact binary value correctly (an exact tie
// goes to the even digit). std::to_chars for floating point would do the
// same, but Apple's libc++ has it only from macOS 13.3 on. The radix the C
// library writes is then replaced by the separator LANG asks for; LANG is
// read on every call because the rule is per formatting, not per run.
#include "updater_ui/model/format.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/os.h"
#include "platform/text.h"

namespace launcher::ui {

namespace {

bool starts_with_tr_ignoring_case(std::string_view text) {
  return text.size() >= 2 && platform::ascii_iequals(text.substr(0, 2), "tr");
}

std::string whole_number(std::int64_t n) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  (void)ec;
  return std::string(buf.data(), end);
}

}  // namespace

char decimal_separator() {
  const char* lang = std::getenv("LANG");
  if (lang == nullptr) return ',';
  const std::string_view text(lang);
  if (text.empty() || !is_valid_utf8(text) || starts_with_tr_ignoring_case(text)) return ',';
  return '.';
}

std::string format_decimal(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 340) decimals = 340;  // past the last digit a double can have
  std::string out(64, '\0');
  int n = std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  if (n < 0) return "0";
  if (static_cast<std::size_t>(n) >= out.size()) {
    out.resize(static_cast<std::size_t>(n) + 1);
    n = std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
    if (n < 0) return "0";
  }
  out.resize(static_cast<std::size_t>(n));
  if (decimals == 0 || !std::isfinite(value)) return out;  // "nan", "inf": no radix
  // Whatever sits between the whole digits and the `decimals` fraction
  // digits is the radix of the C numeric locale ("." unless someone changed
  // it); it becomes the separator.
  const std::size_t fraction = out.size() - static_cast<std::size_t>(decimals);
  std::size_t whole_end = out[0] == '-' ? 1 : 0;
  while (whole_end < fraction && std::isdigit(static_cast<unsigned char>(out[whole_end])) != 0) ++whole_end;
  out.replace(whole_end, fraction - whole_end, 1, decimal_separator());
  return out;
}

// GCC 12 reports a false -Wrestrict (its bug 105329) inside operator+ when a literal
// is put in front of a temporary string; appending to the literal avoids it.
std::string percent_text(double fraction) {
  return std::string("%").append(format_decimal(fraction * 100.0, 1));
}

std::string byte_size_text(std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024;
  constexpr std::int64_t kMiB = 1024 * 1024;
  constexpr std::int64_t kGiB = 1024 * 1024 * 1024;
  const auto n = static_cast<double>(bytes);
  if (bytes < kKiB) return whole_number(bytes) + " B";
  if (bytes < kMiB) return format_decimal(n / static_cast<double>(kKiB), 0) + " KB";
  if (bytes < kGiB) return format_decimal(n / static_cast<double>(kMiB), 1) + " MB";
  return format_decimal(n / static_cast<double>(kGiB), 2) + " GB";
}

std::string remaining_time_text(double seconds) {
  // Keep the integer conversions defined for any input (NaN, negative, huge).
  if (!(seconds > 0.0)) seconds = 0.0;
  if (seconds > 1e15) seconds = 1e15;
  if (seconds >= 3600.0) {
    const auto whole = static_cast<std::int64_t>(seconds);
    return whole_number(whole / 3600) + " sa " + whole_number((whole % 3600) / 60) + " dk";
  }
  if (seconds >= 60.0) {
    const auto whole = static_cast<std::int64_t>(seconds);
    return whole_number(whole / 60) + " dk " + whole_number(whole % 60) + " sn";
  }
  auto up = static_cast<std::int64_t>(std::ceil(seconds));
  if (up < 1) up = 1;
  return whole_number(up) + " sn";
}

std::string error_log_line(int hour, int minute, int second, std::string_view text) {
  std::array<char, 16> stamp{};
  std::snprintf(stamp.data(), stamp.size(), "[%02d:%02d:%02d] ", hour, minute, second);
  std::string out(stamp.data());
  out.append(text);
  out.append("\r\n");
  return out;
}

std::string error_log_line(std::string_view text) {
  const platform::LocalTime now = platform::local_time_now();
  return error_log_line(now.hour, now.minute, now.second, text);
}

bool is_valid_utf8(std::string_view text) { return platform::is_valid_utf8(text); }

std::string_view trim_white_space(std::string_view text) { return platform::trim_unicode_space(text); }

}  // namespace launcher::ui
