/*
 * Gives tests a temporary folder that cleans up after itself, plain file helpers and a ZIP writer.
 * write_zip builds an archive on disk and reads it back; make_zip runs it in a short-lived
 * ScratchDir, so just the bytes remain. Clean-up ignores errors, and reading a missing file gives
 * an empty string.
 */
#include "support/scratch.h"

#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/os.h"

namespace launcher::test {

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves symlinks, such as the one in front of macOS's temporary folder, so path_ compares
  // equal to paths that other code has resolved.
  path_ = std::filesystem::canonical(tmpl);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Restore write bits that a test may have taken away, then remove.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the increment descends, so a locked directory is opened up before it is listed.
    // The increment resets ec, so one failed change doesn't end the walk.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> read_records(const std::filesystem::path& p) {
  std::vector<std::string> out;
  const std::string all = read_file(p);
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // "a\036\036b" gives "a" and an empty record; "b" is left out.
    if (all[i] == '\036') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& item : items) {
    // The last argument, 0, leaves the buffer with the caller; libzip reads it at zip_close, so
    // items must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, item.data.data(), item.data.size(), 0);
    const zip_int64_t idx = zip_file_add(z, item.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // A source belongs to the archive only once zip_file_add succeeds, so here it has to be
      // freed separately.
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("zip_file_add failed for " + item.name);
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             0);
    if (item.dos_date && item.dos_time) {
      zip_file_set_dostime(z, static_cast<zip_uint64_t>(idx), *item.dos_time, *item.dos_date, 0);
    }
  }
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(z);
    throw std::runtime_error("zip_close failed");
  }
  return read_file(path);
}

std::string make_zip(const std::vector<ZipItem>& items) {
  ScratchDir dir;
  return write_zip(dir / "tmp.zip", items);
}

std::filesystem::path bin_dir() {
  const char* env = std::getenv("LAUNCHER_TEST_BIN_DIR");
  // An empty variable counts as unset; the fallback is the running executable's folder, or an
  // empty path if that can't be found.
  if (env != nullptr && *env != '\0') return env;
  auto self = platform::executable_path();
  return self ? self->parent_path() : std::filesystem::path();
}

}  // namespace launcher::test
