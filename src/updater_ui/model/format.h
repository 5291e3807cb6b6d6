// Number and size texts shared by the update run and the window. Decimals
// are formatted with "." and then "." becomes the locale separator: ","
// unless LANG is set, valid, not empty and does not start with "tr". LANG is
// read at every formatting.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace launcher::ui
