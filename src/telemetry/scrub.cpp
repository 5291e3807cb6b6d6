// Scrubbing patterns and the redact / fingerprint pipelines.
//
// Every text is first made valid UTF-8 and normalised to NFC (utf8proc):
// macOS gives file names in decomposed form, and a combining mark is not a
// word character to \w and \b, so a decomposed "ş" would cut a path in two
// and leave most of it in the text. Then the build's own secrets and the
// account's home folder ("~") are replaced by plain search, and only then do
// the patterns run.
//
// The patterns are compiled once, in UTF mode with Unicode properties, into
// an object that lives for the whole process (threads that outlive main
// still scrub). Scrubbing fails closed: when a pattern cannot be compiled,
// scrubbing_ready() is false and telemetry sends nothing; when one cannot be
// applied to a text, that text is withheld.
#include "telemetry/scrub.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pwd.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/text.h"
#include "shell/config/build_config.h"
#include "telemetry/transport.h"

namespace launcher::telemetry {
namespace {

enum Pattern : std::size_t {
  kQuoted,
  kWindowsPath,
  kUnixPath,
  kGuid,
  kHex,
  kDigits,
  kWhitespace,
  kSecretAssignment,
  kBearer,
  kLongHex,
  kPatternCount,
};

struct PatternDef {
  const char* regex;
  const char* replacement;
};

constexpr std::array<PatternDef, kPatternCount> kPatternDefs = {{
    {R"re("[^"]*"|'[^']*')re", "<s>"},
    {R"re([A-Za-z]:[\\/][^\s"'|,;]*)re", "<path>"},
    {R"re((^|[^\w.])/(?:[\w.-]+/)+[\w.-]*)re", "${1}<path>"},
    {R"re(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)re", "<guid>"},
    {R"re(\b0x[0-9a-fA-F]+\b|\b[0-9a-fA-F]*\d[0-9a-fA-F]*[a-fA-F][0-9a-fA-F]*\b|\b[0-9a-fA-F]*[a-fA-F][0-9a-fA-F]*\d[0-9a-fA-F]*\b)re",
     "<hex>"},
    {R"re(\d+)re", "#"},
    {R"re(\s+)re", " "},
    {R"re((?i)\b(password|passwd|pwd|secret|token|access_token|refresh_token|ticket|api[_-]?key|apikey|signature|x-signature|authorization|session[_-]?key|private[_-]?key)\b(\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;|&]+))re",
     "${1}${2}***"},
    {R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)re", "Bearer ***"},
    {R"re(\b[0-9a-fA-F]{32,}\b)re", "<hex>"},
}};

// What a text becomes when a pattern could not be applied to it.
constexpr std::string_view kWithheld = "<withheld>";

// Never destroyed (see the note at the top): no destructor frees the codes.
class CompiledPatterns {
 public:
  CompiledPatterns() {
    for (std::size_t i = 0; i < kPatternCount; ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      codes_[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatternDefs[i].regex), PCRE2_ZERO_TERMINATED,
                                PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
      if (codes_[i] == nullptr) {
        ok_ = false;
      } else {
        pcre2_jit_compile(codes_[i], PCRE2_JIT_COMPLETE);  // optional speed-up
      }
    }
  }
  CompiledPatterns(const CompiledPatterns&) = delete;
  CompiledPatterns& operator=(const CompiledPatterns&) = delete;

  bool ok() const { return ok_; }

  // Replace-all of one pattern; kWithheld when it cannot be applied.
  std::string apply(Pattern which, const std::string& subject) const {
    const pcre2_code* code = codes_[which];
    if (code == nullptr) return std::string(kWithheld);
    if (subject.empty()) return subject;
    const auto* replacement = reinterpret_cast<PCRE2_SPTR>(kPatternDefs[which].replacement);
    const std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
                                  PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_NO_UTF_CHECK;
    std::vector<PCRE2_UCHAR> out(subject.size() * 2 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE out_len = out.size();
      const int rc =
          pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                           nullptr, nullptr, replacement, PCRE2_ZERO_TERMINATED, out.data(), &out_len);
      if (rc >= 0) return std::string(reinterpret_cast<const char*>(out.data()), out_len);
      if (rc != PCRE2_ERROR_NOMEMORY) return std::string(kWithheld);
      out.resize(out_len + 1);  // out_len now holds the size needed
    }
    return std::string(kWithheld);
  }

 private:
  std::array<pcre2_code*, kPatternCount> codes_{};
  bool ok_ = true;
};

const CompiledPatterns& patterns() {
  // Thread-safe once-initialisation; deliberately never freed.
  static const CompiledPatterns* const compiled = new CompiledPatterns();
  return *compiled;
}

// The account's home folder as texts may carry it: from the user database
// and from HOME, in NFC, without a final "/". Read once; never freed.
const std::vector<std::string>& home_folders() {
  static const std::vector<std::string>* const homes = [] {
    auto* found = new std::vector<std::string>();
    const auto add = [found](std::string_view dir) {
      std::string home = nfc(sanitize_utf8(dir));
      while (home.size() > 1 && home.back() == '/') home.pop_back();
      if (home.size() <= 1) return;  // "/" or nothing: no account folder to hide
      for (const std::string& known : *found) {
        if (known == home) return;
      }
      found->push_back(std::move(home));
    };
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
      add(result->pw_dir);
    }
    if (const char* env = std::getenv("HOME"); env != nullptr) add(env);
    return found;
  }();
  return *homes;
}

// The public key of a DSN ("scheme://KEY@host/project"), empty when none.
std::string_view dsn_public_key(std::string_view dsn) {
  const auto scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view rest = dsn.substr(scheme_end + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return {};
  return rest.substr(0, at);
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), with);
    pos += with.size();
  }
}

