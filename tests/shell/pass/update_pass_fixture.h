// The update pass fixture shared by the pass tests: a loopback tenant, a
// scratch game folder, recording dialogs and a reporter, and one call that
// runs the whole pass and returns the final state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/pass/update_pass.h"
#include "support/fake_dialogs.h"
#include "support/scratch.h"
#include "support/tenant_fixture.h"

namespace launcher::shell::test_fixture {

namespace fs = std::filesystem;
using ui::HistoryEntry;
using ui::HistoryKind;
using ui::PassOutcome;

inline const std::vector<test::GameFile> kGame = {{"velk.dylib", "client library"},
                                                  {"duskdata.bin", "game data"}};

class UpdatePassTest : public ::testing::Test {
 protected:
  UpdatePassTest() : dialogs_(dir_.path(), "button returned:Hayır"), reporter_(ui::ProgressState{}, {}) {
    game_ = dir_ / "game";
    fs::create_directories(game_);
    exe_ = game_ / "launcher";
    test::write_file(exe_, "old launcher");
    tenant_.set_game_files(kGame);
  }

  ui::ProgressState run_pass(const PassSettings& settings = {}, bool cancelled = false) {
    return run_pass_with(std::make_shared<std::atomic<bool>>(cancelled), settings);
  }
  // With a cancel flag the test sets while the pass runs (the user closing the window).
  ui::ProgressState run_pass_with(std::shared_ptr<std::atomic<bool>> cancel_flag,
                                  const PassSettings& settings = {}) {
    PassContext context{tenant_.url(),
                        game_,
                        exe_,
                        std::nullopt,
                        reporter_,
                        std::move(cancel_flag),
                        std::make_shared<ui::LogoSlot>()};
    run_update_pass(std::move(context), settings);
    auto state = reporter_.snapshot();
    EXPECT_TRUE(state);
    return *state;
  }

  // Oldest first, which reads like the pass's own order.
  static std::vector<HistoryEntry> chronological(const ui::ProgressState& s) {
    return {s.history.rbegin(), s.history.rend()};
  }
  static bool has(const ui::ProgressState& s, const std::string& text, HistoryKind kind) {
    return std::find(s.history.begin(), s.history.end(), HistoryEntry{text, kind}) != s.history.end();
  }
  std::string log() const { return reporter_.error_log_text().value(); }
  std::size_t pack_requests() const {
    return tenant_.count("/packs/pack0.zip") + tenant_.count("/packs/pack1.zip");
  }
  void install_game_files() {
    for (const auto& f : kGame) test::write_file(game_ / f.name, f.data);
  }

  test::ScratchDir dir_;
  test::FakeDialogs dialogs_;
  test::TenantFixture tenant_;
  ui::ProgressReporter reporter_;
  fs::path game_;
  fs::path exe_;
};

}  // namespace launcher::shell::test_fixture
