// Extraction, reuse and commit of packs, on real ZIP archives in a scratch
// game folder.
#include "updater/staging.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/pack_server.h"
#include "support/scratch.h"
#include "updater/download.h"
#include "updater/release/sha256.h"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ZipItem;

// Converts from the file clock to Unix time and drops the fraction, so results compare directly
// with the list's whole seconds.
std::int64_t mtime_of(const fs::path& p) {
  const auto t = fs::last_write_time(p);
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

// Patches a 32-bit field of the first entry in the local header and in the
// central directory, so the archive lies about it.
std::string patch_first_entry(std::string zip, std::size_t local_offset, std::size_t central_offset,
                              std::uint32_t value) {
  // Writes the value little-endian, as ZIP does: 0x12345678 is stored as 78 56 34 12. The
  // assertion leaves only this lambda, which is why it sits in one returning void; the outer
  // function returns a string and could not use it.
  auto patch = [&](std::string_view sig, std::size_t offset) {
    const std::size_t at = zip.find(sig);
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 4; ++i)
      zip[at + offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  patch(std::string_view("PK\x03\x04", 4), local_offset);
  patch(std::string_view("PK\x01\x02", 4), central_offset);
  return zip;
}
// The central header has one more two-byte field near its start than the local one, so each of
// these fields lies two bytes further on there: 22 and 24 here, 14 and 16 for the CRC-32, 18 and
// 20 for the compressed size.
std::string with_recorded_size(std::string zip, std::uint32_t size) {
  return patch_first_entry(std::move(zip), 22, 24, size);
}
std::string with_recorded_crc(std::string zip, std::uint32_t crc) {
  return patch_first_entry(std::move(zip), 14, 16, crc);
}
// Cuts the first entry's data to `size` bytes of what the archive holds.
std::string with_compressed_size(std::string zip, std::uint32_t size) {
  return patch_first_entry(std::move(zip), 18, 20, size);
}

ZipItem item(std::string name, std::string data, bool deflate) {
  ZipItem z;
  z.name = std::move(name);
  z.data = std::move(data);
  z.deflate = deflate;
  return z;
}
// Stored without compression, with the date and time given in packed DOS form.
ZipItem dated(std::string name, std::string data, std::uint16_t date, std::uint16_t time) {
  ZipItem z = item(std::move(name), std::move(data), false);
  z.dos_date = date;
  z.dos_time = time;
  return z;
}

// Gives each test its own game folder and a context for extraction. Members are initialized in
// declaration order, so ctx has to stay last: it is built from the client, paths, counters, sink
// and cancel flag above it.
class StagingTest : public ::testing::Test {
 protected:
  PackEntry entry(const std::string& name, std::string_view content, std::uint64_t last_modified = 0) {
    return test::make_pack_entry(game, name, content, last_modified);
  }
  // Puts the archive where a finished download would have left it, then extracts it. Tests that
  // alter the archive afterwards must call extract_pack themselves, because this would write it
  // anew.
  Result<StagedPack, UpdateError> stage(PackEntry& e, const std::vector<ZipItem>& items) {
    test::write_zip(e.part_path, items);
    return extract_pack(ctx, e);
  }
  static std::string message_of(const Result<StagedPack, UpdateError>& r) {
    return r ? std::string("(success)") : r.error().message();
  }

  test::ScratchDir dir;
  fs::path game = dir.path() / "game";
  HttpClient client;
  ui::TransferCounters counters;
  test::RecordingSink sink;
  // Shared with ctx, so a test that sets it is seen by the next extraction.
  std::atomic<bool> cancel{false};
  DownloadContext ctx{
      client, game, game / "_update", counters, sink, cancel, 1, DownloadTimings{10ms, RetryPolicy{3, 1ms}}};
};

TEST_F(StagingTest, StagesPrimaryAndExtraFilesWithTheirTimesAndCommitsThem) {
  const std::string data(300'000, 'a');  // more than one copy buffer
  PackEntry e = entry("pack/file.bin", data, 1700000000);
  // DOS 2021-06-15 13:45:30: date (41 << 9) | (6 << 5) | 15, time (13 << 11) | (45 << 5) | 15.
  const std::uint16_t dos_date = (41 << 9) | (6 << 5) | 15;
  // DOS time counts seconds in steps of two, so the last 15 means 30 seconds, and the year 41 is
  // counted from 1980.
  const std::uint16_t dos_time = (13 << 11) | (45 << 5) | 15;
  // The primary is found although the archive spells it in capitals and the list in lower case.
  auto staged = stage(e, {item("dir/", "", false), item("PACK/FILE.BIN", data, true),
                          dated("extra/readme.txt", "hello", dos_date, dos_time)});
  ASSERT_TRUE(staged) << message_of(staged);

  // The archive's letter case wins; directory entries create nothing.
  EXPECT_EQ(staged->files, (std::vector<std::string>{"PACK/FILE.BIN", "extra/readme.txt"}));
  EXPECT_EQ(staged->primary, 0u);
  EXPECT_FALSE(fs::exists(join_path(e.pack_dir, "dir")));
  // One line per staged file: name, tab, size, CRLF. Later reuse compares these sizes with the
  // files on disk.
  EXPECT_EQ(test::read_file(join_path(e.pack_dir, ".complete")),
            "PACK/FILE.BIN\t300000\r\nextra/readme.txt\t5\r\n");
  EXPECT_FALSE(fs::exists(e.part_path));
  // The primary takes the list's time, so the next needs_update finds it current. Other files take
  // the archive's DOS time, which carries no zone and is read as local time.
  EXPECT_EQ(mtime_of(join_path(e.pack_dir, "PACK/FILE.BIN")), 1700000000);
  EXPECT_EQ(mtime_of(join_path(e.pack_dir, "extra/readme.txt")),
            *platform::local_time_to_unix(2021, 6, 15, 13, 45, 30));
  // Only the primary's 300000 bytes count. The five bytes of readme.txt are left out, since the
  // unpack total is built from the list's file sizes and would otherwise be exceeded.
  EXPECT_EQ(e.extracted.load(), data.size());
  EXPECT_EQ(counters.unpack_done.load(), static_cast<std::int64_t>(data.size()));

  // A read-only destination is made writable and replaced.
  test::write_file(game / "PACK/FILE.BIN", "old");
  fs::permissions(game / "PACK/FILE.BIN",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(commit_staged_pack(game, *staged, RetryPolicy{3, 1ms}));
  EXPECT_EQ(test::read_file(game / "PACK/FILE.BIN"), data);
  EXPECT_EQ(test::read_file(game / "extra/readme.txt"), "hello");
  EXPECT_EQ(mtime_of(game / "PACK/FILE.BIN"), 1700000000);
  // Once every file has been moved the staging folder goes as well, so nothing is left to be
  // reused.
  EXPECT_FALSE(fs::exists(e.pack_dir));
}

// Stored entries are read past libzip's own CRC-32 pass, in two pieces:
// every size comes out whole, around the copy buffer's size too, for a
// pack checked by its digest and for one without.
TEST_F(StagingTest, StoredEntriesOfEverySizeComeOutWhole) {
  // Covers the empty entry, the smallest sizes where a split into two pieces could leave one of
  // them empty, and one byte either side of a full copy buffer.
  const std::vector<std::size_t> sizes = {
      0, 1, 2, 3, kCopyBufferSize - 1, kCopyBufferSize, kCopyBufferSize + 1, 700'001};
  std::vector<ZipItem> items;
  for (const std::size_t n : sizes) {
    std::string name = std::to_string(n);  // (g++ 12 -O3 warns, wrongly, on "s" + to_string(n))
    name.append(".bin");
    items.push_back(item(std::move(name), test::pattern_bytes(n, static_cast<std::uint32_t>(n % 7)), false));
  }
  // This digest belongs to an unrelated string and extraction still succeeds, so extract_pack does
  // not compare it with the archive. Passing one is the caller's statement that the pack has
  // already been checked.
  const release::Digest verified = release::sha256_of("any: the caller has checked the pack");
  // The cast gives both list elements one pointer type; a bare nullptr beside &verified would
  // leave the loop's type undeducible.
  for (const release::Digest* digest : {static_cast<const release::Digest*>(nullptr), &verified}) {
    SCOPED_TRACE(digest != nullptr ? "verified" : "not verified");
    PackEntry e = entry("3.bin", items[3].data);
    // Written again in each round because a successful extraction deletes the partial file.
    test::write_zip(e.part_path, items);
    auto staged = extract_pack(ctx, e, digest);
    ASSERT_TRUE(staged) << message_of(staged);
    for (const ZipItem& z : items)
      EXPECT_TRUE(test::read_file(join_path(e.pack_dir, z.name)) == z.data) << z.name;
  }
}

TEST_F(StagingTest, RefusesHostileEntryNamesAndWritesNothingOutside) {
  for (const std::string name : {"../evil.txt", "a/../../evil.txt", "C:/evil.txt", "_update/x.txt",
                                 "_UPDATE/x.txt", "/abs.txt", "\\abs.txt", "./.complete"}) {
    SCOPED_TRACE(name);
    PackEntry e = entry("f.txt", "x");
    // A valid primary comes first, so the refusal has to cover the whole archive and not just its
    // first entry. The name "./.complete" is among the bad ones because an archive that supplied
    // its own marker could pass for a finished extraction.
    auto staged = stage(e, {item("f.txt", "x", false), item(name, "evil", false)});
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().is_permanent());
    EXPECT_EQ(staged.error().message(), "Zip içinde geçersiz dosya yolu: " + name);
    EXPECT_FALSE(fs::exists(join_path(e.pack_dir, ".complete")));
  }
  // Where "../evil.txt" would land if it were joined to the game folder at commit.
  EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(game / "evil.txt"));
}

TEST_F(StagingTest, RefusesSymbolicLinkEntriesAndDuplicateNames) {
  PackEntry e = entry("f.txt", "x");
  test::write_zip(e.part_path, {item("f.txt", "x", false), item("link", "/etc/passwd", false)});
  {
    int code = 0;
    zip_t* z = zip_open(e.part_path.c_str(), 0, &code);
    ASSERT_NE(z, nullptr);
    // Octal 0120777 is the Unix mode of a symbolic link with full permissions, and ZIP keeps that
    // mode in the upper 16 bits of the external attributes. Index 1 is the second entry. The
    // change reaches the disk only at zip_close.
    ASSERT_EQ(zip_file_set_external_attributes(z, 1, 0, ZIP_OPSYS_UNIX, 0120777u << 16), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  auto staged = extract_pack(ctx, e);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "Zip içinde geçersiz dosya yolu: link");
  EXPECT_FALSE(fs::is_symlink(join_path(e.pack_dir, "link")));

  // Names are compared without regard to case, since on a case-insensitive volume the second file
  // would overwrite the first.
  auto dup = stage(e, {item("f.txt", "x", false), item("F.TXT", "y", false)});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Zip içinde geçersiz dosya yolu: F.TXT");
}

TEST_F(StagingTest, VerificationFailuresAreTableDriven) {
  const std::string data = "0123456789";
  std::string text;
  // Varying numbers keep the text from compressing to almost nothing, so cutting its data to 200
  // bytes really ends the stream early.
  for (int i = 0; text.size() < 100'000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  const std::string deflated = test::make_zip({item("f.bin", std::string(4096, 'z'), true)});
  std::string damaged = deflated;
  // A local header takes 30 bytes and the name "f.bin" 5, so with no extra field the data starts
  // at 35 and offset 40 falls within it.
  damaged[40] = static_cast<char>(damaged[40] ^ 0x55);  // inside the deflate stream
  struct Case {
    const char* what;
    std::string archive;
    std::uint64_t list_size;
    std::string expected;  // empty: any Permanent message
  };
  // Size messages read written/expected. Reading one byte past the expected size is enough to
  // prove an excess, so a megabyte behind a listed 10 stops at 11, and ten bytes behind a recorded
  // 4 stop at 5. This also bounds what a wrong archive can put on the disk.
  const std::vector<Case> cases = {
      {"size differs from the list", test::make_zip({item("f.bin", data, true)}), 12,
       "f.bin boyut uyuşmuyor (10/12 bayt)"},
      {"primary holds far more than the list says: unpacking stops one byte past it",
       test::make_zip({item("f.bin", std::string(1 << 20, 'z'), true)}), 10,
       "f.bin boyut uyuşmuyor (11/10 bayt)"},
      {"primary missing", test::make_zip({item("other.bin", data, true)}), 10, "f.bin zip içinde bulunamadı"},
      {"not an archive", "definitely not a zip", 10, ""},
      {"damaged deflate data", damaged, 4096, ""},
      {"deflate stream cut short", with_compressed_size(test::make_zip({item("f.bin", text, true)}), 200),
       text.size(), "Compressed data invalid"},
      {"deflated data whose recorded CRC-32 differs",
       with_recorded_crc(test::make_zip({item("f.bin", std::string(300'000, 'q'), true)}), 0x12345678),
       300'000, "CRC error"},
      {"stored data whose recorded CRC-32 differs",
       with_recorded_crc(test::make_zip({item("f.bin", data, false)}), 0x12345678), 10, "CRC error"},
      {"archive yields more than it records",
       with_recorded_size(test::make_zip({item("f.bin", data, false)}), 4), 4,
       "f.bin eksik açıldı (5/4 bayt)"},
      {"archive yields less than it records",
       with_recorded_size(test::make_zip({item("f.bin", data, false)}), 20), 20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackEntry e = entry("f.bin", data);
    e.file_size = c.list_size;
    // The list's checksum is compared before the primary is unpacked, so leaving it set would
    // refuse some archives before they reach the check that their case is about.
    e.crc32.reset();
    fs::create_directories(fs::path(e.part_path).parent_path());
    test::write_file(e.part_path, c.archive);
    auto staged = extract_pack(ctx, e);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().is_permanent());
    if (!c.expected.empty()) {
      EXPECT_EQ(staged.error().message(), c.expected);
    }
    EXPECT_FALSE(fs::exists(join_path(e.pack_dir, ".complete")));
    EXPECT_TRUE(fs::exists(e.part_path));  // kept for the worker's decision
  }
}

TEST_F(StagingTest, ChecksumMismatchFailsBeforeThePrimaryIsRead) {
  PackEntry e = entry("f.bin", "content");
  // Flipping the lowest bit guarantees a different checksum while the archive itself stays valid.
  e.crc32 = *e.crc32 ^ 1u;
  auto staged = stage(e, {item("f.bin", "content", true)});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "f.bin: indirilen dosya listedeki sürümle uyuşmuyor");
  // Zero bytes and no file show that the archive's recorded CRC-32 was compared with the list
  // before any unpacking, which saves the work for a pack of the wrong version.
  EXPECT_EQ(e.extracted.load(), 0u);
  EXPECT_FALSE(fs::exists(join_path(e.pack_dir, "f.bin")));
}

TEST_F(StagingTest, StopRequestCancelsAndMissingPartIsAFileError) {
  PackEntry e = entry("f.bin", "content");
  // Set before extraction starts, so the request must be noticed even with a complete archive
  // waiting. It is reported as cancelled, a kind of its own, so that a stop is not taken for a
  // damaged pack.
  cancel = true;
  auto cancelled = stage(e, {item("f.bin", "content", true)});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  cancel = false;

  // No archive is written for this entry, so opening the partial file fails and the system's own
  // message is passed on.
  PackEntry missing = entry("g.bin", "content");
  auto r = extract_pack(ctx, missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_permanent());
  EXPECT_EQ(r.error().message(), "No such file or directory");
}

// A valid marker made exactly `size` bytes long with trailing blank lines.
std::string padded_marker(std::size_t size) {
  // The size must be at least the length of the two lines, as resize would otherwise cut them.
  std::string marker = "sub/Main.BIN\t8\r\nextra.txt\t1\r\n";
  marker.resize(size, '\n');
  return marker;
}

TEST_F(StagingTest, ReuseReadsTheMarkerStrictly) {
  const std::string data = "primary!";
  struct Case {
    const char* what;
    std::string marker;
    std::vector<std::string> present;
    bool reused;
  };
  // The primary holds 8 bytes, every other staged file 1.
  const std::vector<Case> cases = {
      {"CRLF and blank lines",
       "\r\nsub/Main.BIN\t8\r\n\r\nextra.txt\t1\r\n",
       {"sub/Main.BIN", "extra.txt"},
       true},
      {"plain line ends", "sub/Main.BIN\t8\nextra.txt\t1\n", {"sub/Main.BIN", "extra.txt"}, true},
      {"listed file deleted", "sub/Main.BIN\t8\r\nextra.txt\t1\r\n", {"sub/Main.BIN"}, false},
      {"primary not listed", "extra.txt\t1\r\n", {"sub/Main.BIN", "extra.txt"}, false},
      {"unsafe line", "sub/Main.BIN\t8\r\n../x\t1\r\n", {"sub/Main.BIN"}, false},
      {"marker lists itself", ".complete\t1\r\nsub/Main.BIN\t8\r\n", {"sub/Main.BIN"}, false},
      {"marker lists the staging folder",
       "sub/Main.BIN\t8\r\n_UPDATE/x\t1\r\n",
       {"sub/Main.BIN", "_UPDATE/x"},
       false},
      // A power loss can leave a staged file shorter than it was written
      // behind a marker that made it to the disk.
      {"another file cut short", "sub/Main.BIN\t8\r\nextra.txt\t5\r\n", {"sub/Main.BIN", "extra.txt"}, false},
      {"no recorded sizes", "sub/Main.BIN\r\nextra.txt\r\n", {"sub/Main.BIN", "extra.txt"}, false},
      {"size not a number", "sub/Main.BIN\t8\r\nextra.txt\t-1\r\n", {"sub/Main.BIN", "extra.txt"}, false},
      // Blank lines up to the size bound are read; one byte more is a marker
      // no extraction wrote, and it is not read to its end.
      {"marker at the size bound", padded_marker(kMaxMarkerBytes), {"sub/Main.BIN", "extra.txt"}, true},
      {"marker past the size bound",
       padded_marker(kMaxMarkerBytes + 1),
       {"sub/Main.BIN", "extra.txt"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list's lower-case name has to match "sub/Main.BIN" in the marker, so the primary is
    // looked up without regard to case.
    PackEntry e = entry("sub/main.bin", data);
    // All cases use the same pack folder, and a file left by the previous one could make a missing
    // file seem present.
    fs::remove_all(e.pack_dir);
    for (const std::string& f : c.present)
      test::write_file(join_path(e.pack_dir, f), f == "sub/Main.BIN" ? data : "x");
    test::write_file(join_path(e.pack_dir, ".complete"), c.marker);
    const std::optional<StagedPack> pack = reuse_staged_pack(e);
    EXPECT_EQ(pack.has_value(), c.reused);
    if (pack) {
      // The names come back in marker order and in the marker's spelling, without sizes or blank
      // lines.
      EXPECT_EQ(pack->files, (std::vector<std::string>{"sub/Main.BIN", "extra.txt"}));
    }
  }

  PackEntry wrong_size = entry("sub/main.bin", data);
  wrong_size.file_size = data.size() + 1;
  EXPECT_FALSE(reuse_staged_pack(wrong_size));
}

TEST_F(StagingTest, CommitMovesThePrimaryLastAndStopsAtTheFirstFileThatCannotBePlaced) {
  // The final 0 makes main.bin the primary. It stands first in the list yet must be moved after
  // the others, because its size and time are what the next plan looks at: placed early, it would
  // make a half-committed pack look current.
  StagedPack pack{"p", {"main.bin", "c.txt", "blocked/b.txt"}, game / "_update" / "p.1", 0};
  for (const std::string& f : pack.files) test::write_file(join_path(pack.pack_dir, f), "new " + f);
  // A staged file that has gone missing can never be moved.
  fs::remove(join_path(pack.pack_dir, "blocked/b.txt"));

  const auto start = std::chrono::steady_clock::now();
  // Four attempts have three pauses of 5 ms between them, hence the 15 ms lower bound. No upper
  // bound is checked, as a busy machine may take longer.
  auto r = commit_staged_pack(game, pack, RetryPolicy{4, 5ms});
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);  // three pauses between four attempts
  EXPECT_FALSE(r.error().empty());
  // The text is meant for display, so the system message must come without an error-number suffix.
  EXPECT_EQ(r.error().find("(os error"), std::string::npos);
  EXPECT_EQ(test::read_file(game / "c.txt"), "new c.txt");  // placed before stays placed
  EXPECT_FALSE(fs::exists(game / "main.bin"));              // the primary waits for the others
  // After a failure the staged primary has to stay in place, so a later commit can still find it.
  EXPECT_EQ(test::read_file(join_path(pack.pack_dir, "main.bin")), "new main.bin");
  EXPECT_FALSE(fs::exists(game / "blocked/b.txt"));
}

}  // namespace
}  // namespace launcher::updater
