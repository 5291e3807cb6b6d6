// Number, size and time texts shared by the update run and the window.
//
// Numbers with decimals go through std::to_chars in fixed notation, which
// rounds the exact binary value correctly (an exact tie goes to the even
// digit); the "." it writes is then replaced by the separator LANG asks for.
// LANG is read on every call because the rule is per formatting, not per run.
#include "updater_ui/model/format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/os.h"

namespace launcher::ui {

namespace {

bool starts_with_tr_ignoring_case(std::string_view text) {
  if (text.size() < 2) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(text[0]) == 't' && lower(text[1]) == 'r';
}

std::string whole_number(std::int64_t n) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  (void)ec;
  return std::string(buf.data(), end);
}

// Byte length of the white-space character at the start of `s`, or 0.
std::size_t white_space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                                            // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Byte length of the white-space character at the end of `s`, or 0.
std::size_t white_space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (white_space_at_front(tail) == len) return len;
  }
  return 0;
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
  std::array<char, 512> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  std::string out(buf.data(), end);
  const char sep = decimal_separator();
  for (char& c : out) {
    if (c == '.') c = sep;
  }
  return out;
}

std::string percent_text(double fraction) { return "%" + format_decimal(fraction * 100.0, 1); }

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

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t len = white_space_at_front(text)) text.remove_prefix(len);
  while (std::size_t len = white_space_at_back(text)) text.remove_suffix(len);
  return text;
}

}  // namespace launcher::ui
