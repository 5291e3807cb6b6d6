// What the program carries with it: the built-in icon and a font with every
// Turkish letter; and the icon lookup beside the executable.
#include <gtest/gtest.h>
#include <imgui.h>

#include "support/image_fixtures.h"
#include "support/scratch.h"
#include "updater_ui/fonts.h"
#include "updater_ui/window_loop.h"

namespace launcher::ui {
namespace {

TEST(BuiltinIcon, Is766BytesAndDecodesTo32By32) {
  const std::string_view bytes = builtin_icon_bytes();
  EXPECT_EQ(bytes.size(), 766u);
  auto icon = decode_ico(bytes);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  EXPECT_EQ(icon->pixels[3], 0);                         // rounded corner is masked
  EXPECT_EQ(icon->pixels[(16 * 32 + 16) * 4 + 3], 255);  // the middle is not
}

TEST(WindowIcon, ClientIcoBesideTheExecutableWinsOverTheBuiltinOne) {
  test::ScratchDir dir;
  auto builtin = load_window_icon(dir.path());
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(builtin->width, 32);

  test::write_file(dir / "client.ico", test::make_png_ico(test::solid_image(48, 48, {1, 2, 3, 255})));
  auto own = load_window_icon(dir.path());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->width, 48);

  test::write_file(dir / "client.ico", "not an icon");
  EXPECT_FALSE(load_window_icon(dir.path()).has_value());  // present but undecodable: no icon
}

TEST(Fonts, EverySizeHasTheTurkishLetters) {
  ImGui::CreateContext();
  FontSet fonts;
  ASSERT_TRUE(fonts.load(*ImGui::GetIO().Fonts));
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  ASSERT_GT(w, 0);
  const char32_t letters[] = U"şğıİöüçŞĞÖÜÇ·âî";
  for (int size : kFontSizes) {
    ImFont* font = fonts.get(size);
    ASSERT_NE(font, nullptr);
    EXPECT_FLOAT_EQ(font->FontSize, static_cast<float>(size));
    for (char32_t c : letters) {
      if (c == 0) continue;
      EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << "size " << size << " U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace launcher::ui
