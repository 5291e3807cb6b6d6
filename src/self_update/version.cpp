// Version components and their comparison (see version.h).
#include "self_update/version.h"

#include <algorithm>
#include <limits>

#include "self_update/tagged_text.h"

namespace launcher::self_update {
namespace {

std::uint32_t leading_number(std::string_view piece) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char ch : piece) {
    if (ch < '0' || ch > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checked after each digit, so the value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap; "4294967296" returns 0 here.
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
    ++digits;
  }
  return digits == 0 ? 0 : static_cast<std::uint32_t>(value);
}

}  // namespace

// Yields one component more than there are separators, so the list is never empty: "" gives 0, and
// "3..1" gives 3, 0, 1.
std::vector<std::uint32_t> version_components(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = text.find_first_of(".,", start);
    const std::string_view piece =
        text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // Trimming comes first because leading_number stops at the first non-digit: " 2" would
    // otherwise count as 0.
    out.push_back(leading_number(trim_unicode(piece)));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

int compare_versions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Padding makes 3.1 equal to 3.1.0.
    const std::uint32_t x = i < a.size() ? a[i] : 0;
    const std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string display_version(std::string_view text) {
  auto parts = version_components(text);
  while (parts.size() < 4) parts.push_back(0);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(parts[i]);
  }
  return out;
}

}  // namespace launcher::self_update
