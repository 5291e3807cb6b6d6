// The Content-Range reader on arbitrary header values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "updater/download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher::updater;
  const std::string_view text = launcher::fuzz::as_text(data, size);
  const ContentRange range = read_content_range(text);
  // Anything read is a decimal number that appeared in the value.
  if (range.start)
    FUZZ_CHECK(text.find(std::to_string(*range.start)) != std::string_view::npos, "start not in the value");
  if (range.total)
    FUZZ_CHECK(text.find(std::to_string(*range.total)) != std::string_view::npos, "total not in the value");
  const ContentRange none = read_content_range(std::nullopt);
  FUZZ_CHECK(!none.start && !none.total, "a missing header gave a range");
  return 0;
}
