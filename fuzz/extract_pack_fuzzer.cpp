// Pack extraction on arbitrary archives, in a scratch game folder: whatever
// the archive holds, nothing may be created, changed or linked outside the
// pack's staging folder, and nothing inside it may be a symbolic link.
//
// Input: 9 header bytes (flags; the listed size and CRC-32, little endian),
// then the bytes of the ".zip.part" file. Flag bit 0: the list carries the
// CRC-32; bit 1: the list carries a modification time. The pack's file is
// "pack/file.bin".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_files.h"
#include "platform/os.h"
#include "updater/download.h"
#include "updater/staging.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher;
using namespace launcher::fuzz;
using namespace std::chrono_literals;

bool below(const fs::path& p, const fs::path& dir) {
  const fs::path rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// The scratch game folder, made once per process and removed at its end.
struct Scratch {
  Scratch() {
    fs::create_directories(game / "_update");
    write_bytes(root / "outside.txt", kSentinel);
    write_bytes(game / "keep.txt", kSentinel);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  static constexpr std::string_view kSentinel = "untouched";
  const fs::path root = fresh_root("extract-fuzz-");
  const fs::path game = root / "game";
  updater::HttpClient client;
  ui::TransferCounters counters;
  NullSink sink;
  std::atomic<bool> cancel{false};
};

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  if (size < 9) return -1;  // not added to the corpus
  const std::uint8_t flags = data[0];

  updater::PackEntry entry;
  entry.name = "pack/file.bin";
  entry.rel_path = "pack/file.bin";
  entry.stem = "pack_file.bin.1";
  entry.file_size = le32(data + 1);
  if ((flags & 1) != 0) entry.crc32 = le32(data + 5);
  entry.last_modified = (flags & 2) != 0 ? 1'700'000'000 : 0;
  entry.local_path = (scratch.game / "pack" / "file.bin").string();
  entry.pack_dir = (scratch.game / "_update" / entry.stem).string();
  entry.part_path = (scratch.game / "_update" / (entry.stem + ".zip.part")).string();
  write_bytes(entry.part_path, launcher::fuzz::as_text(data + 9, size - 9));

  updater::DownloadContext ctx(scratch.client, scratch.game, scratch.game / "_update", scratch.counters,
                               scratch.sink, scratch.cancel, 1,
                               updater::DownloadTimings{1ms, updater::RetryPolicy{2, 0ms}});
  auto staged = updater::extract_pack(ctx, entry);
  if (staged) {
    FUZZ_CHECK(staged->pack_dir == entry.pack_dir, "staged into another folder");
    FUZZ_CHECK(staged->primary && *staged->primary < staged->files.size(), "staged without the pack's file");
    FUZZ_CHECK(fs::exists(updater::join_path(entry.pack_dir, updater::kCompleteMarker)),
               "staged without the marker");
  } else {
    FUZZ_CHECK(!fs::exists(updater::join_path(entry.pack_dir, updater::kCompleteMarker)),
               "a failed pack left its marker");
  }

  // Nothing outside the pack's staging folder, nothing linked inside it.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(scratch.root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (below(p, entry.pack_dir)) {
      FUZZ_CHECK(!it->is_symlink(), "a symbolic link inside the staging folder");
      continue;
    }
    const bool known = p == scratch.root / "outside.txt" || p == scratch.game ||
                       p == scratch.game / "keep.txt" || p == scratch.game / "_update" ||
                       p == entry.part_path || p == entry.pack_dir;
    if (!known) std::fprintf(stderr, "unexpected path: %s\n", p.c_str());
    FUZZ_CHECK(known, "extraction wrote outside the pack's staging folder");
  }
  FUZZ_CHECK(!ec, "cannot walk the scratch folder");
  FUZZ_CHECK(read_bytes(scratch.root / "outside.txt") == Scratch::kSentinel, "a file outside was changed");
  FUZZ_CHECK(read_bytes(scratch.game / "keep.txt") == Scratch::kSentinel, "a game file was changed");

  fs::remove_all(entry.pack_dir, ec);
  fs::remove(entry.part_path, ec);
  return 0;
}
