// Installing a launcher package from a loopback server into a scratch game
// folder, the swap with its roll-back, and the restart with its fallback.
#include "self_update/install.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_dialogs.h"
#include "support/loopback_server.h"
#include "support/scratch.h"
#include "updater_ui/model/progress.h"

namespace launcher::self_update {
namespace {

namespace fs = std::filesystem;
using test::Connection;
using test::LoopbackServer;
using test::RawRequest;

constexpr std::string_view kNewLauncher = "#!/bin/sh\necho new launcher\n";
constexpr std::string_view kOldLauncher = "old launcher";

// With deflate off the data is stored as it is, so the archive is at least as large as its
// content.
std::string zip_of(std::vector<std::pair<std::string, std::string>> entries, bool deflate = true) {
  std::vector<test::ZipItem> items;
  for (auto& [name, data] : entries) {
    test::ZipItem item;
    item.name = name;
    item.data = data;
    item.deflate = deflate;
    items.push_back(std::move(item));
  }
  return test::make_zip(items);
}

// Tests put packages into the map under a request path, and the handler looks them up as requests
// arrive, so a test may add or replace one at any point before it installs. An unknown path is
// answered with 404.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : server_([this](const RawRequest& r, Connection& c) {
          const auto it = files_.find(r.path());
          if (it == files_.end()) {
            c.respond(404, {}, "nope");
          } else {
            c.respond(200, {{"Content-Type", "application/zip"}}, it->second);
          }
        }),
        reporter_(ui::ProgressState{}, {}) {
    game_ = dir_ / "game";
    exe_ = game_ / "launcher";
    test::write_file(exe_, kOldLauncher);
    fs::permissions(exe_, fs::perms(0755));
  }

  // Size and checksums stay unset here. A test that wants them verified fills them in on the
  // returned offer.
  UpdateOffer offer_for(const std::string& path) {
    UpdateOffer offer;
    offer.version_text = "4.0";
    offer.version = {4, 0};
    offer.url = server_.url() + path;
    return offer;
  }

  // The executable's path is read at the time of the call, so a test can point it elsewhere first,
  // as the bundle test does.
  Result<fs::path, std::string> install(const UpdateOffer& offer) {
    return install_launcher_update(offer, client_, exe_, reporter_, cancel_);
  }

  test::ScratchDir dir_;
  // The map precedes the server in the declaration order, so it outlives the handler that reads
  // it.
  std::map<std::string, std::string> files_;
  LoopbackServer server_;
  updater::HttpClient client_;
  ui::ProgressReporter reporter_;
  // The flag is atomic because the cancel test sets it from a second thread while the installation
  // reads it.
  std::atomic<bool> cancel_{false};
  fs::path game_;
  fs::path exe_;
};

TEST_F(InstallTest, InstallsClientEntryWithBackup) {
  files_["/pkg.zip"] =
      zip_of({{"readme.txt", "other entries are ignored"}, {"client", std::string(kNewLauncher)}});
  auto offer = offer_for("/pkg.zip");
  // Both values describe the unpacked client entry and not the archive around it.
  offer.size = kNewLauncher.size();
  offer.crc32 = test::crc32_of(kNewLauncher);

  // Taken before the installation, this is the lower bound for the time written into the backup's
  // name.
  const auto before = updater::now_unix_ms();
  const auto backup = install(offer);
  ASSERT_TRUE(backup) << backup.error();

  EXPECT_EQ(test::read_file(exe_), kNewLauncher);
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
  EXPECT_EQ(test::read_file(*backup), kOldLauncher);
  EXPECT_EQ(backup->parent_path(), game_ / "_update" / "_old");
  const std::string name = backup->filename().string();
  // rfind with position 0 can match nowhere but at the start, which makes it a prefix test.
  // Everything after "launcher." must then be the time in milliseconds.
  ASSERT_EQ(name.rfind("launcher.", 0), 0u) << name;
  const auto stamp = std::stoull(name.substr(std::string("launcher.").size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, updater::now_unix_ms());
  // The staging folder goes away after a success, while the backup folder stays.
  EXPECT_FALSE(fs::exists(game_ / "_update" / "_self"));
  EXPECT_DOUBLE_EQ(reporter_.snapshot()->progress, 1.0);

  // A second installation finds "_old" in place and leaves the first backup
  // as it was, beside its own (even within the same millisecond).
  const auto again = install(offer);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(*again, *backup);
  EXPECT_EQ(test::read_file(*backup), kOldLauncher);
  // The first installation's launcher was the current one when the second ran, so that is what the
  // second backup holds.
  EXPECT_EQ(test::read_file(*again), kNewLauncher);
  std::size_t backups = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(game_ / "_update" / "_old")) ++backups;
  EXPECT_EQ(backups, 2u);
}

