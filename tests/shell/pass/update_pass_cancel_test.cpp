// The update pass after the user has closed the window: nothing new starts
// (no dialog, no launcher download or swap), and the pass ends with Exit,
// whether the close came before the pass, while a dialog was up or during
// the launcher download.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/pass/update_pass.h"
#include "support/fake_dialogs.h"
#include "support/scratch.h"
#include "support/tenant_fixture.h"
#include "update_pass_fixture.h"

namespace launcher::shell {
namespace {

using namespace test_fixture;
using namespace std::chrono_literals;

// The tests run whole passes whose cancel flag is raised at a chosen moment, then check what the
// pass left on disk, in the log, on the tenant and in the dialogs. The flag is either set before
// the pass begins or set by a second thread while the pass runs on the test's own thread. That
// second thread waits for a visible sign, a counted request or a recorded dialog, so the close
// lands in the intended phase. Each test then applies the same set of end-state checks and adds
// its own.
class UpdatePassCancelTest : public UpdatePassTest {
 protected:
  void expect_ended_cancelled(const ui::ProgressState& state) {
    EXPECT_EQ(state.outcome, PassOutcome::exit());
    EXPECT_EQ(state.status, "İşlem iptal edildi.");
    EXPECT_TRUE(state.frozen_elapsed.has_value());
    EXPECT_EQ(test::read_file(exe_), "old launcher");
    EXPECT_FALSE(fs::exists(game_ / "_update" / "_old"));
    // A download cut off by the close must not be logged as a failed download.
    EXPECT_EQ(log().find("[SELF_UPDATE_DOWNLOAD]"), std::string::npos) << log();
  }

  struct ClosedRun {
    ui::ProgressState state;
    std::chrono::steady_clock::duration close_to_end;
  };

  // Runs the pass and closes the window 100 ms after `awaited` first holds
  // (the request it names has reached the server).
  ClosedRun run_closed_once(const std::function<bool()>& awaited) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Written by the closer thread and read only after join(), so it needs no lock of its own.
    std::optional<std::chrono::steady_clock::time_point> set_at;
    std::thread closer([&] {
      while (!awaited()) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);
      set_at = std::chrono::steady_clock::now();
      flag->store(true);
    });
    ui::ProgressState state = run_pass_with(flag);
    // Taken before join(), so the closer's own ending is not counted in the measured span.
    const auto ended = std::chrono::steady_clock::now();
    closer.join();
    EXPECT_TRUE(set_at);
    // Without a recorded close time the longest possible span is returned, which fails any upper
    // bound the caller checks.
    return {std::move(state), set_at ? ended - *set_at : std::chrono::steady_clock::duration::max()};
  }
};

TEST_F(UpdatePassCancelTest, ClosedBeforeTheCheckWasAnsweredNothingNewStarts) {
  struct Case {
    const char* what;
    int status;
    bool offer;
    bool mandatory;
    bool pack_fails;
  };
  const std::vector<Case> cases = {
      {"mandatory launcher update", 200, true, true, false},
      {"optional launcher update", 200, true, false, false},
      {"unreachable check with missing game files", 503, false, false, false},
      {"up to date, failing pack", 200, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new reporter keeps one case's history, status and log out of the next. The tenant and the
    // dialogs are not renewed.
    reporter_ = ui::ProgressReporter(ui::ProgressState{}, {});
    // With "Evet" as the answer, a question that did slip through would be accepted and lead on to
    // the download.
    dialogs_.set_answer("button returned:Evet");
    tenant_.set_package(test::zip_with({{"client", "new launcher"}}));
    if (c.offer) {
      tenant_.set_updater_answer(
          200, test::TenantFixture::offer_answer("4.0", tenant_.package_url(), c.mandatory));
    } else {
      tenant_.set_updater_answer(c.status, c.status == 200 ? "<version>3.1.2</version><url>x</url>" : "");
    }
    // In a pass that is not cancelled, this 404 ends with the question about the error log, so the
    // empty script list below also covers that dialog.
    if (c.pack_fails) tenant_.fail_path("/packs/pack1.zip", 404);
    // The tenant's counters run on across the cases, so the check compares with this value and not
    // with zero.
    const std::size_t packages_before = tenant_.count("/launcher/client.zip");

    const auto state = run_pass({}, /*cancelled=*/true);
    expect_ended_cancelled(state);
    EXPECT_TRUE(dialogs_.scripts().empty());
    EXPECT_EQ(tenant_.count("/launcher/client.zip"), packages_before);
    EXPECT_FALSE(fs::exists(game_ / "duskdata.bin"));
  }
}

TEST_F(UpdatePassCancelTest, ClosedWhileTheCheckAndTheListWereAwaitedBothEndAtOnce) {
  // Both delays far exceed the 2 s bound below, so the pass can only meet it if the close breaks
  // off both waits.
  tenant_.delay_path("/api/client/v3/updater", 30s);
  tenant_.delay_path("/api/client/v3/filelist", 30s);
  const ClosedRun run = run_closed_once([&] {
    return tenant_.count("/api/client/v3/updater") != 0 && tenant_.count("/api/client/v3/filelist") != 0;
  });
  EXPECT_LT(run.close_to_end, 2s);  // not the check's 10 s deadline
  expect_ended_cancelled(run.state);
  EXPECT_TRUE(dialogs_.scripts().empty());
  EXPECT_EQ(tenant_.count("/api/client/v3/filelist"), 1u);  // no repeat after the cancel
}

TEST_F(UpdatePassCancelTest, ClosedWhileTheQuestionWasUpNoDownloadFollows) {
  dialogs_.set_answer("button returned:Evet");
  tenant_.set_package(test::zip_with({{"client", "new launcher"}}));
  tenant_.set_updater_answer(200, test::TenantFixture::offer_answer("4.0", tenant_.package_url(), false));
  dialogs_.hold();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread closer([&] {
    while (dialogs_.scripts().empty()) std::this_thread::sleep_for(5ms);
    // The flag must be set before the dialog is released. In the other order the pass could read
    // "Evet" with the flag still false and start the download.
    flag->store(true);
    dialogs_.release();
  });
  const auto state = run_pass_with(flag);
  closer.join();
  expect_ended_cancelled(state);
  EXPECT_EQ(dialogs_.scripts().size(), 1u);  // the question, and nothing after it
  EXPECT_EQ(tenant_.count("/launcher/client.zip"), 0u);
  EXPECT_FALSE(fs::exists(game_ / "duskdata.bin"));
}

TEST_F(UpdatePassCancelTest, ClosedDuringTheLauncherDownloadTheDownloadStops) {
  tenant_.set_package(test::zip_with({{"client", "new launcher"}}));
  tenant_.set_updater_answer(200, test::TenantFixture::offer_answer("4.0", tenant_.package_url(), true));
  tenant_.delay_path("/launcher/client.zip", 30s);
  const ClosedRun run = run_closed_once([&] { return tenant_.count("/launcher/client.zip") != 0; });
  // Well inside the window's wait for the worker.
  EXPECT_LT(run.close_to_end, 2s);
  expect_ended_cancelled(run.state);
  EXPECT_EQ(dialogs_.scripts().size(), 1u);  // the mandatory notice came before the close
  EXPECT_FALSE(fs::exists(game_ / "duskdata.bin"));
}

}  // namespace
}  // namespace launcher::shell
