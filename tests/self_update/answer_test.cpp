// Reading the update endpoint's tagged answer and deciding against the local
// version 3.1.2, plus the version helpers and the dialog texts.
#include <gtest/gtest.h>

#include <string>

#include "self_update/check.h"
#include "self_update/tagged_text.h"
#include "self_update/version.h"

namespace launcher::self_update {
namespace {

using Kind = SelfUpdateCheck::Kind;

// The junk before the tags and the trailer after them make these cases also prove that values are
// found inside surrounding text. The default url keeps a version case from failing for want of an
// address.
std::string answer(std::string_view version, std::string_view extra = "<url>https://cdn.test/c.zip</url>") {
  return "junk<version>" + std::string(version) + "</version>" + std::string(extra) + "trailer";
}

// The name is printed on a mismatch, since the cases share one loop and a bare line number would
// not tell them apart.
struct DecisionCase {
  std::string name;
  std::string body;
  Kind kind;
};

TEST(UpdateAnswer, DecidesAgainstLocalVersion) {
  // Components compare as numbers and missing ones count as zero. 3.1.10 beats 3.1.2 because 10 >
  // 2, though as text it would sort lower; 3.1 is read as 3.1.0 and is older. A component without
  // a leading digit is 0, so "v4" loses to 3. In the last case the closing version tag comes
  // before the opening one, so no value can be cut out.
  const DecisionCase cases[] = {
      {"minor numeric", answer("3.1.10"), Kind::Available},
      {"fourth zero", answer("3.1.2.0"), Kind::UpToDate},
      {"shorter", answer("3.1"), Kind::UpToDate},
      {"comma separator", answer("3,2"), Kind::Available},
      {"same", answer("3.1.2"), Kind::UpToDate},
      {"fourth component", answer("3.1.2.1"), Kind::Available},
      {"letter prefix is zero", answer("v4"), Kind::UpToDate},
      {"padded with spaces", answer(" \t4.0 \n"), Kind::Available},
      {"unicode spaces", answer("\u00a0\u30003.2\u2003"), Kind::Available},
      {"older major", answer("2.9.9"), Kind::UpToDate},
      {"url in any order", "<url>x</url><version>4</version>", Kind::Available},
      {"url of spaces", answer("9", "<url>   </url>"), Kind::Failed},
      {"url missing", answer("9", ""), Kind::Failed},
      {"url unclosed", answer("9", "<url>x"), Kind::Failed},
      {"version missing", "<url>x</url>", Kind::Failed},
      {"closing tag before opening", "</version>9<version>x<url>u</url>", Kind::Failed},
  };
  for (const auto& c : cases) {
    const auto result = evaluate_update_answer(c.body, "3.1.2");
    EXPECT_EQ(result.kind, c.kind) << c.name;
    if (c.kind == Kind::Failed) {
      EXPECT_EQ(result.message, "güncelleme bilgisi okunamadı") << c.name;
    }
  }
}

// This helper returns a value, so it uses EXPECT: an ASSERT may only stand in a function returning
// void. 9.0 outranks 3.1.2, which leaves the kind to depend on the other fields.
UpdateOffer offer_of(std::string_view fields) {
  const auto result = evaluate_update_answer("<version>9.0</version>" + std::string(fields), "3.1.2");
  EXPECT_EQ(result.kind, Kind::Available);
  return result.offer;
}

TEST(UpdateAnswer, ReadsThePackageDigest) {
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(offer_of("<url>u</url><sha256> " + hex + " </sha256>").sha256, release::sha256_of("abc"));
  // Dropping one digit leaves 63, which is no digest. The field stays empty while the offer itself
  // is still Available, as offer_of checks.
  EXPECT_FALSE(offer_of("<url>u</url><sha256>" + hex.substr(1) + "</sha256>").sha256);
  EXPECT_FALSE(offer_of("<url>u</url>").sha256);
}

TEST(UpdateAnswer, ReadsOfferFields) {
  // The values are padded to show trimming, the url carries an encoded ampersand, and the checksum
  // mixes upper and lower case digits.
  const auto offer = offer_of(
      "<url> https://cdn.test/c.zip?a=1&amp;b=2 </url><size> +1234 </size><crc32> DEADbeef </crc32>"
      "<mandatory> TRUE </mandatory>");
  EXPECT_EQ(offer.version_text, "9.0");
  EXPECT_EQ(offer.version, (std::vector<std::uint32_t>{9, 0}));
  EXPECT_EQ(offer.url, "https://cdn.test/c.zip?a=1&b=2");
  EXPECT_EQ(offer.size, 1234u);
  EXPECT_EQ(offer.crc32, 0xDEADBEEFu);
  EXPECT_TRUE(offer.mandatory);

  const auto bare = offer_of("<url>u</url>");
  // A missing size reads as 0, so callers cannot tell it from a size that was sent as 0.
  EXPECT_EQ(bare.size, 0u);
  EXPECT_FALSE(bare.crc32.has_value());
  EXPECT_FALSE(bare.mandatory);
}

TEST(UpdateAnswer, FieldValueRules) {
  struct FlagCase {
    std::string text;
    bool mandatory;
  };
  // Letter case is ignored but the text must match as a whole: "01" is false although its number
  // is 1.
  for (const auto& c : {FlagCase{"true", true}, FlagCase{"tRuE", true}, FlagCase{"1", true},
                        FlagCase{"yes", false}, FlagCase{"01", false}, FlagCase{"", false}}) {
    EXPECT_EQ(offer_of("<url>u</url><mandatory>" + c.text + "</mandatory>").mandatory, c.mandatory) << c.text;
  }
  struct SizeCase {
    std::string text;
    std::uint64_t size;
  };
  // 18446744073709551615 is the largest 64-bit value and is kept. One more overflows and gives 0,
  // neither wrapped nor clamped, just like signs, fractions and other unreadable text.
  for (const auto& c : {SizeCase{"-5", 0}, SizeCase{"12", 12}, SizeCase{"18446744073709551615", UINT64_MAX},
                        SizeCase{"18446744073709551616", 0}, SizeCase{"1.5", 0}, SizeCase{"+", 0}}) {
    EXPECT_EQ(offer_of("<url>u</url><size>" + c.text + "</size>").size, c.size) << c.text;
  }
  EXPECT_FALSE(offer_of("<url>u</url><crc32>0x1234</crc32>").crc32.has_value());
  // Nine hexadecimal digits starting with 1 need 33 bits, one more than the field holds.
  EXPECT_FALSE(offer_of("<url>u</url><crc32>123456789</crc32>").crc32.has_value());
  EXPECT_FALSE(offer_of("<url>u</url><crc32>xyz</crc32>").crc32.has_value());
  // Short values are accepted and leading zeros carry no weight.
  EXPECT_EQ(offer_of("<url>u</url><crc32>00abc</crc32>").crc32, 0xABCu);
}

TEST(TaggedText, EntityDecodingOrder) {
  EXPECT_EQ(decode_entities("&lt;a&gt; &quot;b&quot; &#39;c&apos; d&amp;e"), "<a> \"b\" 'c' d&e");
  // "&amp;" goes last: an encoded ampersand before another entity's letters
  // stays that entity's text.
  EXPECT_EQ(decode_entities("&amp;lt;"), "&lt;");
  // The text is not scanned again after a replacement, otherwise this would shrink to a single
  // ampersand.
  EXPECT_EQ(decode_entities("&amp;amp;"), "&amp;");
}

TEST(TaggedText, TrimKeepsInnerSpaceAndBrokenBytes) {
  EXPECT_EQ(trim_unicode("\u2028 a b \u00a0"), "a b");
  // The byte 0xff never occurs in valid UTF-8; trimming must keep it and still remove the spaces
  // on both sides.
  EXPECT_EQ(trim_unicode(" \xff "), "\xff");
  EXPECT_EQ(trim_unicode("\u00e7"), "\u00e7");  // a non-space two-byte letter survives
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(Version, ComponentsAndDisplay) {
  EXPECT_EQ(version_components("3.1.2"), (std::vector<std::uint32_t>{3, 1, 2}));
  // Dots and commas both separate, and spaces around a number are skipped. "x3" gives 0, "4beta"
  // keeps its leading 4, and 99999999999 does not fit 32 bits and gives 0.
  EXPECT_EQ(version_components("1. 2 ,x3,4beta,99999999999"), (std::vector<std::uint32_t>{1, 2, 0, 4, 0}));
  EXPECT_EQ(version_components(""), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(display_version("3.1.2"), "3.1.2.0");
  // Display pads short versions to four components but does not cut longer ones.
  EXPECT_EQ(display_version("1.2.3.4.5"), "1.2.3.4.5");
  EXPECT_LT(compare_versions({3, 1}, {3, 1, 2}), 0);
  EXPECT_EQ(compare_versions({3, 1, 2, 0}, {3, 1, 2}), 0);
}

TEST(UpdatePrompt, MandatoryNoticeAndOptionalQuestion) {
  UpdateOffer offer;
  offer.version_text = "3.2.0";
  offer.mandatory = true;
  const auto notice = update_prompt(offer);
  EXPECT_FALSE(notice.yes_no);
  // 0x40040 is 0x40000 plus 0x40, and 0x40 is the 64 expected for the optional question below.
  EXPECT_EQ(notice.kind, 0x40040);
  EXPECT_EQ(notice.title, "Zorunlu Güncelleme Mevcut");
  EXPECT_EQ(
      notice.text,
      "Yeni bir sürüm mevcut: 3.2.0\nKullandığınız sürüm: 3.1.2.0\n\nBu güncelleme zorunludur. Güncellemeyi "
      "başlatmak için OK'a basın.");

  offer.mandatory = false;
  const auto question = update_prompt(offer);
  EXPECT_TRUE(question.yes_no);
  EXPECT_EQ(question.kind, 64);
  EXPECT_EQ(question.title, "Güncelleme Mevcut");
  EXPECT_EQ(question.text,
            "Yeni bir sürüm mevcut: 3.2.0\nKullandığınız sürüm: 3.1.2.0\n\nUygulamayı şimdi güncellemek "
            "ister misiniz?");
}

}  // namespace
}  // namespace launcher::self_update
