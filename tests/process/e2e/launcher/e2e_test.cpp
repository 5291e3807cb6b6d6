// The launcher end to end: the client_e2e build runs without a window in a
// scratch game folder against nginx over TLS on 127.0.0.1, serving a site
// made by bin/publish. Every test ends by comparing the game folder byte for
// byte with the build that should be installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "harness.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using e2e::Hit;
using e2e::read_file;

// Searched for in the launcher's captured output. Its presence or absence is how the tests tell
// whether the game was started.
constexpr const char* kGameStarted = "Duskmoor game client started (2 arguments): -server_slug dahlia";

// Files the launcher keeps in its folder besides the game.
bool launcher_owned(const std::string& rel) {
  // Exempt from the stray-file check in expect_game_is. Any other file that the build does not
  // contain counts as an error there.
  static const std::set<std::string> kFiles = {"client", ".client.lock", "error.log", "restarted.txt"};
  if (kFiles.count(rel)) return true;
  // The trailing slash confines the match to the folder itself: "Data/x" is exempt, a game file
  // called "Database.bin" is not.
  for (const char* dir : {"_update/", "Logs/", "Data/"}) {
    if (rel.rfind(dir, 0) == 0) return true;
  }
  return false;
}

// Game-relative names of the packs fetched (status any), from the access log:
// "/packs/<label>/<name>.zip" gives <name>.
std::multiset<std::string> fetched_packs(const std::vector<Hit>& hits) {
  // A multiset keeps duplicates, so a pack fetched twice fails a comparison that lists it once.
  std::multiset<std::string> out;
  for (const auto& h : hits) {
    if (h.uri.rfind("/packs/", 0) != 0) continue;
    // Position 7 is just past "/packs/", so the search finds the slash that ends the label.
    // "/packs/ab/maps/zone1.map.zip" gives "maps/zone1.map.zip", and dropping the last four
    // characters leaves "maps/zone1.map".
    std::string rel = h.uri.substr(h.uri.find('/', 7) + 1);
    rel.resize(rel.size() - 4);
    out.insert(rel);
  }
  return out;
}

// Holds one game folder, one published site and two builds to compare against. A test publishes to
// the site, starts nginx on it, runs the client and then checks the output, the access log and the
// game folder. The site can be published again while nginx runs.
class LauncherE2E : public ::testing::Test {
 protected:
  struct ClientRun {
    e2e::Exit exit;
    std::string output;
  };

  void SetUp() override {
    fs::create_directories(game_);
    fs::copy_file(E2E_CLIENT, game_ / "client");
    e2e::write_game_build(v1_, 1);
    e2e::write_game_build(v2_, 2);
  }

  // All servers share one port, so the old one must stop first. Each gets its own numbered folder
  // and with it an empty access log, which means hits() covers only the current server. The extra
  // text goes into the nginx configuration.
  void start_server(const std::string& extra = {}) {
    if (nginx_) nginx_->stop();
    nginx_ = std::make_unique<e2e::Nginx>(dir_ / ("nginx" + std::to_string(++servers_)), site_, extra);
    ASSERT_TRUE(nginx_->start()) << nginx_->error_log();
  }

  void publish_game(const fs::path& build) {
    ASSERT_TRUE(e2e::publish(
        {"game", "--build", build.string(), "--out", site_.string(), "--base-url", e2e::base_url()}));
  }

  void publish_launcher(const fs::path& exe, const std::string& version) {
    ASSERT_TRUE(e2e::publish({"launcher", "--exe", exe.string(), "--version", version, "--out",
                              site_.string(), "--base-url", e2e::base_url()}));
  }

  // A site with build 1 and a launcher answer naming the running version
  // (its package is never fetched, so any small program does).
  void publish_first_release() {
    publish_game(v1_);
    // The same version as the running launcher, so no launcher update is offered and a run goes
    // straight on to the game files.
    publish_launcher(E2E_NEW_LAUNCHER, "3.1.2");
  }

