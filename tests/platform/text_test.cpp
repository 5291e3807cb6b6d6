// The shared text helpers: one table per helper, with the bytes that sit on
// the edges of each rule (letters next to 'A'-'Z', bytes above 0x7F, \v and
// \f, ill-formed and overlong UTF-8).
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace launcher::platform {
namespace {

TEST(AsciiCase, LowerAndCompareFoldOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("AZaz@[`{09 \xC3\x87\xC4\xB0"), "azaz@[`{09 \xC3\x87\xC4\xB0");
  EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xC0'), '\xC0');

  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"_UPDATE", "_update", true},
      {"abc", "abcd", false},
      {"@", "`", false},                // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},                // neither are 0x5B and 0x7B
      {"\xC3\x87", "\xC3\xA7", false},  // Ç and ç: not ASCII, compared as bytes
      {"\xC0", "\xE0", false},
      {"TR", "tr", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(TrimAscii, EachSetRemovesExactlyItsBytes) {
  struct Case {
    std::string_view text, chars, expected;
  } cases[] = {
      {" \t\n\v\f\r x y \r\n", kAsciiSpace, "x y"},
      {"\v\fx\f\v", kAsciiSpace, "x"},
      {"\v 42\f", kSpaceTabCrLf, "\v 42\f"},  // \v and \f are not header white space
      {" \t42\r\n", kSpaceTabCrLf, "42"},
      {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
      {"   ", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {std::string_view("\0x\0", 3), kAsciiSpace, std::string_view("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.text, c.chars), c.expected) << c.text;
  EXPECT_EQ(trim_ascii_space(" \v a \f"), "a");

  const std::string_view all_space = "  \t";
  const std::string_view trimmed = trim_ascii_space(all_space);
  EXPECT_TRUE(trimmed.empty());
  EXPECT_EQ(trimmed.data(), all_space.data() + all_space.size());  // still a view into the text
}

TEST(TrimUnicodeSpace, RemovesWellFormedWhiteSpaceOnly) {
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {" \t\r\n x y \n", "x y"},
      {"\v\fx\x1C", "x\x1C"},                                      // U+001C is not White_Space
      {"\xC2\x85\xC2\xA0z\xE3\x80\x80", "z"},                      // U+0085, U+00A0, U+3000
      {"\xE1\x9A\x80z\xE2\x80\x8A", "z"},                          // U+1680, U+200A
      {"\xE2\x80\x80z\xE2\x80\xA8\xE2\x80\xA9", "z"},              // U+2000, U+2028, U+2029
      {"\xE2\x80\xAFz\xE2\x81\x9F", "z"},                          // U+202F, U+205F
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xE2\x80\xAEz", "\xE2\x80\xAEz"},                          // neither is U+202E
      {"\xC2\xA1z", "\xC2\xA1z"},                                  // nor U+00A1
      {"\xC3\xA7", "\xC3\xA7"},                                    // a two-byte letter survives
      {" \xFF ", "\xFF"},                                          // a stray byte stops the trimming
      {"\xC0\xA0z\xE0\x80\xA0", "\xC0\xA0z\xE0\x80\xA0"},          // overlong spaces are not spaces
      {"z\xA0", "z\xA0"},                                          // a lone continuation byte is not U+00A0
      {"\xE3\x80", "\xE3\x80"},                                    // cut short
      {"\xC2\xA0\xC2\xA0   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.expected) << c.text;
}

TEST(Utf8, WellFormedness) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"İndiriliyor: ğüşöç", true},
      {"\x7F", true},
      {"\xC2\x80", true},           // U+0080
      {"\xDF\xBF", true},           // U+07FF
      {"\xE0\xA0\x80", true},       // U+0800
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xEE\x80\x80", true},       // U+E000
      {"\xEF\xBF\xBD", true},       // U+FFFD
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\x80", false},              // continuation without a lead
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"ab\xE2\x82", false},            // cut short
      {"\xC3z", false},                 // lead followed by ASCII
      {"\xE2\x82\xAC\xE2\x82", false},  // good sequence, then a cut one
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(ParseHex, OptionalPlusThenDigitsWithin32Bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"0", 0u},
      {"deadBEEF", 0xDEADBEEFu},
      {"+ff", 0xFFu},
      {"FFFFFFFF", 0xFFFFFFFFu},
      {"00000000FFFFFFFF", 0xFFFFFFFFu},  // leading zeros do not count against the bound
      {"100000000", std::nullopt},        // one past 32 bits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},  // the caller trims
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
      {"g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex_u32(c.text), c.expected) << c.text;
}

TEST(PercentEncode, UnreservedAndKeptBytesStay) {
  struct Case {
    std::string_view text, keep, expected;
  } cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"1.0 beta/2", "", "1.0%20beta%2F2"},
      {"packs/a b/ç.zip", "/", "packs/a%20b/%C3%A7.zip"},
      {"?&=%+", "", "%3F%26%3D%25%2B"},
      {std::string_view("\0\x7F\xFF", 3), "", "%00%7F%FF"},
      {"", "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.keep), c.expected) << c.text;
}

}  // namespace
}  // namespace launcher::platform
