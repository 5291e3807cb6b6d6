// Tagged-text reading for the update endpoint's answer. Everything works on
// byte views of the body; only trimming (platform::trim_unicode_space) looks
// at UTF-8 sequences, and only at the two ends of a text.
#include "self_update/tagged_text.h"

#include <array>
#include <limits>

#include "platform/text.h"

namespace launcher::self_update {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::optional<std::string_view> extract_tag(std::string_view body, std::string_view name) {
  // GCC 12 reports a false -Wrestrict (its bug 105329) inside operator+ when a literal
  // is put in front of a temporary string; appending to the literal avoids it.
  const std::string open = std::string("<").append(name).append(">");
  const std::string close = std::string("</").append(name).append(">");
  const std::size_t start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t content = start + open.size();
  const std::size_t end = body.find(close, content);
  if (end == std::string_view::npos) return std::nullopt;
  return body.substr(content, end - content);
}

std::string decode_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities{{
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&apos;", "'"},
      {"&amp;", "&"},  // last, so "&amp;lt;" stays "&lt;"
  }};
  std::string out(text);
  for (const auto& [from, to] : kEntities) replace_all(out, from, to);
  return out;
}

std::string_view trim_unicode(std::string_view text) { return platform::trim_unicode_space(text); }

std::uint64_t parse_size_field(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_crc_field(std::string_view s) { return platform::parse_hex_u32(s); }

bool parse_flag_field(std::string_view s) {
  if (s == "1") return true;
  return platform::ascii_iequals(s, "true");
}

}  // namespace launcher::self_update
