// The appearance-cache reader on arbitrary "appearance.json" texts: a record
// it accepts is written back as a text that reads as the same record and is
// written again byte for byte the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "branding/appearance.h"
#include "fuzz/fuzz_check.h"

namespace {

bool same_record(const launcher::branding::CachedAppearance& a,
                 const launcher::branding::CachedAppearance& b) {
  return a.title == b.title && a.display_name == b.display_name && a.primary == b.primary &&
         a.secondary == b.secondary && a.accent == b.accent && a.logo_url == b.logo_url &&
         a.logo_modified == b.logo_modified;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  const auto record = branding::parse_appearance_json(fuzz::as_text(data, size));
  if (!record) return 0;
  const std::string text = branding::appearance_json_text(*record);
  const auto again = branding::parse_appearance_json(text);
  FUZZ_CHECK(again.has_value(), "the cache's own text is not readable");
  FUZZ_CHECK(same_record(*record, *again), "the record changed on the way through the cache text");
  FUZZ_CHECK(branding::appearance_json_text(*again) == text, "writing the record twice differs");
  return 0;
}
