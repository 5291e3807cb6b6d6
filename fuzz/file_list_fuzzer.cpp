// The file-list reader on arbitrary server bodies: it must end with a list
// or one error value, and every entry it keeps must carry a stem that is a
// single safe file name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "updater/file_list.h"

namespace {

bool unsafe_char(char c) {
  return static_cast<unsigned char>(c) < 0x20 ||
         std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  const std::string_view text = fuzz::as_text(data, size);

  auto list = updater::parse_file_list(text);
  if (list) {
    for (const updater::PackEntry& e : *list) {
      FUZZ_CHECK(!e.stem.empty(), "an entry without a stem");
      for (char c : e.stem) FUZZ_CHECK(!unsafe_char(c), "a stem with a path or control character");
      FUZZ_CHECK(e.stem != "." && e.stem != "..", "a stem naming a folder");
    }
  } else {
    FUZZ_CHECK(!list.error().message().empty(), "a rejected list without a description");
  }

  for (char c : updater::safe_file_name(text))
    FUZZ_CHECK(!unsafe_char(c), "safe_file_name let a character through");
  if (auto crc = updater::parse_crc32_text(text)) {
    // What was accepted reads back the same from its own canonical form.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(*crc));
    FUZZ_CHECK(updater::parse_crc32_text(buf) == crc, "crc32 text does not read back");
  }
  return 0;
}
