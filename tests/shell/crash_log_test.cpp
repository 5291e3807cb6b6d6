/*
 * Checks the crash log at three levels: the text and file name built from fixed values, the
 * installed hook handling worker thread crashes inside this process, and a separate probe program
 * that crashes on its main thread. The in-process hook tests set a recording hook first and
 * install the logging hook after it, so the recorder becomes the previous hook that must still
 * run. Since the hook belongs to the whole process, those tests hold an object that puts the old
 * one back.
 */
#include "shell/crash_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "shell_test_support.h"

namespace launcher::shell {
namespace {

namespace fs = std::filesystem;

// Line ends are mixed on purpose in the expected text: the log's own lines end in CRLF, while the
// description keeps its bare LF after "Exception:" and after the location. The 890 milliseconds
// appear neither in the text nor in the file name.
TEST(CrashLog, TextIsByteExact) {
  platform::CrashInfo info;
  info.file = "src/updater/run.cpp";
  info.line = 120;
  info.column = 7;
  info.message = "plan out of order";
  info.thread_name = "main";
  const platform::LocalTime t{2025, 3, 4, 5, 6, 7, 890};
  EXPECT_EQ(crash_log_text(info, t),
            "######################## [START LOG] ########################\r\n"
            "Version: 1.1.0.0\r\n"
            "Time: 2025-03-04 05:06:07\r\n"
            "OS: MacOSX x64\r\n"
            "Thread: main\r\n"
            "Terminating: True\r\n"
            "\r\n"
            "Exception:\n"
            "panicked at src/updater/run.cpp:120:7:\n"
            "plan out of order\r\n"
            "######################## [END LOG] ########################\r\n");
  EXPECT_EQ(crash_log_name(t), "2025-03-04_05-06-07_crash.txt");

  // Without a message the colon after the column goes too, so the description ends in "120:7"
  // instead of "120:7:" and a second line.
  info.message.reset();
  EXPECT_EQ(crash_description(info), "panicked at src/updater/run.cpp:120:7");
}

// Restores the process's crash hook after the test.
class HookRestorer {
 public:
  HookRestorer() : saved_(platform::current_crash_hook()) {}
  ~HookRestorer() { platform::set_crash_hook(saved_); }
  // A copy would restore the saved hook a second time, at whatever moment that copy was destroyed.
  HookRestorer(const HookRestorer&) = delete;
  HookRestorer& operator=(const HookRestorer&) = delete;

 private:
  platform::CrashHook saved_;
};

TEST(CrashLog, WorkerThreadCrashWritesFileAndChainsPreviousHook) {
  HookRestorer restore;
  test::ScratchDir dir;
  std::mutex mu;
  std::vector<platform::CrashInfo> seen;
  // This has to be set before install_crash_hook_at, which chains to the hook it finds in place.
  // The mutex is there because the crash happens on another thread.
  platform::set_crash_hook([&](const platform::CrashInfo& info) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(info);
  });
  install_crash_hook_at(dir.path());

  // A thread started without a name must be reported as "Unnamed", both in the file and to the
  // chained hook. The false result of join tells that the thread crashed, while the test process
  // goes on.
  auto worker = platform::spawn_thread(std::nullopt, [] { LAUNCHER_CHECK(false); });
  ASSERT_TRUE(worker);
  EXPECT_FALSE(worker->join());

  ASSERT_TRUE(fs::is_directory(dir / "Logs"));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir / "Logs")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_crash\.txt)")));
  const std::string text = test::read_file(files[0]);
  EXPECT_NE(text.find("\r\nThread: Unnamed\r\n"), std::string::npos);
  // No message: the description ends with the column number.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          "\r\nException:\npanicked at [^\r\n]*crash_log_test\\.cpp:\\d+:\\d+\r\n#{24} \\[END LOG\\]")));

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].thread_name, "Unnamed");
}

TEST(CrashLog, UnwritableFolderStillRunsPreviousHook) {
  HookRestorer restore;
  test::ScratchDir dir;
  // A regular file stands where the log folder should be, so no Logs directory can be created
  // below it. The chained hook must run once all the same, and the file must keep its content.
  test::write_file(dir / "not-a-folder", "x");
  std::atomic<int> calls{0};
  platform::set_crash_hook([&](const platform::CrashInfo&) { ++calls; });
  install_crash_hook_at(dir / "not-a-folder");

  auto worker = platform::spawn_thread(std::string("named"), [] { platform::crash("boom"); });
  ASSERT_TRUE(worker);
  worker->join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(test::read_file(dir / "not-a-folder"), "x");
}

TEST(CrashLog, MainThreadCrashGoesToLogsNextToExecutable) {
  test::ScratchDir game;
  // The log goes beside the running program, so the probe is copied to a scratch folder whose Logs
  // directory can hold nothing but this run's file.
  fs::copy_file(test::bin_dir() / "shell_crash_probe", game / "probe");
  // Run from another working directory: the log still lands beside the program.
  const auto out = platform::run_process(game / "probe", {});
  ASSERT_TRUE(out.started);
  EXPECT_EQ(out.exit_status, 101);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(game / "Logs")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = test::read_file(files[0]);
  EXPECT_NE(text.find("\r\nThread: main\r\n"), std::string::npos);
  // With a message, a colon follows the column and the text starts on the next line. The open path
  // prefix lets the test pass wherever the sources were built.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex("\r\nException:\npanicked at [^\r\n]*crash_probe\\.cpp:\\d+:\\d+:\nprobe failure\r\n")));
}

}  // namespace
}  // namespace launcher::shell
