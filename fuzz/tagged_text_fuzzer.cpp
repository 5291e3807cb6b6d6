// The self-update answer reader on arbitrary bodies. The first line of the
// input is the local version to compare with, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "self_update/check.h"
#include "self_update/tagged_text.h"

namespace {

// Compares addresses, not characters: the part has to be a view into the buffer of the whole. An
// empty part passes first, since its pointer may be null or point elsewhere.
bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher::self_update;
  const std::string_view input = launcher::fuzz::as_text(data, size);
  const std::size_t nl = input.find('\n');
  // "1.0\nabc" compares version "1.0" with body "abc". Without a newline the whole input is the
  // body and "3.1.2" stands in as the local version.
  const std::string_view local =
      nl == std::string_view::npos ? std::string_view("3.1.2") : input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? input : input.substr(nl + 1);

  const SelfUpdateCheck check = evaluate_update_answer(body, local);
  FUZZ_CHECK(check.kind == SelfUpdateCheck::Kind::UpToDate ||
                 check.kind == SelfUpdateCheck::Kind::Available ||
                 check.kind == SelfUpdateCheck::Kind::Failed,
             "an answer body gave a network outcome");
  if (check.kind == SelfUpdateCheck::Kind::Available) {
    FUZZ_CHECK(!check.offer.version.empty(), "an offer without version numbers");
    (void)update_prompt(check.offer);
  }

  // Runs whatever the check above decided, so the field readers also see values from bodies that
  // were refused.
  for (std::string_view tag : {"version", "url", "size", "crc32", "mandatory"}) {
    const auto value = extract_tag(body, tag);
    if (!value) continue;
    FUZZ_CHECK(inside(*value, body), "a tag value outside the body");
    // Kept in a named string because the trimmed view below points into it; trimming a temporary
    // would leave that view dangling.
    const std::string decoded = decode_entities(*value);
    FUZZ_CHECK(decoded.size() <= value->size(), "entity decoding made the text longer");
    const std::string_view trimmed = trim_unicode(decoded);
    FUZZ_CHECK(inside(trimmed, decoded), "trimming left the text");
    (void)parse_size_field(trimmed);
    (void)parse_crc_field(trimmed);
    (void)parse_flag_field(trimmed);
  }
  return 0;
}