TEST_F(InstallTest, BundledExecutableIsReplacedInPlaceAndStagedBesideTheBundle) {
  // The executable sits three folders below the game folder. The staging and backup folders must
  // still be made beside the .app and not next to the executable.
  const fs::path macos = game_ / "Duskmoor Updater.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  exe_ = macos / "Duskmoor Updater";
  test::write_file(exe_, kOldLauncher);
  files_["/pkg.zip"] = zip_of({{"client", std::string(kNewLauncher)}});

  const auto backup = install(offer_for("/pkg.zip"));
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(test::read_file(exe_), kNewLauncher);
  EXPECT_EQ(backup->parent_path(), game_ / "_update" / "_old");
  EXPECT_EQ(test::read_file(*backup), kOldLauncher);
  // Nothing but the executable changes inside the bundle.
  std::vector<fs::path> inside;
  // The count would rise if a staging folder, a backup or a temporary file were left anywhere in
  // the bundle.
  for (const auto& e : fs::recursive_directory_iterator(game_ / "Duskmoor Updater.app"))
    inside.push_back(e.path());
  EXPECT_EQ(inside.size(), 3u);  // Contents, MacOS, the executable
}

TEST_F(InstallTest, OfferWithoutChecksInstallsWhateverClientHolds) {
  // The package is stored uncompressed, so this also covers reading an archive entry without
  // inflating it.
  files_["/stored.zip"] = zip_of({{"client", "tiny"}}, false);
  const auto backup = install(offer_for("/stored.zip"));
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(test::read_file(exe_), "tiny");
}

TEST_F(InstallTest, RejectsBadPackagesAndKeepsTheOldLauncher) {
  // The entry name must match exactly: neither the same name in a folder nor a different letter
  // case counts as client.
  files_["/nested.zip"] = zip_of({{"bin/client", "x"}, {"Client", "x"}});
  files_["/good.zip"] = zip_of({{"client", "12345"}});
  files_["/garbage.zip"] = "this is not a zip archive";
  struct Case {
    std::string name;
    std::string path;
    std::uint64_t size;
    std::optional<std::uint32_t> crc;
    std::string message_prefix;
  };
  // The content "12345" is 5 bytes long, and the message shows actual before expected, hence 5/6
  // and 5/4. Flipping one bit of the right checksum guarantees a mismatch. A size of 0 and an
  // empty checksum switch those checks off, so the case reaches the failure it is named for.
  const Case cases[] = {
      {"entry only in a folder", "/nested.zip", 0, std::nullopt, "güncelleme paketinde client yok"},
      {"one byte short", "/good.zip", 6, std::nullopt, "başlatıcı boyutu uyuşmuyor (5/6)"},
      {"one byte long", "/good.zip", 4, std::nullopt, "başlatıcı boyutu uyuşmuyor (5/4)"},
      {"recorded crc differs", "/good.zip", 0, test::crc32_of("12345") ^ 1u,
       "indirilen başlatıcı beklenen imzayla uyuşmuyor"},
      {"missing package", "/missing.zip", 0, std::nullopt, "indirme: "},
      {"not an archive", "/garbage.zip", 0, std::nullopt, "zip açılamadı: "},
  };
  // The cases share one game folder, which works because a rejected package must leave the old
  // launcher ready for the next attempt.
  for (const auto& c : cases) {
    auto offer = offer_for(c.path);
    offer.size = c.size;
    offer.crc32 = c.crc;
    const auto result = install(offer);
    ASSERT_FALSE(result) << c.name;
    // Just the beginning is compared, since some messages go on with details from the download or
    // the archive reader.
    EXPECT_EQ(result.error().rfind(c.message_prefix, 0), 0u) << c.name << ": " << result.error();
    EXPECT_EQ(test::read_file(exe_), kOldLauncher) << c.name;
    // No backup folder means that the package was turned down before the swap began.
    EXPECT_FALSE(fs::exists(game_ / "_update" / "_old")) << c.name;
    // The size check runs after unpacking: the new file waits in "_self".
    if (c.size != 0) {
      EXPECT_TRUE(fs::exists(game_ / "_update" / "_self" / "client.exe.new")) << c.name;
    }
  }
}

TEST_F(InstallTest, FollowsOnlyWebAddresses) {
  // The local archive is a valid package, so its rejection can come from the address alone.
  test::write_file(dir_ / "local.zip", zip_of({{"client", "evil"}}));
  for (const std::string& url : {"file://" + (dir_ / "local.zip").string(),
                                 std::string("ftp://127.0.0.1/c.zip"), std::string("c.zip")}) {
    UpdateOffer offer;
    offer.url = url;
    const auto result = install(offer);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().rfind("indirme: ", 0), 0u) << result.error();
  }
  EXPECT_EQ(test::read_file(exe_), kOldLauncher);
}

