// Scrubbing of every text that leaves the machine: secret removal (redact)
// and the normalised fingerprint text used for event keys.
//
// Owns the ten compiled PCRE2 patterns (compiled once, JIT where the library
// has it, shared read-only by every thread). Relies on the build constants
// for the access tokens and the DSN, and on the active telemetry
// configuration's public key: none of these values is ever sent.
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

// Secrets out: the build's own tokens and DSN key become "***", the text is
// cut to 2000 characters (then "..." appended), then the bearer, secret
// assignment and long-hex patterns apply.
std::string redact(std::string_view text);
// The short normalised form of a failure text: paths, numbers, identifiers
// and quoted values replaced by markers, white space folded, 120 characters.
std::string fingerprint_text(std::string_view text);

}  // namespace launcher::telemetry
