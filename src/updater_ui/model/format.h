// Number and size texts shared by the update run and the window. Decimals
// are formatted with "." and then "." becomes the locale separator: ","
// unless LANG is set, valid, not empty and does not start with "tr". LANG is
// read at every formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher::ui {

char decimal_separator();
// value with exactly `decimals` decimals (ties to even), separator applied.
std::string format_decimal(double value, int decimals);
// "%" + fraction × 100 with one decimal: 0.425 → "%42,5".
std::string percent_text(double fraction);
// "{} B", "{:.0} KB", "{:.1} MB", "{:.2} GB" at 1024, 1048576, 1073741824.
std::string byte_size_text(std::int64_t bytes);
// "{} sa {} dk", "{} dk {} sn", or "{} sn" (rounded up, at least 1).
std::string remaining_time_text(double seconds);
// "[hh:mm:ss] text\r\n" with the local wall-clock time now.
std::string error_log_line(std::string_view text);
// The same line for a given time of day.
std::string error_log_line(int hour, int minute, int second, std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// `text` without leading and trailing white space (ASCII and the Unicode
// White_Space characters); `text` must be UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace launcher::ui