  // Waits for the launcher to end and expects exit status 0, also in runs where an update fails.
  // Each run writes its own numbered log, so the returned output holds nothing from earlier runs.
  ClientRun run_client(const std::vector<std::string>& args = {}, const std::string& answer = {}) {
    const fs::path out = dir_ / ("client-" + std::to_string(++runs_) + ".log");
    // An entry without a value removes the variable from the child's environment. An empty answer
    // therefore leaves E2E_DIALOG_ANSWER unset instead of setting it to an empty string.
    e2e::EnvChanges env = {
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"E2E_DIALOG_LOG", (dir_ / "dialogs.log").string()},
        {"E2E_DIALOG_ANSWER", answer.empty() ? std::nullopt : std::optional<std::string>(answer)},
        {"APPDATA", (dir_ / "appdata").string()},
        {"TMPDIR", dir_.path().string()},
    };
    ClientRun r;
    r.exit = e2e::wait_for(e2e::spawn(game_ / "client", args, env, out), std::chrono::seconds(40));
    r.output = read_file(out);
    EXPECT_TRUE(r.exit.finished) << "the launcher did not end in time:\n" << r.output;
    EXPECT_EQ(r.exit.status, 0) << r.output;
    return r;
  }

  // Installs build 1 and clears the access log's memory of it.
  void install_first_release() {
    publish_first_release();
    start_server();
    const ClientRun r = run_client();
    ASSERT_NE(r.output.find(kGameStarted), std::string::npos) << r.output;
    expect_game_is(v1_);
  }

  // Compares in both directions: first every file of the build must be installed with the same
  // bytes, then every installed file must belong to the build or to the launcher. The second pass
  // catches leftovers that the first cannot see.
  void expect_game_is(const fs::path& build) {
    for (const auto& e : fs::recursive_directory_iterator(build)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = e.path().lexically_relative(build).generic_string();
      const fs::path installed = game_ / rel;
      ASSERT_TRUE(fs::is_regular_file(installed)) << "missing in the game folder: " << rel;
      // Compared inside EXPECT_TRUE so that a difference prints the file's name and not megabytes
      // of content.
      EXPECT_TRUE(read_file(installed) == read_file(e.path())) << "content differs: " << rel;
    }
    for (const auto& e : fs::recursive_directory_iterator(game_)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = e.path().lexically_relative(game_).generic_string();
      if (launcher_owned(rel)) continue;
      EXPECT_TRUE(fs::exists(build / rel)) << "not part of the build: " << rel;
    }
  }

  std::string dialogs() const { return read_file(dir_ / "dialogs.log"); }

  // Declared first because the paths below are built from it, and destroyed last, so nginx is
  // stopped before its folder goes away.
  launcher::test::ScratchDir dir_;
  const fs::path game_ = dir_ / "game";
  const fs::path site_ = dir_ / "site";
  const fs::path v1_ = dir_ / "build-v1";
  const fs::path v2_ = dir_ / "build-v2";
  std::unique_ptr<e2e::Nginx> nginx_;
  int servers_ = 0;
  int runs_ = 0;
};

TEST_F(LauncherE2E, FreshInstallThenNothingToFetch) {
  publish_first_release();
  start_server();
  ClientRun r = run_client();
  EXPECT_NE(r.output.find(kGameStarted), std::string::npos) << r.output;
  expect_game_is(v1_);
  const auto first = nginx_->hits();
  const auto packs = fetched_packs(first);
  // Each file of build 1 is fetched once, including the empty one and the one whose name has
  // spaces and a non-ASCII letter.
  EXPECT_EQ(packs,
            (std::multiset<std::string>{"docs/oku beni ü.txt", "duskdata.bin", "empty.cfg", "maps/zone1.map",
                                        "sound/wind.ogg", "textures/big.tex", "velk.dylib"}));
  for (const auto& h : first) EXPECT_EQ(h.status, 200) << h.uri;

  r = run_client();
  EXPECT_NE(r.output.find(kGameStarted), std::string::npos) << r.output;
  const auto all = nginx_->hits();
  // The log keeps growing over both runs, so the entries past the first run's count belong to the
  // second.
  const std::vector<Hit> second(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());
  EXPECT_TRUE(fetched_packs(second).empty());
  // Shows that the second run did reach the server and read the file list, so the lack of pack
  // requests was its decision and not a failed check.
  EXPECT_TRUE(std::any_of(second.begin(), second.end(), [](const Hit& h) {
    return h.uri == "/api/client/v3/filelist" && h.status == 200;
  }));
  expect_game_is(v1_);
}

