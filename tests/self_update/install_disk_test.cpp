// The installation against hostile game folders and the disk: links in
// place of the launcher's own folders are never gone through, and the new
// executable reaches the disk before it takes the executable's name (seen
// with strace attached to this very process).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "self_update/install.h"
#include "support/child_process.h"
#include "support/loopback_server.h"
#include "support/scratch.h"
#include "updater_ui/model/progress.h"

namespace launcher::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry below `root` (links not followed): its mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The paths are relative to the root, so comparing two maps reveals entries that were added,
  // removed, rewritten or given another mode.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes a link itself. With stat, a link would take on the type and content of its
    // target.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // st_mode holds both the file type and the permission bits, so a mere chmod changes the
    // snapshot.
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode))
      v.append(":").append(test::read_file(it->path()));  // not ":" + ...: GCC 12's false -Wrestrict
    out[fs::relative(it->path(), root).generic_string()] = v;
  }
  return out;
}

// The server's handler reads the package when a request arrives, which lets the constructor body
// build the archive after the server has been constructed.
class InstallDiskTest : public ::testing::Test {
 protected:
  InstallDiskTest()
      : server_([this](const test::RawRequest&, test::Connection& c) {
          c.respond(200, {{"Content-Type", "application/zip"}}, package_);
        }),
        reporter_(ui::ProgressState{}, {}) {
    test::ZipItem item;
    item.name = "client";
    item.data = "new launcher";
    package_ = test::make_zip({item});
  }
  // A game folder with the old launcher in it.
  fs::path game_in(const fs::path& root) {
    const fs::path exe = root / "game" / "launcher";
    test::write_file(exe, "old launcher");
    fs::permissions(exe, fs::perms(0755));
    return exe;
  }
  // The offer carries no size, checksum or digest, so none of those checks can end the
  // installation before it reaches the folders under test.
  Result<fs::path, std::string> install(const fs::path& exe) {
    UpdateOffer offer;
    offer.version_text = "4.0";
    offer.version = {4, 0};
    offer.url = server_.url() + "/pkg.zip";
    return install_launcher_update(offer, client_, exe, reporter_, cancel_);
  }

  // The package is declared before the server whose handler reads it, so it is built first and
  // destroyed last.
  test::ScratchDir dir_;
  std::string package_;
  test::LoopbackServer server_;
  updater::HttpClient client_;
  ui::ProgressReporter reporter_;
  std::atomic<bool> cancel_{false};
};

TEST_F(InstallDiskTest, LinksInPlaceOfItsFoldersAreNeverGoneThrough) {
  for (const std::string link_name : {"_update", "_update/_self", "_update/_old"}) {
    SCOPED_TRACE(link_name);
    // The name lengths 7, 13 and 12 differ, which gives each case a folder of its own.
    const fs::path root = dir_ / std::to_string(link_name.size());
    const fs::path exe = game_in(root);
    const fs::path outside = root / "outside";
    // These names mirror the installer's own layout. Going through the link would therefore
    // overwrite or clear files that exist, and not merely add new ones.
    test::write_file(outside / "_self/client.zip", "someone's archive");
    test::write_file(outside / "_old/launcher.1", "someone's backup");
    test::write_file(outside / "client.zip", "someone's file");
    // Read-only mode is part of the snapshot, so making this file writable in order to delete or
    // replace it would show as well.
    fs::permissions(outside / "client.zip", fs::perms(0444));
    const fs::path link = exe.parent_path() / link_name;
    // For the nested links this creates a real "_update" to hold them; for "_update" itself the
    // parent already exists.
    fs::create_directories(link.parent_path());
    fs::create_symlink(outside, link);
    const auto before = snapshot(outside);

    // A planted link must not block the update either: the installation has to succeed and put its
    // backup in its own folder.
    const auto backup = install(exe);
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(test::read_file(exe), "new launcher");
    EXPECT_EQ(test::read_file(*backup), "old launcher");
    EXPECT_EQ(fs::weakly_canonical(*backup).parent_path(),
              fs::weakly_canonical(exe.parent_path() / "_update/_old"));
    // The path comparison above resolves links on both sides, so a backup written through a link
    // could pass it. This comparison would then show the extra file.
    EXPECT_EQ(snapshot(outside), before);
  }
}

// strace's record of this process's fsync and rename calls during one
// installation; nothing when strace cannot attach here.
std::optional<std::string> traced(const std::function<void()>& action, const fs::path& log) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) return std::nullopt;
  // -y prints the path behind each descriptor, which the test searches for, and -f includes this
  // process's other threads.
  test::ChildProcess tracer(strace,
                            {"-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
                             log.string(), "-p", std::to_string(::getpid())},
                            fs::current_path(), {}, log.string() + ".err");
  if (!tracer.started()) return std::nullopt;
  // Attached once the kernel names a tracer for this process.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::ifstream status("/proc/self/status");
    std::string line;
    bool attached = false;
    while (std::getline(status, line)) {
      // For "TracerPid:\t1234" the first 10 characters are cut off and stoi skips the tab. The
      // value is 0 while nothing is attached.
      if (line.rfind("TracerPid:", 0) == 0) attached = std::stoi(line.substr(10)) != 0;
    }
    if (attached) break;
    // strace ends by itself when it may not attach, so checking that it still runs avoids waiting
    // out the whole 10 s.
    if (std::chrono::steady_clock::now() > until || !tracer.running()) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // Starting sooner could leave the first fsync calls out of the record.
  action();
  ::kill(tracer.pid(), SIGINT);  // strace detaches on an interrupt
  // The log is read after strace has ended, when its output has been written out completely.
  if (!tracer.wait_for(10s)) return std::nullopt;
  return test::read_file(log);
}

TEST_F(InstallDiskTest, TheNewExecutableIsDurableBeforeItIsRenamed) {
  const fs::path exe = game_in(dir_.path());
  Result<fs::path, std::string> result = err(std::string("not run"));
  const auto trace = traced([&] { result = install(exe); }, dir_ / "trace.txt");
  if (!trace) GTEST_SKIP() << "strace cannot attach here";
  ASSERT_TRUE(result) << result.error();
  const std::string self_dir = (exe.parent_path() / "_update/_self").string();
  const std::size_t file_sync = trace->find("fsync(");
  // An fsync line ends like "fsync(5</path/client.exe.new>)", so the ">)" ties the match to a
  // descriptor. The rename passes the path as a quoted string, hence the quotes in the last
  // search. The folder's own sync is told apart by ">)" directly after its name.
  const std::size_t new_synced = trace->find(self_dir + "/client.exe.new>)");
  const std::size_t folder_synced = trace->find(self_dir + ">)");
  const std::size_t moved = trace->find("\"" + self_dir + "/client.exe.new\"");
  ASSERT_NE(file_sync, std::string::npos) << *trace;
  ASSERT_NE(new_synced, std::string::npos) << *trace;
  ASSERT_NE(folder_synced, std::string::npos) << *trace;
  // npos is the largest size_t, so without this check a missing rename would satisfy both
  // comparisons below.
  ASSERT_NE(moved, std::string::npos) << *trace;
  EXPECT_LT(new_synced, moved) << *trace;
  // Syncing the file covers its content; its name in the folder needs the folder's sync too.
  EXPECT_LT(folder_synced, moved) << *trace;
}

}  // namespace
}  // namespace launcher::self_update
