// The title's upper-casing and gradient, the logo scale and the elapsed
// time text of the main view.
#include "updater_ui/view_math.h"

#include <gtest/gtest.h>

namespace launcher::ui {
namespace {

TEST(UpperCase, LanguageIndependentMapping) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"güncelleme", "GÜNCELLEME"},
      {"i ı İ I", "I I İ I"},  // dotted and dotless small i both give I
      {"şğöüç", "ŞĞÖÜÇ"},
      {"straße", "STRASSE"},
      {"ÿ ŉ ſ µ", "Ÿ ʼN S Μ"},
      {"āăąćĺľłńňŋőœŕźżž", "ĀĂĄĆĹĽŁŃŇŊŐŒŔŹŻŽ"},
      {"ĸ Ł ÷ 1-2", "ĸ Ł ÷ 1-2"},  // no upper case / already upper / not letters
      {"a\xFF"
       "b",
       "A\xFF"
       "B"},  // invalid bytes pass
  };
  for (const Case& c : cases) EXPECT_EQ(upper_case_invariant(c.in), c.want) << c.in;
}

TEST(TitleGlyphs, GradientFromSecondaryToPrimary) {
  const Rgb red{255, 0, 0}, blue{0, 0, 255};
  const auto glyphs = title_glyphs("güncelleme", red, blue);
  ASSERT_EQ(glyphs.size(), 10u);
  EXPECT_EQ(glyphs[0].text, "G");
  EXPECT_EQ(glyphs[1].text, "Ü");
  EXPECT_EQ(glyphs[0].colour, blue);
  EXPECT_EQ(glyphs[9].colour, red);
  // i = 3 of 10: t = 1/3 → 85 and 170 (255 × 2/3 = 170.0, rounded)
  EXPECT_EQ(glyphs[3].colour, (Rgb{85, 0, 170}));
  // Halves round away from zero: t = 1/2 of 0..255 is 127.5 → 128.
  const auto three = title_glyphs("abc", Rgb{255, 255, 255}, Rgb{0, 0, 0});
  EXPECT_EQ(three[1].colour, (Rgb{128, 128, 128}));
  // The character count is taken after upper-casing: "ß" is two characters.
  EXPECT_EQ(title_glyphs("ß", red, blue).size(), 2u);

  const auto one = title_glyphs("x", red, blue);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].colour, blue);
  EXPECT_TRUE(title_glyphs("", red, blue).empty());
}

TEST(LogoSize, ScaleCases) {
  struct Case {
    float w, h, want_w, want_h;
  };
  const Case cases[] = {
      {400, 100, 232, 58},  // min(536·0.75/400, 58/100, 2) = 0.58
      {16, 16, 32, 32},     // capped at 2
      {2000, 50, 402, 10.05f},
  };
  for (const Case& c : cases) {
    const LogoSize s = logo_size(536, c.w, c.h);
    EXPECT_NEAR(s.width, c.want_w, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(s.height, c.want_h, 0.01) << c.w << "x" << c.h;
  }
  EXPECT_EQ(logo_size(536, 0, 10).width, 0);
}

TEST(ElapsedText, HoursAreNotWrapped) {
  using namespace std::chrono;
  EXPECT_EQ(elapsed_text(seconds(0)), "00:00:00");
  EXPECT_EQ(elapsed_text(milliseconds(3'661'900)), "01:01:01");
  EXPECT_EQ(elapsed_text(hours(100)), "100:00:00");
}

}  // namespace
}  // namespace launcher::ui
