// Whole update runs against hostile or unhelpful game folders: links that
// lead out of the folder, folders where files must go, names too long for a
// staging name, a disk that cannot hold the update, and local write errors
// (a real full disk and a real read-only volume, each on a private tmpfs in
// a mount namespace of its own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/pack_server.h"
#include "support/scratch.h"
#include "support/update_run_fixture.h"
#include "updater/file_list.h"
#include "updater/local_errors.h"
#include "updater/update_run.h"
#include "updater_ui/model/format.h"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = UpdateRunResult::Kind;

constexpr std::uint64_t kTime = 1700000000;

// Every entry below `root` (links not followed): its kind, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += ":" + test::read_file(it->path());
    out[rel] = v;
  }
  return out;
}

class LocalDiskTest : public test::UpdateRunFixture {
 protected:
  // A list item for `game`: the pack at /p/<name> holds `name` with `content`
  // (and `extra` files); the listed pack size is the archive's unless given.
  PackEntry add(const fs::path& game, const std::string& name, const std::string& content,
                std::optional<std::uint64_t> listed = {}) {
    test::ZipItem z;
    z.name = name;
    z.data = content;
    const std::string zip = test::make_zip({z});
    server.put("/p/" + name, zip);
    PackEntry e = test::make_pack_entry(game, name, content, kTime);
    e.url = server.url("/p/" + name);
    e.pack_size = listed.value_or(zip.size());
    return e;
  }
  UpdateRunResult run(const fs::path& game, std::vector<PackEntry> list) {
    return run_update(FileListResult(std::move(list)), client, server.url(""), game, sink, counters, cancel,
                      options);
  }
};

// Every place the run tidies, deletes, makes writable or moves into, with a
// link there that leads to a folder outside the game folder: nothing outside
// changes, and the link itself is removed (as a link) wherever the launcher
// owns the place.
TEST_F(LocalDiskTest, NoTidyUpOrMoveGoesThroughALink) {
  const std::string content = "new content";
  struct Case {
    const char* what;
    std::string link;         // below the game folder
    std::string target;       // below the outside folder ("" = the folder itself)
    std::string listed_name;  // the one file of the list
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"launcher backups", "_update/_old", "", "f.bin", Kind::Completed},
      {"the staging folder", "_update", "", "f.bin", Kind::Completed},
      {"a stale staging folder", "_update/f.bin.0", "", "f.bin", Kind::Completed},
      {"the pack's own staging folder", "_update/f.bin.1", "", "f.bin", Kind::Completed},
      {"the pack's partial file", "_update/f.bin.1.zip.part", "precious.txt", "f.bin", Kind::Completed},
      {"inside a stale staging folder", "_update/x.0/inner", "", "f.bin", Kind::Completed},
      {"a folder of the game", "data", "", "data/f.bin", Kind::Failed},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir / std::to_string(n++);
    const fs::path game = root / "game";
    const fs::path outside = root / "outside";
    // What a hostile folder would lure the launcher into: read-only files,
    // an old launcher backup, and a staged copy of the pack with its marker.
    test::write_file(outside / "precious.txt", "keep me");
    fs::permissions(outside / "precious.txt", fs::perms(0444));
    test::write_file(outside / "sub/deep.txt", "deep");
    test::write_file(outside / "_old/launcher.1", "old launcher");
    fs::permissions(outside / "_old/launcher.1", fs::perms(0555));
    test::write_file(outside / "f.bin", content);
    test::write_file(outside / "data/f.bin", content);
    // A marker listing the staged copy, in the plain form of earlier
    // launchers (a link must not be trusted whatever its marker says).
    test::write_file(outside / ".complete", "f.bin\r\n");
    const fs::path link = game / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.target.empty() ? outside : outside / c.target, link);
    const auto before = snapshot(outside);

    const UpdateRunResult r = run(game, {add(game, c.listed_name, content)});

    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(snapshot(outside), before);
    if (c.kind == Kind::Completed) {
      EXPECT_EQ(test::read_file(game / c.listed_name), content);
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
    } else {
      const auto commit = errors_with("COMMIT_FAILED");
      ASSERT_FALSE(commit.empty());
      EXPECT_EQ(commit.back(), "Klasörün yerinde bir bağlantı var: " + link.string());
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));  // the player's own link stays
    }
  }
}

