// Small byte-level text helpers every module shares: ASCII letter case,
// trimming (ASCII sets and Unicode White_Space in UTF-8), UTF-8 validity,
// hexadecimal numbers and percent-encoding. Nothing here depends on the
// process locale: "ASCII" means the bytes 0x00-0x7F only, and a byte at or
// above 0x80 is never a letter or white space on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::platform {

// 'A'-'Z' folded to 'a'-'z'; every other byte unchanged.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Same length and equal bytes after ascii_lower.
bool ascii_iequals(std::string_view a, std::string_view b);

// The six bytes std::isspace accepts in the "C" locale: space, \t, \n, \v,
// \f and \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Space, \t, \r and \n only (no \v, \f): the white space around HTTP header
// values.
inline constexpr std::string_view kSpaceTabCrLf = " \t\r\n";

// `text` without leading and trailing bytes that occur in `chars`.
std::string_view trim_ascii(std::string_view text, std::string_view chars);
// trim_ascii(text, kAsciiSpace).
std::string_view trim_ascii_space(std::string_view text);

// `text` without leading and trailing Unicode White_Space characters in their
// UTF-8 form: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. Only well-formed encodings of
// those characters are removed; any other byte (an ill-formed sequence
// included) ends the trimming on that side.
std::string_view trim_unicode_space(std::string_view text);

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800-U+DFFF), nothing above U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view text);

// An optional "+" and then one or more hexadecimal digits of either letter
// case (leading zeros allowed) whose value fits in 32 bits; nothing for
// anything else, white space included.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

// `text` with every byte except the unreserved ones (A-Z a-z 0-9 - . _ ~) and
// those in `keep` written as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace launcher::platform
