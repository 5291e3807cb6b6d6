// Toolkit-free view helpers; see view_math.h.
#include "updater_ui/view_math.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace launcher::ui {
namespace {

// One decoded character and the bytes it took; invalid sequences come back
// as a single byte with `valid` false.
struct Decoded {
  char32_t cp = 0;
  // At least 1 in every result, which is what guarantees that the loops stepping by it come to an
  // end.
  std::size_t length = 1;
  bool valid = false;
};

// `at` must be inside the text. The lead byte gives the length and the top bits, and each further
// byte adds six: C4 B0 gives 4, then 4 * 64 + 0x30 = 0x130, the letter İ.
Decoded decode_utf8(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // A continuation byte, or one from F8 up, cannot start a character.
    return {b0, 1, false};
  }
  if (at + len > s.size()) return {b0, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh: in C4
    // 41 the "A" survives.
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

// The reverse of decode_utf8: 0x11E splits into 4 and 0x1E and is written as C4 9E.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Appends the upper case of `cp` (one or more characters).
void append_upper(std::string& out, char32_t cp) {
  // Independent of locale: a plain "i" becomes "I", not the Turkish "İ".
  if (cp >= U'a' && cp <= U'z') return append_utf8(out, cp - 0x20);
  if (cp == 0x00B5) return append_utf8(out, 0x039C);  // micro sign → Greek capital mu
  if (cp == 0x00DF) {                                 // ß
    out.append("SS");
    return;
  }
  // Small letters here lie 0x20 above their capitals. 0xF7 is the division sign and has no case.
  if ((cp >= 0x00E0 && cp <= 0x00FE) && cp != 0x00F7) return append_utf8(out, cp - 0x20);
  if (cp == 0x00FF) return append_utf8(out, 0x0178);  // ÿ → Ÿ
  if (cp == 0x0131) return append_utf8(out, U'I');    // dotless ı
  if (cp == 0x0149) {                                 // ŉ → ʼN
    append_utf8(out, 0x02BC);
    return append_utf8(out, U'N');
  }
  if (cp == 0x017F) return append_utf8(out, U'S');  // long s
  // Latin Extended-A pairs: capital first, small second.
  const bool even_capital =
      (cp >= 0x0100 && cp <= 0x012F) || (cp >= 0x0132 && cp <= 0x0137) || (cp >= 0x014A && cp <= 0x0177);
  const bool odd_capital = (cp >= 0x0139 && cp <= 0x0148) || (cp >= 0x0179 && cp <= 0x017E);
  // In the even ranges 0x11F (ğ) goes to 0x11E; in the odd ones 0x13A goes to 0x139. 0x138 lies in
  // neither range, as it has no partner here.
  if (even_capital && (cp % 2) == 1) return append_utf8(out, cp - 1);
  if (odd_capital && (cp % 2) == 0) return append_utf8(out, cp - 1);
  // Capitals, digits and characters outside the ranges above pass through unchanged.
  append_utf8(out, cp);
}

std::uint8_t mix_channel(std::uint8_t from, std::uint8_t to, double t) {
  const double v = static_cast<double>(from) + (static_cast<double>(to) - static_cast<double>(from)) * t;
  // Rounds to nearest, halves away from zero: from 128 to 227 at t 0.5 is 177.5, which gives 178.
  return static_cast<std::uint8_t>(std::clamp<long>(std::lround(v), 0, 255));
}

}  // namespace

Rgb kind_colour(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::Check:
      return {16, 185, 129};
    case HistoryKind::Download:
      return {59, 130, 246};
    case HistoryKind::Error:
      return {239, 68, 68};
    case HistoryKind::Update:
      return {245, 158, 11};
    case HistoryKind::Warning:
      return {252, 211, 77};
    case HistoryKind::Info:
      // Shares the grey below with values outside the enumerators.
      break;
  }
  return {156, 163, 175};
}

std::string upper_case_invariant(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const Decoded d = decode_utf8(utf8, at);
    if (d.valid) {
      append_upper(out, d.cp);
    } else {
      // Invalid bytes are copied as they are, so no input is lost.
      out += utf8[at];
    }
    at += d.length;
  }
  return out;
}

std::vector<TitleGlyph> title_glyphs(std::string_view title, Rgb primary, Rgb secondary) {
  // Upper-casing comes before splitting because it can add characters: "ß" becomes two glyphs,
  // each with its own colour step.
  const std::string upper = upper_case_invariant(title);
  std::vector<std::string> chars;
  for (std::size_t at = 0; at < upper.size();) {
    const Decoded d = decode_utf8(upper, at);
    chars.emplace_back(upper.substr(at, d.length));
    at += d.length;
  }
  std::vector<TitleGlyph> glyphs;
  glyphs.reserve(chars.size());
  // The floor of 2 avoids dividing by zero for a single character, which then gets the secondary
  // colour. Five characters give t = 0, 0.25, 0.5, 0.75 and 1, running from secondary to primary.
  const double last = static_cast<double>(std::max<std::size_t>(chars.size(), 2) - 1);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const double t = std::min(static_cast<double>(i) / last, 1.0);
    glyphs.push_back({std::move(chars[i]),
                      Rgb{mix_channel(secondary.r, primary.r, t), mix_channel(secondary.g, primary.g, t),
                          mix_channel(secondary.b, primary.b, t)}});
  }
  return glyphs;
}

LogoSize logo_size(float strip_width, float texture_width, float texture_height) {
  // Must precede the divisions below.
  if (texture_width <= 0 || texture_height <= 0) return {};
  // The tightest of three limits wins: three quarters of the strip, 58 high, or double size. A 600
  // x 200 texture in a 400 strip allows 0.5, 0.29 and 2, so it is drawn at 174 x 58.
  const float scale = std::min({strip_width * 0.75f / texture_width, 58.0f / texture_height, 2.0f});
  return {texture_width * scale, texture_height * scale};
}

std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
  // Part seconds are cut off, and a negative duration shows as zero.
  const long long total =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  char buf[48];
  // 3725 s gives 01:02:05. Hours do not wrap at a day: 100 hours shows as 100:00:00.
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
  return buf;
}

}  // namespace launcher::ui