// A folder standing where the list names a file: an empty one gives way, one
// with something in it ends the run at once with a text naming the path.
TEST_F(LocalDiskTest, AFolderWhereAFileMustGo) {
  struct Case {
    const char* what;
    std::vector<std::string> inside;  // files in the folder
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"empty", {}, Kind::Completed},
      {"with a file", {"inner.txt"}, Kind::Failed},
      {"with an empty folder", {"sub/"}, Kind::Failed},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path game = dir / std::to_string(n++);
    const fs::path blocked = game / "blocked.bin";
    fs::create_directories(blocked);
    for (const std::string& f : c.inside) {
      if (f.back() == '/') {
        fs::create_directories(blocked / f);
      } else {
        test::write_file(blocked / f, "keep");
      }
    }
    const std::size_t commit_errors = errors_with("COMMIT_FAILED").size();
    const UpdateRunResult r = run(game, {add(game, "blocked.bin", "new")});
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::Completed) {
      EXPECT_EQ(test::read_file(blocked), "new");
      continue;
    }
    const auto commit = errors_with("COMMIT_FAILED");
    ASSERT_EQ(commit.size(), commit_errors + 1);
    const std::string text = "Dosyanın yerinde boş olmayan bir klasör var: " + blocked.string();
    EXPECT_EQ(commit.back(), text);
    EXPECT_EQ(sink.statuses().back(), "Dosyalar yerleştirilemedi: " + text);
    for (const std::string& f : c.inside) EXPECT_TRUE(fs::exists(blocked / f));
  }
}

// A name whose flattened staging name would pass the file-name limit still
// installs, through the list reader's shortened stem.
TEST_F(LocalDiskTest, AVeryLongNameInstalls) {
  const fs::path game = dir / "game";
  std::string name;
  for (int i = 0; i < 6; ++i) name += std::string(60, static_cast<char>('a' + i)) + "/";
  name += "file.bin";  // about 370 bytes in all, every piece well within the limit
  const std::string content = "long way down";
  test::ZipItem z;
  z.name = name;
  z.data = content;
  server.put("/p/long.zip", test::make_zip({z}));
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", test::crc32_of(content));
  const std::string list = R"({"zip_files":[{"zip_file":{"url":")" + server.url("/p/long.zip") +
                           R"(","version":"1.0"},"original_file":{"name":")" + name + R"(","size":)" +
                           std::to_string(content.size()) + R"(,"crc32":")" + crc +
                           R"(","last_modified":1700000000}}]})";
  FileListResult parsed = parse_file_list(list);
  ASSERT_TRUE(parsed);
  const UpdateRunResult r =
      run_update(std::move(parsed), client, server.url(""), game, sink, counters, cancel, options);
  EXPECT_EQ(r.kind, Kind::Completed);
  EXPECT_EQ(test::read_file(game / name), content);
  EXPECT_TRUE(sink.errors().empty());
}

// A plan larger than the free space of the game folder's volume stops the
// run before any request, with both figures.
TEST_F(LocalDiskTest, APlanLargerThanTheFreeSpaceStopsBeforeDownloading) {
  const fs::path game = dir / "game";
  test::write_file(game / "huge.bin", "installed");
  constexpr std::uint64_t kHuge = 1ull << 60;  // no disk holds an exbibyte
  const UpdateRunResult r = run(game, {add(game, "huge.bin", "new content", kHuge)});
  EXPECT_EQ(r.kind, Kind::Failed);
  EXPECT_EQ(server.request_count(), 0u);
  const auto errors = errors_with("NO_DISK_SPACE");
  ASSERT_EQ(errors.size(), 1u);
  const std::string needed = ui::byte_size_text(static_cast<std::int64_t>(kHuge + 11));
  EXPECT_EQ(errors[0].rfind("Diskte yeterli boş alan yok: " + needed + " gerekli, ", 0), 0u) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(" boş")) << errors[0];
  EXPECT_EQ(sink.statuses().back(), errors[0]);
  EXPECT_EQ(test::read_file(game / "huge.bin"), "installed");
}

