// The update endpoint's tagged-text answer: "<name>…</name>" fields found by
// plain text search (no XML parsing, no nesting), entity decoding and
// Unicode white-space trimming, and the readers for the field values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::self_update {

// The text between the first "<name>" and the first "</name>" after it;
// nothing when either tag is missing.
std::optional<std::string_view> extract_tag(std::string_view body, std::string_view name);

// "&lt;", "&gt;", "&quot;", "&#39;", "&apos;" and, last, "&amp;", each over
// the whole text in that order ("&amp;lt;" therefore ends as "&lt;").
std::string decode_entities(std::string_view text);

// Removes leading and trailing Unicode white space (UTF-8).
std::string_view trim_unicode(std::string_view text);

// Unsigned 64-bit decimal with an optional leading "+"; anything else 0.
std::uint64_t parse_size_field(std::string_view trimmed);
// Unsigned 32-bit hexadecimal, either letter case; anything else nothing.
std::optional<std::uint32_t> parse_crc_field(std::string_view trimmed);
// "true" in any ASCII letter case, or exactly "1".
bool parse_flag_field(std::string_view trimmed);

}  // namespace launcher::self_update
