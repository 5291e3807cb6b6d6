// Launcher version numbers: the components of a version text, their
// comparison and the four-part form shown to the user. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::self_update {

// Split at every "." and ","; each piece trimmed; its leading ASCII digits as
// an unsigned 32-bit number (none or overflow: 0). "3.1.2" → 3, 1, 2.
std::vector<std::uint32_t> version_components(std::string_view text);

// Position by position over the longer list, a missing component counting as
// 0: negative when a < b, 0 when equal, positive when a > b.
int compare_versions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// The components padded with zeros to at least four, joined with ".":
// "3.1.2" → "3.1.2.0".
std::string display_version(std::string_view text);

}  // namespace launcher::self_update
