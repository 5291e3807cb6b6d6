// Process-level consistency: the update-run driver is killed with SIGKILL
// mid-download, mid-extraction and mid-commit; the next run must complete,
// leave every game file byte-identical to its source, and change nothing
// outside the game folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/pack_server.h"
#include "support/scratch.h"

extern char** environ;

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;

constexpr std::uint64_t kTime = 1700000000;

std::string hex(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// The driver as a child process with its standard output on a pipe.
class Driver {
 public:
  Driver(const std::string& web_url, const fs::path& game) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string exe = (test::bin_dir() / "update_run_driver").string();
    std::vector<std::string> args = {exe, web_url, game.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn " + exe);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
  }
  // The next output line, or nothing at the end of the output.
  std::optional<std::string> line() {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void kill() { ::kill(pid_, SIGKILL); }
  // The wait status.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Every file below `root` with its content, leaving out `skip` (a direct child).
std::map<std::string, std::string> tree(const fs::path& root, const std::string& skip = "") {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (!skip.empty() && (rel == skip || rel.rfind(skip + "/", 0) == 0)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = test::read_file(it->path());
  }
  return out;
}

struct Game {
  std::map<std::string, std::string> files;  // every file the packs carry
  std::string list_json;
};

// Packs: a few small ones, one large and easily compressed (long
// extraction), one with many files (long commit) and "slow.bin", whose
// first answer stalls.
Game publish(test::PackServer& server) {
  Game g;
  std::string items;
  auto add_pack = [&](const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<test::ZipItem> zip_items;
    for (const auto& [path, data] : files) {
      test::ZipItem z;
      z.name = path;
      z.data = data;
      zip_items.push_back(z);
      g.files[path] = data;
    }
    const std::string zip = test::make_zip(zip_items);
    server.put("/packs/" + name + ".zip", zip);
    const std::string& primary = files.back().second;  // the list entry describes the last file
    if (!items.empty()) items += ",";
    items += R"({"zip_file":{"url":")" + server.url("/packs/" + name + ".zip") + R"(","size":)" +
             std::to_string(zip.size()) + R"(,"version":"7"},"original_file":{"name":")" +
             files.back().first + R"(","size":)" + std::to_string(primary.size()) + R"(,"crc32":")" +
             hex(test::crc32_of(primary)) + R"(","last_modified":)" + std::to_string(kTime) + "}}";
  };
  for (int i = 0; i < 4; ++i) {
    const std::string name = test::numbered("f", i, ".bin");
    add_pack(name, {{name, std::string(5000 + 100 * i, static_cast<char>('a' + i))}});
  }
  add_pack("big.bin", {{"data/big.bin", std::string(16u << 20, '\0')}});
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 1500; ++i)
    many.emplace_back("many/part" + std::to_string(i) + ".txt", std::to_string(i));
  many.emplace_back("many/index.bin", "index of many");
  add_pack("many", many);
  add_pack("slow.bin", {{"slow.bin", std::string(400'000, 's')}});
  g.list_json = R"({"zip_files":[)" + items + "]}";
  server.put("/api/client/v3/filelist", g.list_json);
  return g;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

TEST(CrashConsistency, AKilledRunIsCompletedByTheNextOne) {
  struct Case {
    const char* point;
    // Waits for the moment to kill; returns false when it never came.
    std::function<bool(Driver&, test::PackServer&, const fs::path& game)> until;
    bool must_be_killed;
    bool some_placed;  // the kill found the commit under way (else nothing was placed yet)
  };
  const std::vector<Case> cases = {
      {"mid-download",
       [](Driver&, test::PackServer& server, const fs::path&) {
         return wait_for([&] { return server.stalled().load() > 0; });
       },
       true, false},
      {"mid-extraction",
       [](Driver&, test::PackServer&, const fs::path& game) {
         const fs::path dir = game / "_update" / "data_big.bin.7";
         return wait_for([&] {
           std::error_code ec;
           return fs::exists(dir / "data" / "big.bin", ec) && !fs::exists(dir / ".complete", ec);
         });
       },
       true, false},
      {"mid-commit",
       [](Driver& driver, test::PackServer&, const fs::path& game) {
         while (auto l = driver.line()) {
           if (*l == "STATUS Dosyalar yerleştiriliyor...") break;
         }
         // Some of the many files are placed, most are not.
         return wait_for([&] {
           std::error_code ec;
           return fs::exists(game / "many" / "part100.txt", ec);
         });
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    test::ScratchDir root;
    const fs::path game = root / "game";
    test::write_file(root / "outside.txt", "not ours");
    const std::map<std::string, std::string> installed = {{"f1.bin", "an old version"},
                                                          {"many/part3.txt", "old"}};
    for (const auto& [path, data] : installed) test::write_file(game / path, data);
    test::PackServer server;
    const Game g = publish(server);
    if (std::string(c.point) != "mid-download")
      server.script("/packs/slow.bin.zip", {Fault::None});
    else
      server.script("/packs/slow.bin.zip", {Fault::Stall});
    const auto outside = tree(root.path(), "game");

    {
      Driver first(server.url(""), game);
      ASSERT_TRUE(c.until(first, server, game));
      first.kill();
      const int status = first.wait();
      if (c.must_be_killed) {
        EXPECT_TRUE(WIFSIGNALED(status));
      }
    }
    // Right after the kill: every game file is the installed one or the
    // published one, never a mix or a torn copy (a commit that wrote in
    // place would show here, before the next run repairs it).
    const auto left = tree(game, "_update");
    std::size_t placed = 0;
    for (const auto& [path, data] : left) {
      const bool published = g.files.count(path) != 0 && g.files.at(path) == data;
      const bool old = installed.count(path) != 0 && installed.at(path) == data;
      EXPECT_TRUE(published || old) << path;
      if (published) ++placed;
    }
    // The kill landed where the row says: during the commit some files are
    // placed and the pack's own file (placed last) is not; before it, none.
    if (c.some_placed) {
      EXPECT_GT(placed, 0u);
      EXPECT_LT(placed, g.files.size());
      EXPECT_FALSE(fs::exists(game / "many" / "index.bin"));
    } else {
      EXPECT_EQ(left, installed);
    }
    if (std::string(c.point) == "mid-extraction") {
      EXPECT_TRUE(fs::exists(game / "_update" / "data_big.bin.7" / "data" / "big.bin"));
      EXPECT_FALSE(fs::exists(game / "_update" / "data_big.bin.7" / ".complete"));
    }

    Driver second(server.url(""), game);
    std::string result;
    while (auto l = second.line()) {
      if (l->rfind("RESULT ", 0) == 0) result = *l;
    }
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(result, "RESULT completed ");
    EXPECT_EQ(tree(game), g.files);
    EXPECT_FALSE(fs::exists(game / "_update"));
    EXPECT_EQ(tree(root.path(), "game"), outside);
  }
}

}  // namespace
}  // namespace launcher::updater
