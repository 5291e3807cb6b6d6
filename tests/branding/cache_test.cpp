// The appearance cache: exact file text, reading back, and what counts as
// no cache at all.
#include <gtest/gtest.h>

#include "branding/appearance.h"
#include "support/scratch.h"

namespace launcher::branding {
namespace {

// accent and logo_bytes stay unset here: the first must come out as null in kFullText, the second
// has no key in the JSON at all.
CachedAppearance full_record() {
  CachedAppearance r;
  r.title = "Kuzey Şehri";
  r.display_name = "Kuzey";
  r.primary = ui::Rgb{30, 144, 255};
  r.secondary = ui::Rgb{0, 1, 2};
  r.logo_url = "https://example.com/logo.png";
  r.logo_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
  return r;
}

// Compared byte for byte, so key order, two-space indents, one array element per line, unescaped
// UTF-8 and the lack of a final newline all count. A value changed in full_record() must be
// changed here too.
constexpr const char* kFullText = R"({
  "title": "Kuzey Şehri",
  "display_name": "Kuzey",
  "primary": [
    30,
    144,
    255
  ],
  "secondary": [
    0,
    1,
    2
  ],
  "accent": null,
  "logo_url": "https://example.com/logo.png",
  "logo_modified": "Wed, 21 Oct 2015 07:28:00 GMT"
})";

TEST(AppearanceCache, WritesTheExactTextAndReadsItBack) {
  test::ScratchDir dir;
  ASSERT_TRUE(write_cached_appearance(dir.path(), full_record()));
  const auto file = appearance_cache_dir(dir.path()) / "appearance.json";
  EXPECT_EQ(test::read_file(file), kFullText);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // The logo bytes live in their own file beside the JSON, and the loader joins both into one
  // record.
  test::write_file(appearance_cache_dir(dir.path()) / "logo.bin", "LOGO");
  const CachedAppearance back = load_cached_appearance(dir.path());
  const CachedAppearance want = full_record();
  EXPECT_EQ(back.title, want.title);
  EXPECT_EQ(back.display_name, want.display_name);
  EXPECT_EQ(back.primary, want.primary);
  EXPECT_EQ(back.secondary, want.secondary);
  EXPECT_EQ(back.accent, std::nullopt);
  EXPECT_EQ(back.logo_url, want.logo_url);
  EXPECT_EQ(back.logo_modified, want.logo_modified);
  EXPECT_EQ(back.logo_bytes, "LOGO");
}

TEST(AppearanceCache, KeysInAnyOrderMissingAndUnknownKeys) {
  // A null title and an absent primary both read back as nullopt, and an unknown key is skipped
  // even when its value is an object.
  auto r = parse_appearance_json(R"({"other": {"x": 1}, "accent": [1, 2, 3], "title": null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->accent, (ui::Rgb{1, 2, 3}));
  EXPECT_EQ(r->title, std::nullopt);
  EXPECT_EQ(r->primary, std::nullopt);
}

TEST(AppearanceCache, InvalidFilesCountAsNoCache) {
  // One bad value rejects the whole text, with no partly filled record. For colours 255 is the
  // highest component accepted, as the round trip above shows, so 256 fails.
  const char* cases[] = {
      R"({"title": "a", "title": "b"})",  // duplicated key
      R"({"x": {"k": 1, "k": 2}})",       // duplicated inside an ignored value
      R"({"title": "a")",                 // truncated
      R"([1, 2])",                        // not an object
      R"({"primary": [1, 2]})",           // wrong colour length
      R"({"primary": [1, 2, 256]})",      // out of range
      R"({"primary": "#fff"})",           // wrong type
      R"({"title": 5})",                  // wrong type
      "{\"title\": \"\xFF\"}",            // not UTF-8
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_appearance_json(text).has_value()) << text;

  test::ScratchDir dir;
  const auto folder = appearance_cache_dir(dir.path());
  // The same duplicate key, now through the loader: the parse failure surfaces as an empty record,
  // with neither "a" nor "b" kept as the title.
  test::write_file(folder / "appearance.json", R"({"title": "a", "title": "b"})");
  const CachedAppearance none = load_cached_appearance(dir.path());
  EXPECT_EQ(none.title, std::nullopt);
  EXPECT_TRUE(none.logo_bytes.empty());

  // No folder at all: an empty record.
  test::ScratchDir empty;
  EXPECT_EQ(load_cached_appearance(empty.path()).title, std::nullopt);
}

}  // namespace
}  // namespace launcher::branding
