/*
 * Checks two kinds of error file: error.log in the working directory, and the time-stamped update
 * log that the user is offered to open. The update tests fill a reporter, choose the target
 * through APPDATA, run save_and_offer_error_log against fake dialogs, and then compare the saved
 * file, the dialog script and the opened path. Expected scripts come from message_script and
 * yes_no_script, so these tests fix the wording and the kind, not the quoting.
 */
#include "shell/error_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "shell_test_support.h"

namespace launcher::shell {
namespace {

namespace fs = std::filesystem;
using test::FakeDialogs;
using test::ScopedCwd;
using test::ScopedEnv;

// A default state and a null second argument are enough here, because these tests use just the
// reporter's log lines.
ui::ProgressReporter make_reporter() { return ui::ProgressReporter(ui::ProgressState{}, nullptr); }

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code forms turn a missing folder into an empty list, so a test fails on its size
  // check instead of on an exception. A range-based for would still throw while advancing.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

TEST(FatalError, ReplacesErrorLogInWorkingDirectory) {
  test::ScratchDir dir;
  ScopedCwd cwd(dir.path());
  write_fatal_error("first failure that is long");
  // The second text is shorter, so both appending and overwriting without truncation would leave
  // part of the first one visible.
  write_fatal_error("second");
  EXPECT_EQ(test::read_file(dir / "error.log"), "second");
}

TEST(UpdateErrorLog, FileNameCarriesTheSecond) {
  // The 600 milliseconds are dropped, so two logs saved within the same second get the same name.
  EXPECT_EQ(update_error_log_name(platform::LocalTime{2025, 1, 2, 3, 4, 5, 600}),
            "update_error_20250102_030405.log");
}

TEST(UpdateErrorLog, EmptyBufferSaysSoAndWritesNothing) {
  test::ScratchDir appdata;
  ScopedEnv env("APPDATA", appdata.path().string());
  // Yes is ready as the answer, yet the empty buffer must lead to a plain information box and no
  // file.
  FakeDialogs fake("button returned:Evet");
  save_and_offer_error_log(make_reporter());
  const auto calls = fake.dialogs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at(1), message_script("Hata logu boş.", "Bilgi", 64));
  EXPECT_TRUE(files_in(appdata.path()).empty());
}

TEST(UpdateErrorLog, SavedUnderAppDataAndOpenedOnYes) {
  test::ScratchDir appdata;
  ScopedEnv env("APPDATA", appdata.path().string());
  FakeDialogs fake("button returned:Evet");
  auto reporter = make_reporter();
  reporter.append_log_line("[COMMIT_FAILED] disk full");
  reporter.append_log_line("ikinci satır");
  // Taken before the save, so the comparison does not depend on what saving does to the reporter.
  const std::string expected = reporter.error_log_text().value();

  save_and_offer_error_log(reporter);

  // The scratch folder starts empty, so saving has to create both directory levels.
  const auto saved = files_in(appdata / "Tavrik" / "dahlia");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(std::regex_match(saved[0].filename().string(), std::regex(R"(update_error_\d{8}_\d{6}\.log)")));
  EXPECT_EQ(test::read_file(saved[0]), expected);
  const auto calls = fake.dialogs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at(1),
            yes_no_script("Hata logu kaydedildi:\n" + saved[0].string() + "\n\nDosyayı açmak ister misiniz?",
                          "Hata Logu", 64));
  const auto opened = fake.opened();
  ASSERT_TRUE(opened);
  // The path opened must be the very one named in the question.
  EXPECT_EQ(*opened, std::vector<std::string>{saved[0].string()});
}

TEST(UpdateErrorLog, WithoutAppDataLandsBelowWorkingDirectoryAndNoOpenOnNo) {
  test::ScratchDir game;
  ScopedCwd cwd(game.path());
  // With APPDATA unset, the same two folders are created relative to the working directory, which
  // is the scratch folder here.
  ScopedEnv env("APPDATA", std::nullopt);
  FakeDialogs fake("button returned:Hayır");
  auto reporter = make_reporter();
  reporter.append_log_line("x");

  save_and_offer_error_log(reporter);

  const auto saved = files_in(game / "Tavrik" / "dahlia");
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(fake.dialogs().size(), 1u);
  // That nothing was opened can be judged only after a wait, so a late open gets 300 ms to show
  // up.
  EXPECT_FALSE(fake.opened(std::chrono::milliseconds(300)));
}

TEST(UpdateErrorLog, UnwritableFolderShowsReasonAndWholeLog) {
  test::ScratchDir dir;
  test::write_file(dir / "appdata-file", "");
  // APPDATA names a regular file, so creating folders below it fails with "Not a directory". As
  // nothing was saved, the dialog has to carry the log itself, and it is a plain error box without
  // a question.
  ScopedEnv env("APPDATA", (dir / "appdata-file").string());
  FakeDialogs fake;
  auto reporter = make_reporter();
  reporter.append_log_line("[DOWNLOAD_PARTIAL_FAIL] pack01.zip");
  const std::string log = reporter.error_log_text().value();

  save_and_offer_error_log(reporter);

  const auto calls = fake.dialogs();
  ASSERT_EQ(calls.size(), 1u);
  // The reason comes without the " (os error N)" suffix.
  EXPECT_EQ(calls[0].at(1),
            message_script("Hata logu kaydedilemedi: Not a directory\n\nLog:\n" + log, "Hata", 16));
}

}  // namespace
}  // namespace launcher::shell
