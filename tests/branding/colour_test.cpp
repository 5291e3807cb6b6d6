// Colour texts of the bootstrap document.
#include <gtest/gtest.h>

#include "branding/appearance.h"

namespace launcher::branding {
namespace {

TEST(ParseColour, AcceptedAndRejectedForms) {
  using ui::Rgb;
  // `want` is empty where parse_colour must refuse the text.
  struct Case {
    const char* text;
    std::optional<Rgb> want;
  };
  const Rgb dodger{30, 144, 255};
  // A short form doubles each digit: "#1e9" reads as 11, EE, 99 in hex, which is 17, 238, 153.
  // Inside rgb() one plus sign and spaces pass and anything after the third component is ignored,
  // but 300, a minus sign, a fraction or a missing bracket rejects the whole text.
  const Case cases[] = {
      {"#1E90FF", dodger},
      {"#ff1e90ff", dodger},  // alpha first, ignored
      {"rgb(30, 144, 255)", dodger},
      {"RGBA(30,144,255,0.5)", dodger},
      {"  rgb( +30 ,144,255 , anything, more)  ", dodger},
      {"\u00A0#1E90FF\u3000", dodger},  // Unicode white space is trimmed too
      {"#1e9", Rgb{17, 238, 153}},
      {"#000", Rgb{0, 0, 0}},
      {"rgb(300,0,0)", std::nullopt},
      {"rgb(1,2)", std::nullopt},
      {"dodgerblue", std::nullopt},
      {"#12345", std::nullopt},
      {"#1234567890", std::nullopt},
      {"#12g", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"rgb(1,2,3", std::nullopt},
      {"rgb(-1,2,3)", std::nullopt},
      {"rgb(++1,2,3)", std::nullopt},
      {"rgb(1.5,2,3)", std::nullopt},
      {"rgb(,2,3)", std::nullopt},
      {"rgb(99999999999999999999,2,3)", std::nullopt},
      {"hsl(1,2,3)", std::nullopt},
  };
  // The quoted text names the failing row, and the quotes keep the empty one visible.
  for (const Case& c : cases) EXPECT_EQ(parse_colour(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace launcher::branding