TEST_F(InstallTest, ReplacesExecutableWithoutWriteBits) {
  // Nobody may write to this file, so opening it for writing would fail for an ordinary user. A
  // rename needs write access to the folder instead.
  fs::permissions(exe_, fs::perms(0555));
  files_["/pkg.zip"] = zip_of({{"client", "fresh"}});
  const auto backup = install(offer_for("/pkg.zip"));
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(test::read_file(exe_), "fresh");
  EXPECT_EQ(fs::status(*backup).permissions(), fs::perms(0777));
}

TEST_F(InstallTest, ACancelStopsTheDownloadAndNoSwapStarts) {
  // The package's answer stops half-way and stays open, as a stalled CDN's does.
  const std::string package = zip_of({{"client", std::string(200'000, 'n')}}, false);
  // Counts requests so that the second thread can wait until the download has really begun.
  std::atomic<int> asked{0};
  // The header announces the full length but half of the body follows, so the client keeps waiting
  // for the rest. Storing without compression matters: 200,000 equal letters would otherwise
  // shrink to very little.
  LoopbackServer stalled([&](const RawRequest&, Connection& c) {
    ++asked;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n" +
            package.substr(0, package.size() / 2));
    // The connection is held open until sleep_for reports false, which lets the handler finish.
    while (c.sleep_for(std::chrono::milliseconds(50))) {
    }
  });
  auto offer = offer_for("/pkg.zip");
  offer.url = stalled.url() + "/pkg.zip";

  std::chrono::steady_clock::time_point set_at;
  std::thread closer([&] {
    while (asked.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The pause gives the client time to take in the first half and block on the missing one, so
    // the flag has to interrupt a waiting read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    set_at = std::chrono::steady_clock::now();
    cancel_ = true;
  });
  const auto result = install(offer);
  // Taken before the join, so that waiting for the thread does not count as installation time.
  const auto returned = std::chrono::steady_clock::now();
  // The join must come before the first ASSERT, which can leave the test: destroying a thread that
  // is still joinable ends the process. It also makes the other thread's time stamp readable here.
  closer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "iptal edildi");
  EXPECT_LT(returned - set_at, std::chrono::seconds(1));  // not the client's 10 s read time-out
  EXPECT_EQ(test::read_file(exe_), kOldLauncher);
  EXPECT_FALSE(fs::exists(game_ / "_update" / "_old"));

  // Once the flag is set nothing new starts: no request, no swap.
  files_["/pkg.zip"] = zip_of({{"client", "fresh"}});
  const auto after = install(offer_for("/pkg.zip"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "iptal edildi");
  // The first attempt went to the stalled server, so the fixture's own server must have seen no
  // request at all.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(test::read_file(exe_), kOldLauncher);
}

#ifdef __linux__
// Every name event in `dir` while `body` runs.
std::vector<std::pair<std::uint32_t, std::string>> name_events(const fs::path& dir,
                                                               const std::function<void()>& body) {
  // Non-blocking mode makes the read fail once the queue is empty, which ends the loop below
  // instead of hanging it.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // The watch covers names directly in the folder and not those in its subfolders, so work inside
  // "_update" goes unseen.
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE), 0);
  // The kernel queues the events while the body runs, so they can be read afterwards in order.
  body();
  std::vector<std::pair<std::uint32_t, std::string>> events;
  // The buffer is read through inotify_event pointers and therefore needs that type's alignment.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      events.emplace_back(ev->mask, ev->len > 0 ? std::string(ev->name) : std::string());
      // Records vary in length: a 16-byte header followed by a name padded to 16 bytes moves the
      // position on by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
  return events;
}

TEST_F(InstallTest, TheExecutablesNameNeverLeavesItsFolder) {
  // A process ended at any moment of the swap must leave a launcher in
  // place: the old file's name is never moved away or deleted, the new file
  // replaces it in one step.
  files_["/pkg.zip"] = zip_of({{"client", std::string(kNewLauncher)}});
  Result<fs::path, std::string> backup = err(std::string("not run"));
  const auto events = name_events(game_, [&] { backup = install(offer_for("/pkg.zip")); });
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(test::read_file(exe_), kNewLauncher);
  EXPECT_EQ(test::read_file(*backup), kOldLauncher);
  bool replaced = false;
  for (const auto& [mask, name] : events) {
    if (name != "launcher") continue;
    EXPECT_EQ(mask & (IN_MOVED_FROM | IN_DELETE), 0u) << "the executable's name went away";
    // A move onto the name is the single step that replaces the old file; without it the loop
    // could pass on an empty list of events.
    if ((mask & IN_MOVED_TO) != 0) replaced = true;
  }
  EXPECT_TRUE(replaced);
}
#endif

TEST(SwapExecutable, FailedSecondMoveRestoresTheOldFile) {
  // A new file on another volume cannot be renamed into place.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second volume";
  test::ScratchDir dir;
  const fs::path elsewhere =
      fs::path("/dev/shm") / ("launcher-swap-" + std::to_string(updater::now_unix_ms()));
  test::write_file(elsewhere, "new");
  const fs::path exe = dir / "launcher";
  test::write_file(exe, "old");
  const auto result = swap_executable(elsewhere, exe, dir / "backup");
  // The file outside the scratch folder is removed before anything can end the test. The error
  // code overload does not throw if the swap has already moved the file away.
  std::error_code ec;
  fs::remove(elsewhere, ec);
  // A successful rename shows that both paths are on one volume, so the failure under test cannot
  // be produced here.
  if (result) GTEST_SKIP() << "/dev/shm shares the volume";
  EXPECT_EQ(result.error().rfind("yeni sürüm yerine konamadı: ", 0), 0u) << result.error();
  EXPECT_EQ(test::read_file(exe), "old");
  // The missing backup shows that the old file went back to its own name and no second copy stayed
  // behind.
  EXPECT_FALSE(fs::exists(dir / "backup"));
}

TEST(Restart, FailedNamePerExtension) {
  // The extension is replaced and not extended, and a name without one gets the same ending:
  // ".bin" gives way to ".exe.failed".
  EXPECT_EQ(failed_executable_path("/g/client.exe"), fs::path("/g/client.exe.failed"));
  EXPECT_EQ(failed_executable_path("/g/client"), fs::path("/g/client.exe.failed"));
  EXPECT_EQ(failed_executable_path("/g/launcher.bin"), fs::path("/g/launcher.exe.failed"));
}

TEST(Restart, StartsNewExecutableWithRawArguments) {
  test::ScratchDir dir;
  test::FakeDialogs dialogs(dir.path(), "");
  const fs::path exe = dir / "launcher";
  const fs::path out = dir / "args.txt";
  // The script writes to a temporary name and then renames it, so once the output file exists it
  // is complete.
  test::write_file(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out.string() +
                            ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(exe, fs::perms(0755));
  test::write_file(dir / "backup", "old");

  // The arguments include a space, bytes that are not valid UTF-8 and an empty string. Each must
  // arrive as one unchanged argument, without shell splitting or re-encoding.
  const auto result = restart_after_self_update(dir / "backup", exe, {"-x", "two words", "\xff\xfe", ""});
  ASSERT_TRUE(result) << result.error();
  // The restart may return before the script has finished, so the test polls for up to 200 times
  // 10 ms, about 2 s.
  for (int i = 0; i < 200 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(out), "[-x][two words][\xff\xfe][]");
  EXPECT_TRUE(dialogs.scripts().empty());
  // A successful start leaves the backup in place.
  EXPECT_TRUE(fs::exists(dir / "backup"));
}

TEST(Restart, UnstartableNewFileIsRolledBack) {
  test::ScratchDir dir;
  test::FakeDialogs dialogs(dir.path(), "");
  const fs::path exe = dir / "client.exe";
  // The text has neither a script line nor an executable format, so starting it fails although the
  // mode allows execution.
  test::write_file(exe, "not a program");
  fs::permissions(exe, fs::perms(0755));
  test::write_file(dir / "backup", "old");

  const auto result = restart_after_self_update(dir / "backup", exe, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("Yeni sürüm başlatılamadı: ", 0), 0u) << result.error();
  // The system's reason may follow the prefix, but without the "os error" wording.
  EXPECT_EQ(result.error().find("os error"), std::string::npos);
  // The rollback puts the backup under the executable's name, which uses it up. The file that
  // would not start is gone too, even under its ".failed" name.
  EXPECT_EQ(test::read_file(exe), "old");
  EXPECT_FALSE(fs::exists(dir / "backup"));
  EXPECT_FALSE(fs::exists(dir / "client.exe.failed"));
  const auto scripts = dialogs.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // The user sees the same message in one critical dialog as the caller gets in the error.
  EXPECT_NE(scripts[0].find("\"Hata\" message \"Yeni sürüm başlatılamadı: "), std::string::npos)
      << scripts[0];
  EXPECT_NE(scripts[0].find("as critical"), std::string::npos);
}

}  // namespace
}  // namespace launcher::self_update
