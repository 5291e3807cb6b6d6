// The whole launcher against a hostile tenant, as a user would meet it: the
// variant runs as a child process with the product's own time-outs, so only
// answers that fail fast are used here (oversized, endless, bombs, garbage);
// the trickled ones are driven with shortened time-outs in the unit-level
// hostile-server tests. Each run must end on its own within seconds, its peak
// resident memory must stay bounded, and the game files already installed
// must come through unchanged.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "launcher_sandbox.h"
#include "reliability_tenant.h"
#include "support/hostile_answers.h"
#include "support/scratch.h"

namespace launcher::test {
namespace {

#if defined(RELIABILITY_SANITIZED)
constexpr std::uint64_t kPeakRssLimitKib = UINT64_MAX;  // the sanitizer's shadow memory is not ours
constexpr auto kQuick = std::chrono::seconds(30);
#else
constexpr std::uint64_t kPeakRssLimitKib = 160 * 1024;
constexpr auto kQuick = std::chrono::seconds(5);
#endif

// A child's peak resident size counts, until its exec, the pages it shares
// with this process at the fork; the bound is therefore never below this
// process's current resident size (under ctest each case runs in a small
// process of its own, so the bound that applies is the fixed one). The
// current size, not this process's peak: a large buffer the test has
// already freed must not widen the bound of the runs after it.
std::uint64_t peak_rss_bound_kib() {
  if (kPeakRssLimitKib == UINT64_MAX) return UINT64_MAX;
  std::uint64_t self = 0;
#if defined(__linux__)
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) self = std::stoull(line.substr(6));
  }
#else
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  self = static_cast<std::uint64_t>(u.ru_maxrss) / 1024;
#endif
  return std::max(kPeakRssLimitKib, self + 8 * 1024);
}

class HostileTenantProcess : public ::testing::Test {
 protected:
  HostileTenantProcess() : tenant_(RELIABILITY_TENANT_PORT, RELIABILITY_SENTRY_PORT), box_(tenant_) {
    // Version 1 is installed; the tenant publishes version 2 of the data.
    installed_ = {{"velk.dylib", read_file(RELIABILITY_VELK), 1'700'000'000, "1", {}},
                  {"duskdata.bin", "game data v1", 1'700'000'001, "1", {}}};
    tenant_.publish(installed_);
    const auto r = box_.run_to_end();
    EXPECT_TRUE(r && r->exited && r->exit_status == 0);
    published_ = installed_;
    published_[1] = {"duskdata.bin", std::string(1000, '2'), 1'700'000'500, "2", {}};
    tenant_.publish(published_);
    fs::remove(box_.game() / "game_started.txt");
  }

  void expect_installed_unchanged() {
    for (const auto& f : installed_) EXPECT_EQ(read_file(box_.game() / f.name), f.data) << f.name;
  }

  ReliabilityTenant tenant_;
  LauncherSandbox box_;
  std::vector<PublishedFile> installed_;
  std::vector<PublishedFile> published_;
};

TEST_F(HostileTenantProcess, OversizedApiAnswersSkipTheUpdateAndStartTheInstalledGame) {
  // A file list of 10 MiB + 1 byte and a self-update answer of 3 MiB: the
  // check cannot be read, so the update is skipped and the game starts with
  // what is on disk.
  const std::string list = R"({"zip_files": [])" + std::string(10 * 1024 * 1024 - 16, ' ') + "}";
  tenant_.override_path("/api/client/v3/filelist",
                        [list](const RawRequest&, Connection& c) { c.respond(200, {}, list); });
  tenant_.override_path("/api/client/v3/updater", [](const RawRequest&, Connection& c) {
    c.respond(200, {},
              "<version>9</version><url>http://127.0.0.1:1/x.zip</url>" + std::string(3u << 20, 'u'));
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = box_.run_to_end(std::chrono::seconds(20));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited && r->exit_status == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kQuick);
  EXPECT_LT(r->peak_rss_kib, peak_rss_bound_kib());
  std::printf("peak RSS of the launcher: %llu KiB\n", static_cast<unsigned long long>(r->peak_rss_kib));
  EXPECT_TRUE(fs::exists(box_.game() / "game_started.txt"));
  expect_installed_unchanged();
}

TEST_F(HostileTenantProcess, BombAndEndlessPacksFailTheRunAndKeepTheInstalledGame) {
  // The new pack inflates to 64 MiB while claiming the listed size.
  const std::string bomb =
      lying_zip("duskdata.bin", std::string(64u << 20, '2'), 1000, crc32_of(published_[1].data));
  tenant_.override_path(pack_path_of(published_[1]),
                        [bomb](const RawRequest&, Connection& c) { c.respond(200, {}, bomb); });
  box_.set_dialog_answer("button returned:Hayır");
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = box_.run_to_end(std::chrono::seconds(20));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited && r->exit_status == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kQuick);
  EXPECT_LT(r->peak_rss_kib, peak_rss_bound_kib());
  std::printf("peak RSS of the launcher: %llu KiB\n", static_cast<unsigned long long>(r->peak_rss_kib));
  EXPECT_FALSE(fs::exists(box_.game() / "game_started.txt"));
  bool asked = false;
  for (const auto& d : box_.dialogs()) asked = asked || d.find("Güncelleme Başarısız") != std::string::npos;
  EXPECT_TRUE(asked);
  expect_installed_unchanged();

  // An endless answer to the file list: the run is skipped, the game starts.
  tenant_.clear_failures();
  tenant_.override_path("/api/client/v3/filelist",
                        [](const RawRequest&, Connection& c) { endless_body(c, '['); });
  const auto again = box_.run_to_end(std::chrono::seconds(20));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->exited && again->exit_status == 0);
  EXPECT_LT(again->peak_rss_kib, peak_rss_bound_kib());
  std::printf("peak RSS of the launcher: %llu KiB\n", static_cast<unsigned long long>(again->peak_rss_kib));
  EXPECT_TRUE(fs::exists(box_.game() / "game_started.txt"));
  expect_installed_unchanged();
}

}  // namespace
}  // namespace launcher::test
