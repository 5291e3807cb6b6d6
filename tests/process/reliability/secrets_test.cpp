// The build's secrets — the two API tokens and the telemetry DSN's key — stay
// where they belong. The real launcher variant goes through runs that fail in
// every way it reports (a rejected self-update check, a pack that cannot be
// fetched with the error log saved, a launcher update that does not verify,
// telemetry that cannot be delivered and is queued, a game client that
// crashes the process), and afterwards every file it left anywhere (game
// folder, APPDATA, TMPDIR, its own output, the dialogs it showed) and every
// request it sent is searched for the secrets. A token may appear only as the
// User-Agent of its own endpoint's requests to the tenant; the DSN key only
// in the X-Sentry-Auth header of posts to the telemetry service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher_sandbox.h"
#include "reliability_tenant.h"
#include "support/scratch.h"

namespace launcher::test {
namespace {

constexpr std::string_view kFilelistToken = RELIABILITY_FILELIST_TOKEN;
constexpr std::string_view kSelfUpdateToken = RELIABILITY_SELF_UPDATE_TOKEN;
constexpr std::string_view kDsnKey = RELIABILITY_DSN_KEY;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Which secrets a text holds, by name.
std::vector<std::string> secrets_in(std::string_view text) {
  std::vector<std::string> out;
  if (contains(text, kFilelistToken)) out.emplace_back("file-list token");
  if (contains(text, kSelfUpdateToken)) out.emplace_back("self-update token");
  if (contains(text, kDsnKey)) out.emplace_back("DSN key");
  return out;
}

TEST(Secrets, NoTokenOrDsnKeyInAnyFileOrRequestBeyondItsOwnHeader) {
  ReliabilityTenant tenant(RELIABILITY_TENANT_PORT, RELIABILITY_SENTRY_PORT);
  LauncherSandbox box(tenant);
  box.set_dialog_answer("button returned:Evet");  // yes: save and show the error log
  // Every file left behind, except the launcher program itself, which
  // carries its build settings.
  const auto scan_files = [&box](std::size_t& files, std::size_t& crash_logs, std::size_t& queued) {
    const std::string program = read_file(box.exe());
    std::error_code scan_ec;
    for (const auto& e : fs::recursive_directory_iterator(box.root(), scan_ec)) {
      if (!e.is_regular_file()) continue;
      const std::string text = read_file(e.path());
      if (text == program) continue;
      ++files;
      crash_logs += e.path().filename().string().ends_with("_crash.txt") ? 1 : 0;
      queued += e.path().filename().string().ends_with(".event.json") ? 1 : 0;
      const auto found = secrets_in(text);
      EXPECT_TRUE(found.empty()) << fs::relative(e.path(), box.root()) << " holds the " << found.front();
    }
  };
  const std::vector<PublishedFile> build = {
      {"velk.dylib", read_file(RELIABILITY_VELK_CRASH), 1'700'000'000, "1", {}},
      {"duskdata.bin", "game data", 1'700'000'001, "1", {}},
      {"data/extra.bin", std::string(5000, 'e'), 1'700'000'002, "1", {}},
  };
  tenant.publish(build);

  // 1: the self-update check is refused, one pack cannot be fetched, the
  // telemetry service is down (events are queued on disk): a failed run, its
  // error log saved under APPDATA.
  tenant.fail_path("/api/client/v3/updater", 404);
  tenant.fail_path(pack_path_of(build[2]), 404);
  tenant.set_sentry_status(503);
  auto r = box.run_to_end();
  ASSERT_TRUE(r && r->exited);
  bool error_log_saved = false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(box.appdata(), ec))
    error_log_saved |= e.is_regular_file();
  EXPECT_TRUE(error_log_saved);

  // 2: a mandatory launcher update whose download does not match its
  // checksum, then a complete game update; the game client crashes the
  // process (crash log, fatal event), still queued.
  tenant.clear_failures();
  const std::string wrong = "#!/bin/sh\necho tampered\n";
  tenant.offer_launcher("3.1.3", make_zip({ZipItem{"client", wrong, true, {}, {}}}), wrong + "expected",
                        box.exe());
  r = box.run_to_end();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->exited && r->exit_status == 0) << "the crashing game client should end the process";
  std::size_t files = 0, crash_logs = 0, queued = 0;
  scan_files(files, crash_logs, queued);  // the offline queue is full now
  EXPECT_GE(crash_logs, 1u);
  EXPECT_GE(queued, 3u);

  // 3: the service is back: the queue is replayed, and the game crashes again.
  tenant.withdraw_offer();
  tenant.set_sentry_status(200);
  r = box.run_to_end();
  ASSERT_TRUE(r.has_value());
  files = 0;
  scan_files(files, crash_logs, queued);
  EXPECT_GE(files, 5u);

  // Every request to the tenant: the token only as the User-Agent of its own
  // endpoint (the package download is the self-update endpoint's too).
  std::size_t api_with_token = 0;
  for (const RawRequest& req : tenant.tenant_requests()) {
    const std::string path = req.path();
    EXPECT_TRUE(secrets_in(req.target).empty()) << req.target;
    EXPECT_TRUE(secrets_in(req.body).empty()) << path;
    for (const auto& [name, value] : req.headers) {
      const auto found = secrets_in(value);
      if (found.empty()) continue;
      const bool user_agent = name == "User-Agent" || name == "user-agent";
      const bool own =
          (path == "/api/client/v3/filelist" && value == kFilelistToken) ||
          ((path == "/api/client/v3/updater" || path == "/launcher/client.zip") && value == kSelfUpdateToken);
      EXPECT_TRUE(user_agent && own) << path << " carries the " << found.front() << " in " << name;
      api_with_token += user_agent && own ? 1 : 0;
    }
  }
  EXPECT_GE(api_with_token, 6u);  // three file lists and three checks at least

  // Every post to the telemetry service: no token anywhere, the DSN key only
  // in the authentication header.
  const auto posts = tenant.sentry_requests();
  EXPECT_GE(posts.size(), 3u);
  for (const RawRequest& req : posts) {
    EXPECT_TRUE(secrets_in(req.target).empty()) << req.target;
    EXPECT_TRUE(secrets_in(req.body).empty()) << req.target << " body holds a secret";
    for (const auto& [name, value] : req.headers) {
      const auto found = secrets_in(value);
      if (found.empty()) continue;
      const bool auth = name == "X-Sentry-Auth" || name == "x-sentry-auth";
      EXPECT_TRUE(auth && found.size() == 1 && found.front() == "DSN key")
          << req.target << " carries the " << found.front() << " in " << name;
    }
  }
}

}  // namespace
}  // namespace launcher::test
