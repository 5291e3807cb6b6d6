// The ".complete" marker reader (reuse of a staged pack from an earlier run)
// on arbitrary marker texts, in a scratch staging folder holding a few
// staged files: a pack it trusts lists only regular files below the pack's
// staging folder, with the pack's own file among them at its listed size.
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
#include "updater/staging.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher;
using namespace launcher::fuzz;

// A staged pack folder, made once per process and removed at its end.
struct Scratch {
  Scratch() {
    write_bytes(pack_dir / "pack" / "file.bin", "12345");
    write_bytes(pack_dir / "a.txt", "a");
    write_bytes(pack_dir / "dir" / "b.txt", "b");
    write_bytes(root / "outside.txt", "outside");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path root = fresh_root("marker-fuzz-");
  const fs::path pack_dir = root / "game" / "_update" / "pack_file.bin.1";
};

bool below(const fs::path& p, const fs::path& dir) {
  const fs::path rel = p.lexically_normal().lexically_relative(dir);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  write_bytes(scratch.pack_dir / updater::kCompleteMarker, fuzz::as_text(data, size));

  updater::PackEntry entry;
  entry.name = "pack/file.bin";
  entry.rel_path = "pack/file.bin";
  entry.file_size = 5;
  entry.pack_dir = scratch.pack_dir.string();
  const auto pack = updater::reuse_staged_pack(entry);
  if (!pack) return 0;

  FUZZ_CHECK(pack->pack_dir == scratch.pack_dir, "another staging folder");
  FUZZ_CHECK(pack->primary && *pack->primary < pack->files.size(), "trusted without the pack's file");
  for (const std::string& rel : pack->files) {
    const fs::path staged = scratch.pack_dir / fs::path(rel);
    FUZZ_CHECK(below(staged, scratch.pack_dir), "a listed file outside the staging folder");
    std::error_code ec;
    FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(staged, ec)),
               "a listed file that is not a regular file");
  }
  std::error_code ec;
  FUZZ_CHECK(fs::file_size(scratch.pack_dir / fs::path(pack->files[*pack->primary]), ec) == 5 && !ec,
             "the pack's file at another size");
  return 0;
}