TEST(LocalWriteErrors, SayWhichErrorAndWhere) {
  const fs::path p = "/games/x/_update/a.1/a.bin";
  struct Case {
    int err;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {ENOSPC, "Diskte yer kalmadı: " + p.string()},
#ifdef EDQUOT
      {EDQUOT, "Disk kotası doldu: " + p.string()},
#endif
      {EROFS, "Disk salt okunur: " + p.string()},
      {EACCES, "Yazma izni yok: " + p.string()},
      {EPERM, "Yazma izni yok: " + p.string()},
      {EIO, std::nullopt},
      {ENAMETOOLONG, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(local_write_error_text(c.err, p), c.text);
    const UpdateError e = write_error(c.err, p);
    EXPECT_TRUE(e.is_permanent());
    EXPECT_EQ(is_local_write_error(e), c.text.has_value());
    if (!c.text) {
      EXPECT_EQ(e.message(), io_error_text(IoError::from_errno(c.err)));
    }
  }
}

// A real full disk during the extraction and a real read-only volume with a
// complete partial file: the pack fails with the kind of error and its path,
// is not downloaded again, and its partial file stays for the next run. The
// game folder is a small tmpfs in a private mount namespace (root only; the
// test is skipped where that cannot be had).
TEST(LocalWriteErrorsProcess, KeepThePartialFileAndDoNotDownloadAgain) {
  const fs::path unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare) || ::geteuid() != 0) GTEST_SKIP() << "needs root and unshare";
  struct Case {
    const char* what;
    const char* prepare;  // shell lines run on the mounted game folder "$1"
    std::string text;     // message start, before the path
    std::string path;     // below the game folder
    std::size_t requests;
    bool big_download;  // the pack itself outgrows the volume (its size not listed)
  };
  const std::vector<Case> cases = {
      {"full disk while unpacking", "", "Diskte yer kalmadı: ", "_update/f.bin.7/big.dat", 1, false},
      {"full disk while downloading", "", "Diskte yer kalmadı: ", "_update/f.bin.7.zip.part", 1, true},
      {"read-only volume",
       "mkdir -p \"$1/_update\" && cp \"$4\" \"$1/_update/f.bin.7.zip.part\" && mount -o remount,ro \"$1\"",
       "Disk salt okunur: ", "_update/f.bin.7", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    test::PackServer server;
    // The listed file is small; the extra file unpacks to 2 MiB from a few
    // KiB, more than the 256 KiB volume holds, while the plan's own figures
    // fit.
    test::ZipItem primary;
    primary.name = "f.bin";
    primary.data = std::string(1000, 'f');
    test::ZipItem extra;
    extra.name = "big.dat";
    extra.data = std::string(2u << 20, '\0');
    if (c.big_download) {
      // 400 KB that do not deflate, stored as they are.
      extra.data.resize(400'000);
      std::uint32_t x = 12345;
      for (char& ch : extra.data) {
        x = x * 1664525u + 1013904223u;
        ch = static_cast<char>(x >> 24);
      }
      extra.deflate = false;
    }
    const std::string zip = test::make_zip({extra, primary});
    server.put("/packs/f.zip", zip);
    test::write_file(dir / "pack.zip", zip);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", test::crc32_of(primary.data));
    server.put(
        "/api/client/v3/filelist",
        R"({"zip_files":[{"zip_file":{"url":")" + server.url("/packs/f.zip") + R"(",)" +
            (c.big_download ? std::string() : R"("size":)" + std::to_string(zip.size()) + ",") +
            R"("version":"7"},"original_file":{"name":"f.bin","size":1000,"last_modified":1700000000,"crc32":")" +
            crc + R"("}}]})");
    const fs::path game = dir / "game";
    fs::create_directories(game);
    const std::string script =
        std::string("mount -t tmpfs -o size=256k tmpfs \"$1\" || { echo NO_MOUNT; exit 0; }\n") + c.prepare +
        "\n\"$2\" \"$3\" \"$1\"\n" + "test -f \"$1/_update/f.bin.7.zip.part\" && echo PART_KEPT\n";
    const fs::path out = dir / "out.txt";
    test::ChildProcess child(
        unshare,
        {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", game.string(),
         (test::bin_dir() / "update_run_driver").string(), server.url(""), (dir / "pack.zip").string()},
        dir.path(), {}, out);
    ASSERT_TRUE(child.started());
    const auto exit = child.wait_for(60s);
    ASSERT_TRUE(exit);
    const std::string text = test::read_file(out);
    if (text.find("NO_MOUNT") != std::string::npos) GTEST_SKIP() << "no tmpfs mount here: " << text;
    EXPECT_NE(text.find("ERROR DOWNLOAD_FAILED_f.bin " + c.text + (game / c.path).string() + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("RESULT failed"), std::string::npos) << text;
    EXPECT_NE(text.find("PART_KEPT"), std::string::npos) << text;
    EXPECT_EQ(server.requests_for("/packs/f.zip").size(), c.requests) << text;
  }
}

}  // namespace
}  // namespace launcher::updater
