/*
 * Checks how a dialog request becomes a script handed to an interpreter, and how the interpreter's
 * output becomes an answer. The style and quoting helpers are called directly. The other tests put
 * fakes in place of the real programs, feed them the output to return and compare the recorded
 * arguments exactly. One test points at programs that do not exist instead, and must clear that
 * override itself.
 */
#include "shell/dialogs.h"

#include <gtest/gtest.h>

#include "shell_test_support.h"

namespace launcher::shell {
namespace {

using test::FakeDialogs;

TEST(DialogStyle, KindsMapToStyleWords) {
  struct Case {
    DialogKind kind;
    std::string_view word;
  };
  // The cases fit a choice made on the bits under 0xF0: 31 and 0x110 both leave 0x10, critical,
  // and 63 and 0x130 both leave 0x30, warning. What remains, such as 0 or 32, falls back to
  // informational.
  const Case cases[] = {
      {16, "critical"},      {31, "critical"},           {48, "warning"},      {63, "warning"},
      {64, "informational"}, {0x40040, "informational"}, {0, "informational"}, {0x110, "critical"},
      {0x130, "warning"},    {32, "informational"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialog_style_word(c.kind), c.word) << c.kind;
}

TEST(DialogQuoting, EachReservedCharacterIsMappedOnce) {
  EXPECT_EQ(quote_for_script(""), "\"\"");
  EXPECT_EQ(quote_for_script("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(quote_for_script("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(quote_for_script("C:\\dir"), "\"C:\\\\dir\"");
  // The carriage return is dropped, so a CRLF pair gives one escaped newline, not two.
  EXPECT_EQ(quote_for_script("x\r\ny"), "\"x\\ny\"");
  // A backslash before an n stays one literal backslash plus n, not a newline.
  EXPECT_EQ(quote_for_script("\\n"), "\"\\\\n\"");
  EXPECT_EQ(quote_for_script("Güncelleme Başarısız"), "\"Güncelleme Başarısız\"");
}

TEST(Dialogs, MessageRunsInterpreterWithExactScript) {
  FakeDialogs fake;
  show_message("a \"b\" \\c\r\nd", "Güncelleme Başarısız", 48);
  const auto calls = fake.dialogs();
  ASSERT_EQ(calls.size(), 1u);
  // The whole script travels as one argument after -e, so its spaces and quotes need no escaping
  // beyond that of the script itself.
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0], "-e");
  EXPECT_EQ(calls[0][1],
            "display alert \"Güncelleme Başarısız\" message \"a \\\"b\\\" \\\\c\\nd\" as warning "
            "buttons {\"Tamam\"} default button \"Tamam\"");
}

TEST(Dialogs, YesNoAnswerFollowsInterpreterOutput) {
  struct Case {
    std::string output;
    bool yes;
  };
  // Yes means that "Evet" occurs in the output, even among bytes that are not valid text. Empty
  // output from an interpreter that did run counts as no.
  const Case cases[] = {
      {"button returned:Evet", true},
      {"button returned:Hayır", false},
      {"", false},
      {"\xff\xfe Evet", true},  // invalid UTF-8 around the answer
  };
  for (const auto& c : cases) {
    // A new fake for each case lets the recorded calls start from zero.
    FakeDialogs fake(c.output);
    EXPECT_EQ(ask_yes_no("Soru?", "Hata Logu", 64), c.yes) << c.output;
    const auto calls = fake.dialogs();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at(1),
              "display alert \"Hata Logu\" message \"Soru?\" as informational "
              "buttons {\"Hayır\", \"Evet\"} default button \"Evet\"");
  }
}

TEST(Dialogs, MissingInterpreterCountsAsYes) {
  test::ScratchDir dir;
  // An interpreter that cannot be started gives yes, unlike one that runs and prints nothing.
  override_dialog_programs(DialogPrograms{dir / "no-such-osascript", dir / "no-such-open"});
  EXPECT_TRUE(ask_yes_no("Güncellensin mi?", "Güncelleme Mevcut", 64));
  show_message("x", "y", 16);          // returns quietly
  open_with_system(dir / "file.log");  // error ignored
  // The override would otherwise outlast this test and leave later ones with paths in a scratch
  // folder that is gone.
  override_dialog_programs(std::nullopt);
}

TEST(Dialogs, OpenWithSystemPassesThePathAlone) {
  FakeDialogs fake;
  // The space in the path must not split it: the opener gets one argument, with no option before
  // it.
  open_with_system("/tmp/some dir/update_error_20250101_000000.log");
  const auto opened = fake.opened();
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, std::vector<std::string>{"/tmp/some dir/update_error_20250101_000000.log"});
}

}  // namespace
}  // namespace launcher::shell
