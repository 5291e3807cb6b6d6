// The colour reader on arbitrary texts: an accepted colour reads back the
// same from its "#RRGGBB" form.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "branding/appearance.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  const auto colour = branding::parse_colour(fuzz::as_text(data, size));
  if (colour) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", colour->r, colour->g, colour->b);
    FUZZ_CHECK(branding::parse_colour(text) == colour, "a colour does not read back from #RRGGBB");
  }
  return 0;
}
