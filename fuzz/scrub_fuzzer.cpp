// Scrubbing on arbitrary texts: the results are valid UTF-8, the
// fingerprint stays within 120 characters, the build's own tokens never
// come out of redact, and the NFC step (which skips what cannot change)
// agrees with normalising the whole text.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "shell/config/build_config.h"
#include "telemetry/scrub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  using namespace launcher::telemetry;
  const std::string_view text = fuzz::as_text(data, size);

  const std::string clean = sanitize_utf8(text);
  FUZZ_CHECK(sanitize_utf8(clean) == clean, "sanitize_utf8 is not idempotent");
  FUZZ_CHECK(first_chars(clean, char_count(clean)) == clean, "char_count and first_chars disagree");

  utf8proc_uint8_t* whole = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                          static_cast<utf8proc_ssize_t>(clean.size()), &whole,
                                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n >= 0) {
    const std::string expected(reinterpret_cast<const char*>(whole), static_cast<std::size_t>(n));
    const std::string composed = nfc(clean);
    FUZZ_CHECK(composed == expected, "nfc differs from normalising the whole text");
    FUZZ_CHECK(nfc(composed) == composed, "nfc is not idempotent");
  }
  std::free(whole);

  const std::string redacted = redact(text);
  FUZZ_CHECK(sanitize_utf8(redacted) == redacted, "redact gave invalid UTF-8");
  for (std::string_view secret : {config::kFilelistToken, config::kSelfUpdateToken}) {
    if (!secret.empty()) FUZZ_CHECK(redacted.find(secret) == std::string::npos, "a build token got through");
  }

  const std::string print = fingerprint_text(text);
  FUZZ_CHECK(sanitize_utf8(print) == print, "fingerprint_text gave invalid UTF-8");
  FUZZ_CHECK(char_count(print) <= 120, "fingerprint longer than 120 characters");
  return 0;
}