// The build's own secrets are never sent, whatever the patterns make of them,
// and neither is the account name inside the home folder's path.
void remove_known_secrets(std::string& text) {
  replace_all(text, config::kFilelistToken, "***");
  replace_all(text, config::kSelfUpdateToken, "***");
  replace_all(text, dsn_public_key(platform::trim_ascii_space(config::kSentryDsn)), "***");
  if (const TelemetryConfig* active = active_config(); active != nullptr) {
    replace_all(text, active->public_key, "***");
  }
  for (const std::string& home : home_folders()) text = replace_home_folder(text, home);
}

// The text made valid and freed of the build's secrets, as far as its first
// `keep_chars` characters go. A long input is only read up to a window: when
// the window alone already holds clearly more than `keep_chars` characters,
// nothing beyond it can reach the output (a secret cut by the window's end
// lies past them); otherwise the whole input is used.
std::string clean_prefix(std::string_view text, std::size_t keep_chars) {
  constexpr std::size_t kSecretMargin = 256;  // longer than any secret
  const std::size_t window_bytes = (keep_chars + kSecretMargin) * 8;
  if (text.size() > window_bytes) {
    std::string window = nfc(sanitize_utf8(text.substr(0, window_bytes)));
    remove_known_secrets(window);
    if (char_count(window) > keep_chars + kSecretMargin) return window;
  }
  std::string whole = nfc(sanitize_utf8(text));
  remove_known_secrets(whole);
  return whole;
}

// A byte that may continue a path component (any non-ASCII byte counts, so
// a home folder never matches the start of a longer non-ASCII name).
bool path_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
         c == '_' || c == '.' || c == '-';
}

}  // namespace

std::string nfc(std::string_view utf8) {
  // Below U+0300 every character is its own NFC, is a starter, and composes
  // with nothing before it; the first that may change or combine (a
  // combining mark) is U+0300, whose UTF-8 lead byte is 0xCC (continuation
  // bytes stay below that). So the text before the character that precedes
  // the first such byte is already final, and most texts (ASCII, Turkish,
  // Latin) need no work at all.
  const auto first =
      std::find_if(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xCC; });
  if (first == utf8.end()) return std::string(utf8);
  std::size_t from = static_cast<std::size_t>(first - utf8.begin());
  if (from > 0) {
    --from;  // the starter the mark may combine with
    while (from > 0 && (static_cast<unsigned char>(utf8[from]) & 0xC0) == 0x80) --from;
  }
  const std::string_view rest = utf8.substr(from);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(rest.data()),
                                          static_cast<utf8proc_ssize_t>(rest.size()), &mapped,
                                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    std::free(mapped);
    return std::string(utf8);  // only invalid input fails, and callers sanitise first
  }
  std::string out(utf8.substr(0, from));
  out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  std::free(mapped);
  return out;
}

std::string replace_home_folder(std::string_view text, std::string_view home) {
  std::string out;
  if (home.empty()) return std::string(text);
  std::size_t from = 0;
  for (std::size_t at = text.find(home); at != std::string_view::npos; at = text.find(home, at + 1)) {
    const std::size_t end = at + home.size();
    const bool starts = at == 0 || !path_byte(text[at - 1]);
    const bool ends = end == text.size() || text[end] == '/' || !path_byte(text[end]);
    if (!starts || !ends || at < from) continue;
    out.append(text.substr(from, at - from));
    out += '~';
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

bool scrubbing_ready() { return patterns().ok(); }

std::string sanitize_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) {
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < len && i + good < n) {
      const auto b = static_cast<unsigned char>(text[i + good]);
      const std::uint32_t min = good == 1 ? lo : 0x80;
      const std::uint32_t max = good == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++good;
    }
    if (good == len) {
      out.append(text.substr(i, len));
    } else {
      out += kReplacement;  // one replacement per maximal invalid prefix
    }
    i += good;
  }
  return out;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view first_chars(std::string_view utf8, std::size_t max_chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (seen == max_chars) return utf8.substr(0, i);
      ++seen;
    }
  }
  return utf8;
}

std::string redact(std::string_view text) {
  if (text.empty()) return {};
  std::string s = clean_prefix(text, 2000);
  if (char_count(s) > 2000) {
    s = std::string(first_chars(s, 2000)) + "...";
  }
  const CompiledPatterns& p = patterns();
  s = p.apply(kBearer, s);
  s = p.apply(kSecretAssignment, s);
  s = p.apply(kLongHex, s);
  return s;
}

std::string fingerprint_text(std::string_view text) {
  if (text.empty()) return {};
  // Secrets go before the cut, so no piece of one survives it.
  const std::string clean = clean_prefix(text, 300);
  std::string s = redact(first_chars(clean, 300));
  const CompiledPatterns& p = patterns();
  for (const Pattern which : {kQuoted, kWindowsPath, kUnixPath, kGuid, kHex, kDigits, kWhitespace}) {
    s = p.apply(which, s);
  }
  return std::string(first_chars(platform::trim_ascii_space(s), 120));
}

}  // namespace launcher::telemetry
