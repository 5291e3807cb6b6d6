/*
 * Checks the text helpers for numbers, percentages, sizes, times and log lines, mostly with tables
 * of input and expected text. The formatters look at LANG on each call, so a test pins it with a
 * scope guard and may then change it again with a plain setenv; the guard's destructor undoes
 * both. LANG belongs to the whole process, so tests that change it can't run on parallel threads.
 */
#include "updater_ui/model/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace launcher::ui {
namespace {

// Sets (or unsets) LANG for one test and restores the previous value.
class ScopedLang {
 public:
  explicit ScopedLang(const char* value) {
    // The value is copied into a string because setenv and unsetenv may invalidate the pointer
    // from getenv.
    if (const char* old = std::getenv("LANG")) saved_ = old;
    if (value != nullptr) {
      ::setenv("LANG", value, 1);
    } else {
      ::unsetenv("LANG");
    }
  }
  ~ScopedLang() {
    // An empty optional means LANG was unset before, which is restored as unset, not as an empty
    // string.
    if (saved_) {
      ::setenv("LANG", saved_->c_str(), 1);
    } else {
      ::unsetenv("LANG");
    }
  }
  ScopedLang(const ScopedLang&) = delete;
  ScopedLang& operator=(const ScopedLang&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(DecimalSeparator, FollowsLangAtEveryCall) {
  struct Case {
    const char* lang;
    char separator;
  };
  // The comma is the fallback for an unset, empty or undecodable LANG as well as the Turkish
  // choice in either letter case; other readable values give the point.
  const Case cases[] = {
      {nullptr, ','},       {"", ','},  {"tr_TR.UTF-8", ','}, {"TR_tr", ','},
      {"en_US.UTF-8", '.'}, {"C", '.'}, {"\xff\xfe", ','},  // not valid text
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each pass, so each case starts from the original LANG.
    ScopedLang lang(c.lang);
    EXPECT_EQ(decimal_separator(), c.separator) << (c.lang ? c.lang : "(unset)");
  }
  ScopedLang en("en_US.UTF-8");
  EXPECT_EQ(percent_text(0.5), "%50.0");
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  EXPECT_EQ(percent_text(0.5), "%50,0");
}

TEST(FormatDecimal, RoundsTheExactBinaryValueWithTiesToEven) {
  ScopedLang en("en_US.UTF-8");
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      // Exact ties (the binary value is the decimal one): to the even digit.
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-2.5, 0, "-2"},
      // Decimal ties that binary cannot hold: the exact binary value decides.
      {0.05, 1, "0.1"},  // just above the tie
      {0.35, 1, "0.3"},  // just below the tie
      {1.005, 2, "1.00"},
      {42.5, 1, "42.5"},
      {0.0, 2, "0.00"},
      {1e21, 1, "1000000000000000000000.0"},
      {0.1, 20, "0.10000000000000000555"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_decimal(c.value, c.decimals), c.text) << c.value << " to " << c.decimals << " places";
  }
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  // 0.125 is the same tie as in the table: a change of separator must leave the rounding alone.
  EXPECT_EQ(format_decimal(0.125, 2), "0,12");
  EXPECT_EQ(format_decimal(-1234.5, 1), "-1234,5");
}

TEST(PercentText, OneDecimalWithTheSignFirst) {
  ScopedLang unset(nullptr);
  EXPECT_EQ(percent_text(0.425), "%42,5");
  EXPECT_EQ(percent_text(1.0), "%100,0");
  EXPECT_EQ(percent_text(0.0), "%0,0");
}

TEST(ByteSizeText, UnitsAndDecimals) {
  ScopedLang unset(nullptr);
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and rounds to 1024. KB are whole with ties to even (1536 / 1024 = 1.5 gives 2), MB have one
  // decimal, GB two.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {2560, "2 KB"},  // 2.5 → even
      {1048575, "1024 KB"},
      {1048576, "1,0 MB"},
      {1572864, "1,5 MB"},
      {5 * 1048576, "5,0 MB"},
      {1073741824, "1,00 GB"},
      {5368709120, "5,00 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
  // Nested guards unwind in reverse: this one restores the unset LANG, then the outer one restores
  // the original value.
  ScopedLang en("en_US.UTF-8");
  EXPECT_EQ(byte_size_text(1073741824), "1.00 GB");
}

TEST(RemainingTimeText, Table) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Below a minute seconds round up, with 1 as the least (59.2 gives 60, -4 gives 1). From 60 on
  // they are cut: 3599.9 gives 59 dk 59 sn. With hours the seconds are dropped, so 11130 s is 3 sa
  // 5 dk.
  const Case cases[] = {
      {59.2, "60 sn"},       {0.3, "1 sn"},
      {0.0, "1 sn"},         {-4.0, "1 sn"},
      {7.0, "7 sn"},         {60.0, "1 dk 0 sn"},
      {61.0, "1 dk 1 sn"},   {3599.9, "59 dk 59 sn"},
      {3600.0, "1 sa 0 dk"}, {3 * 3600.0 + 5 * 60 + 30, "3 sa 5 dk"},
  };
  for (const Case& c : cases) EXPECT_EQ(remaining_time_text(c.seconds), c.text) << c.seconds;
}

TEST(ErrorLogLine, TimeWithLeadingZerosAndCrLf) {
  EXPECT_EQ(error_log_line(14, 3, 7, "[COMMIT_FAILED] disk full"),
            "[14:03:07] [COMMIT_FAILED] disk full\r\n");
  // An empty message still keeps the space after the time.
  EXPECT_EQ(error_log_line(0, 0, 0, ""), "[00:00:00] \r\n");
}

TEST(TextHelpers, Utf8CheckAndTrim) {
  EXPECT_TRUE(is_valid_utf8("İndiriliyor: ğüşöç"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("ab\xE2\x82"));        // cut short
  EXPECT_EQ(trim_white_space(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_white_space("\xC2\xA0z\xE3\x80\x80"), "z");  // U+00A0, U+3000
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace launcher::ui
