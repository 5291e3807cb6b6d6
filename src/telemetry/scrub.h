// Scrubbing of every text that leaves the machine: secret removal (redact)
// and the normalised fingerprint text used for event keys.
//
// Owns the ten compiled PCRE2 patterns (compiled once, JIT where the library
// has it, shared read-only by every thread, alive until the process ends)
// and the account's home folder paths. Relies on the build constants for the
// access tokens and the DSN, and on the active telemetry configuration's
// public key: none of these values is ever sent. Relies on utf8proc for NFC.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher::telemetry {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Number of Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view utf8);
// The first `max_chars` scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view utf8, std::size_t max_chars);

// Valid UTF-8 text in Unicode normalisation form C.
std::string nfc(std::string_view utf8);
// Every occurrence of `home` that stands as a whole path prefix (not inside a
// longer name) replaced by "~": "/Users/ali/x" gives "~/x", "/Users/alice" is
// kept.
std::string replace_home_folder(std::string_view text, std::string_view home);
// False when a pattern failed to compile: then nothing may be sent at all.
bool scrubbing_ready();

// Secrets out: the text is normalised to NFC, the build's own tokens and DSN
// key become "***", the account's home folder becomes "~", the text is
// cut to 2000 characters (then "..." appended), then the bearer, secret
// assignment and long-hex patterns apply.
std::string redact(std::string_view text);
// The short normalised form of a failure text: paths, numbers, identifiers
// and quoted values replaced by markers, white space folded, 120 characters.
std::string fingerprint_text(std::string_view text);

}  // namespace launcher::telemetry