TEST_F(LauncherE2E, NewBuildFetchesOnlyTheChangedPacks) {
  install_first_release();
  // Marks the end of the install's entries in the access log; what follows belongs to the update.
  const std::size_t before = nginx_->hits().size();
  publish_game(v2_);
  const ClientRun r = run_client();
  EXPECT_NE(r.output.find(kGameStarted), std::string::npos) << r.output;
  const auto all = nginx_->hits();
  const std::vector<Hit> hits(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // Build 2 changes two files and adds "maps/zone2.map". The other five have the same bytes and
  // times in both builds and must not be fetched again.
  EXPECT_EQ(fetched_packs(hits),
            (std::multiset<std::string>{"maps/zone1.map", "maps/zone2.map", "textures/big.tex"}));
  expect_game_is(v2_);
}

TEST_F(LauncherE2E, PublishedLauncherUpdateIsInstalledAndStarted) {
  install_first_release();
  publish_launcher(E2E_NEW_LAUNCHER, "3.1.3");
  const ClientRun r = run_client({"--e2e-marker", "ikinci argüman"}, "Evet");
  EXPECT_NE(dialogs().find("Güncelleme Mevcut"), std::string::npos) << dialogs();
  // After handing over to the new version, the old launcher must not start the game as well.
  EXPECT_EQ(r.output.find(kGameStarted), std::string::npos) << r.output;

  // The old launcher starts the new one and ends without waiting for it.
  const fs::path marker = game_ / "restarted.txt";
  // Waits up to five seconds, 250 tries of 20 ms.
  for (int i = 0; i < 250 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The marker exists as soon as the new program opens it, before its lines are written, so it
  // gets a moment to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(marker), "--e2e-marker\nikinci argüman\n");
  EXPECT_TRUE(read_file(game_ / "client") == read_file(E2E_NEW_LAUNCHER));
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(game_ / "_update/_old")) backups.push_back(e.path());
  // Exactly one backup is expected, and the check must stop the test before backups[0] is read
  // from an empty list.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(read_file(backups[0]) == read_file(E2E_CLIENT));
  const auto hits = nginx_->hits();
  EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [](const Hit& h) {
    return h.uri == "/launcher/3.1.3/client.zip" && h.status == 200;
  }));
  expect_game_is(v1_);
}

