/*
 * Checks the path from a held instance lock into the client library. Scratch folders play the game
 * folder, with fixture libraries copied in as velk.dylib, and a real lock is taken and handed to
 * enter_client, which becomes responsible for it. The tests then look at the kind and detail of
 * the attempt and try the lock again: it is free after a failure or a returned client, but still
 * held when the client is missing, until the caller closes it. The last test runs launch_game on
 * top of this to check the dialogs.
 */
#include "shell/game_launch.h"

#include <gtest/gtest.h>

#include "platform/os.h"
#include "shell/instance_lock.h"
#include "shell_test_support.h"

namespace launcher::shell {
namespace {

namespace fs = std::filesystem;
using test::FakeDialogs;

ExecutableDirLookup folder(const fs::path& dir) {
  // The folder is captured by value because the lookup may be called after the parameter reference
  // has ended.
  return [dir]() -> Result<fs::path, std::string> { return dir; };
}

// A game folder with both critical files, the library being a copy of
// `library` (a fixture name in bin/) or absent.
void make_game(const test::ScratchDir& game, std::optional<std::string> library) {
  test::write_file(game / "duskdata.bin", "data");
  if (library) fs::copy_file(test::bin_dir() / *library, game / "velk.dylib");
}

// A real instance lock on the game folder; true when it is free again.
bool lock_is_free(const fs::path& dir) {
  auto probe = acquire_instance_lock(dir);
  // If the lock was free, the probe itself now holds it, so it is given back before the result is
  // compared and the check leaves the state unchanged.
  close_lock_fd(probe.lock_fd);
  return probe.kind == InstanceLockResult::Kind::Locked;
}

int take_lock(const fs::path& dir) {
  auto held = acquire_instance_lock(dir);
  // The ASSERT macros return without a value and cannot be used in a function that returns int, so
  // a failure here is recorded and the test continues.
  EXPECT_EQ(held.kind, InstanceLockResult::Kind::Locked);
  // The raw descriptor passes to the caller, and the tests hand it straight on to enter_client or
  // launch_game, which must release it.
  return held.lock_fd;
}

TEST(CriticalFiles, ReportedInListOrder) {
  test::ScratchDir game;
  // The order is visible to users, since the failure text joins these names as "velk.dylib,
  // duskdata.bin".
  EXPECT_EQ(missing_critical_files(game.path()), (std::vector<std::string>{"velk.dylib", "duskdata.bin"}));
  fs::create_directory(game / "velk.dylib");  // any kind of entry counts
  EXPECT_EQ(missing_critical_files(game.path()), std::vector<std::string>{"duskdata.bin"});
  test::write_file(game / "real.bin", "x");
  // The check follows links: this one counts while real.bin exists and stops counting once the
  // target is removed.
  fs::create_symlink(game / "real.bin", game / "duskdata.bin");
  EXPECT_TRUE(missing_critical_files(game.path()).empty());
  fs::remove(game / "real.bin");  // a dangling link does not count
  EXPECT_EQ(missing_critical_files(game.path()), std::vector<std::string>{"duskdata.bin"});
}

TEST(GameLaunch, FailureLabelsByTextBeginning) {
  struct Case {
    std::string_view text, label;
  };
  // The label is chosen by how the text begins, so the file names after "eksik:" do not matter.
  // Unrecognised and empty texts get the general label.
  const Case cases[] = {
      {"Failed to load ./velk.dylib. Maybe it doesn't exists.", "System.DllNotFoundException"},
      {"'Initialize' entry point not found", "System.EntryPointNotFoundException"},
      {"Kritik dosyalar eksik: duskdata.bin", "System.IO.FileNotFoundException"},
      {"Calistirilabilir dizin bulunamadi", "System.Exception"},
      {"", "System.Exception"},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_failure_label(c.text), c.label) << c.text;
}

TEST(GameLaunch, FailuresBeforeTheCallCloseTheLock) {
  struct Case {
    std::string name;
    bool data_file;
    std::optional<std::string> library;  // fixture to copy, "" for a non-library file, "/" for a directory
    LaunchAttempt::Kind kind;
    std::string detail;  // "" for the library path
  };
  // The cases follow the order of the checks: critical files first, then loading, then the entry
  // point. An empty folder therefore reports missing files and not a load failure, while a
  // directory named velk.dylib passes the first check and fails at loading.
  const Case cases[] = {
      {"nothing", false, std::nullopt, LaunchAttempt::Kind::Failed,
       "Kritik dosyalar eksik: velk.dylib, duskdata.bin"},
      {"only data missing", false, "shell_fake_client.so", LaunchAttempt::Kind::Failed,
       "Kritik dosyalar eksik: duskdata.bin"},
      {"not a library", true, "", LaunchAttempt::Kind::Failed,
       "Failed to load ./velk.dylib. Maybe it doesn't exists."},
      {"directory", true, "/", LaunchAttempt::Kind::Failed,
       "Failed to load ./velk.dylib. Maybe it doesn't exists."},
      {"no entry point", true, "shell_fake_client_no_entry.so", LaunchAttempt::Kind::Failed,
       "'Initialize' entry point not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir game;
    if (c.data_file) test::write_file(game / "duskdata.bin", "data");
    if (c.library && c.library->empty()) test::write_file(game / "velk.dylib", "not a library");
    if (c.library && *c.library == "/") fs::create_directory(game / "velk.dylib");
    // The suffix tells fixture names from the two markers, "" and "/", handled above.
    if (c.library && c.library->ends_with(".so"))
      fs::copy_file(test::bin_dir() / *c.library, game / "velk.dylib");

    const LaunchAttempt got = enter_client(take_lock(game.path()), game.path(), folder(game.path()));
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.detail, c.detail);
    // The attempt is still alive here, so the lock must have been closed by enter_client itself
    // and not by the destruction of its result.
    EXPECT_TRUE(lock_is_free(game.path()));
  }
}

TEST(GameLaunch, LibraryLookedUpInExecutableFolder) {
  // The second folder stays empty, which makes the library missing there although the game folder
  // has a good copy.
  test::ScratchDir game, exe_dir;
  make_game(game, "shell_fake_client.so");
  // Critical files are checked in the folder main determined; the library is
  // then loaded from the executable's folder found afresh.
  auto got = enter_client(take_lock(game.path()), game.path(), folder(exe_dir.path()));
  EXPECT_EQ(got.kind, LaunchAttempt::Kind::ClientMissing);
  EXPECT_EQ(got.detail, (exe_dir / "velk.dylib").string());
  // Held until the caller has shown its dialog.
  EXPECT_FALSE(lock_is_free(game.path()));
  // The attempt owns the lock in this case, and closing it is the caller's last step after the
  // dialog.
  got.lock.close();
  EXPECT_TRUE(lock_is_free(game.path()));

  auto lookup_failed = [] {
    return Result<fs::path, std::string>(err(std::string("Calistirilabilir dizin bulunamadi")));
  };
  // A lookup that fails is an ordinary failure, not a missing client: its text becomes the detail
  // and the lock is released at once.
  got = enter_client(take_lock(game.path()), game.path(), lookup_failed);
  EXPECT_EQ(got.kind, LaunchAttempt::Kind::Failed);
  EXPECT_EQ(got.detail, "Calistirilabilir dizin bulunamadi");
  EXPECT_TRUE(lock_is_free(game.path()));
}

TEST(GameLaunch, ClientReceivesSlugArgumentsAndInertCallbacksAfterLockRelease) {
  test::ScratchDir game;
  make_game(game, "shell_fake_client.so");
  const fs::path record = game / "record.txt";
  // The fixture runs inside this process and learns from the environment where to write its record
  // and which lock file to try, so both variables must be set before enter_client.
  test::ScopedEnv rec("SHELL_FAKE_CLIENT_RECORD", record.string());
  test::ScopedEnv lock("SHELL_FAKE_CLIENT_LOCK", (game / ".client.lock").string());

  const LaunchAttempt got = enter_client(take_lock(game.path()), game.path(), folder(game.path()));
  EXPECT_EQ(got.kind, LaunchAttempt::Kind::Returned);
  // The argument list has no program name in front: arg0 is already the option and arg1 its value.
  // The last line shows that the lock was free while the client was running, not just after it
  // returned.
  EXPECT_EQ(test::read_file(record),
            "argc=2\n"
            "arg0=-server_slug\n"
            "arg1=dahlia\n"
            "slot9=1\n"
            "slot11=0,0,0\n"
            "slot12=0\n"
            "slot14=1\n"
            "slot15=1\n"
            "lock_free=1\n");
}

TEST(GameLaunch, DialogsForMissingClientAndForFailures) {
  // launch_game looks for the library next to this test program, where there
  // is none: the "Client bulunamadı!" dialog.
  test::ScratchDir game;
  make_game(game, std::nullopt);
  // Any content will do, because this file merely satisfies the critical file check; loading looks
  // beside the test program instead.
  test::write_file(game / "velk.dylib", "x");
  {
    FakeDialogs fake;
    launch_game(take_lock(game.path()), game.path());
    const auto calls = fake.dialogs();
    ASSERT_EQ(calls.size(), 1u);
    auto exe_dir = platform::executable_dir();
    ASSERT_TRUE(exe_dir);
    EXPECT_EQ(calls[0].at(1),
              message_script("Client bulunamadı!\n" + (*exe_dir / "velk.dylib").string(), "Hata", 16));
    // Unlike enter_client, launch_game leaves nothing to the caller: once it returns, the lock is
    // free even for a missing client.
    EXPECT_TRUE(lock_is_free(game.path()));
  }
  {
    FakeDialogs fake;
    // Without the data file the first check fails, so the general failure dialog with its reason
    // replaces the one for a missing client.
    fs::remove(game / "duskdata.bin");
    launch_game(take_lock(game.path()), game.path());
    const auto calls = fake.dialogs();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at(1),
              message_script("Oyun başlatılamadı.\n\nKritik dosyalar eksik: duskdata.bin\n\nDetaylar "
                             "için hata loguna bakın.",
                             "Hata", 16));
    EXPECT_TRUE(lock_is_free(game.path()));
  }
}

}  // namespace
}  // namespace launcher::shell