TEST_F(LauncherE2E, ServerLostMidPackThenResumedWithRange) {
  install_first_release();
  publish_game(v2_);
  // The large pack trickles, so the server can be killed in the middle of it.
  start_server("    location ~ ^/packs/.*/textures/big\\.tex\\.zip$ {\n      limit_rate 256k;\n    }\n");
  const fs::path out = dir_ / "client-interrupted.log";
  // Started directly because run_client would wait for the launcher to end, while this test has to
  // act in the middle of the download.
  const pid_t pid = e2e::spawn(game_ / "client", {},
                               {{"DISPLAY", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt},
                                {"E2E_DIALOG_LOG", (dir_ / "dialogs.log").string()},
                                {"APPDATA", (dir_ / "appdata").string()},
                                {"TMPDIR", dir_.path().string()}},
                               out);
  ASSERT_GT(pid, 0);
  // Finds the partly downloaded pack by the start and end of its name, since the middle is not
  // fixed here; 9 is the length of ".zip.part". With the error code, a folder that does not exist
  // yet gives an empty loop and not an exception.
  auto big_part = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(game_ / "_update", ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("textures_big.tex.", 0) == 0 && n.size() > 9 && n.substr(n.size() - 9) == ".zip.part") {
        return e.path();
      }
    }
    return std::nullopt;
  };
  bool mid_transfer = false;
  for (int i = 0; i < 500 && !mid_transfer; ++i) {
    std::error_code ec;
    const auto p = big_part();
    // 128 KiB is well inside the 3 MiB pack, which takes about 12 seconds at 256 KiB per second,
    // so the server is lost with most of the data still to come.
    mid_transfer = p && fs::file_size(*p, ec) >= 128 * 1024;
    if (!mid_transfer) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(mid_transfer) << read_file(out);
  nginx_->kill_now();
  const e2e::Exit ended = e2e::wait_for(pid, std::chrono::seconds(40));
  const std::string output = read_file(out);
  ASSERT_TRUE(ended.finished) << output;
  // The update is skipped and the game starts with the files it has.
  EXPECT_NE(output.find(kGameStarted), std::string::npos) << output;
  // The partial pack lies under "_update/", which is exempt, so this shows that no file of build 2
  // reached the game itself.
  expect_game_is(v1_);
  const auto part = big_part();
  ASSERT_TRUE(part.has_value());
  const auto kept = fs::file_size(*part);
  EXPECT_GT(kept, 0u);

  // Runs without the rate limit and with a fresh log, so each request for the big pack found below
  // comes from the resumed download.
  start_server();
  const ClientRun r = run_client();
  EXPECT_NE(r.output.find(kGameStarted), std::string::npos) << r.output;
  bool resumed = false;
  for (const auto& h : nginx_->hits()) {
    if (h.uri.find("/textures/big.tex.zip") == std::string::npos) continue;
    // Status 206 means that the server sent only the requested range. With 200000 bytes kept, the
    // request must read "bytes=200000-"; a 200 would mean the pack was sent again from the start.
    EXPECT_EQ(h.status, 206) << h.range;
    EXPECT_EQ(h.range, "bytes=" + std::to_string(kept) + "-");  // from where the kept part ends
    resumed = h.status == 206;
  }
  EXPECT_TRUE(resumed);
  expect_game_is(v2_);
}

TEST_F(LauncherE2E, PackMissingOnTheServerFailsTheUpdateAndChangesNothing) {
  install_first_release();
  publish_game(v2_);
  std::vector<fs::path> removed;
  // The folder between "packs" and the file name is a label not known here, so the pack is
  // searched for. Exactly one match makes sure that the right file is removed.
  for (const auto& e : fs::recursive_directory_iterator(site_ / "packs")) {
    if (e.path().generic_string().find("/maps/zone2.map.zip") != std::string::npos)
      removed.push_back(e.path());
  }
  ASSERT_EQ(removed.size(), 1u);
  fs::remove(removed[0]);

  ClientRun r = run_client();
  EXPECT_EQ(r.output.find(kGameStarted), std::string::npos) << r.output;
  EXPECT_NE(dialogs().find("Güncelleme Başarısız"), std::string::npos) << dialogs();
  const auto hits = nginx_->hits();
  EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [](const Hit& h) {
    return h.uri.find("/maps/zone2.map.zip") != std::string::npos && h.status == 404;
  }));
  expect_game_is(v1_);  // nothing is placed when a pack failed

  // Once the pack is back, the next start completes the update.
  publish_game(v2_);
  // The failed attempt must leave nothing behind that stops a later one: the same game folder now
  // reaches build 2.
  r = run_client();
  EXPECT_NE(r.output.find(kGameStarted), std::string::npos) << r.output;
  expect_game_is(v2_);
}

}  // namespace
