// Test helpers: a scratch folder removed at the end of the test, small file
// helpers, and a ZIP writer (libzip) for building packs with chosen names,
// methods and DOS times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);
// The records of a file that the stand-in dialog programs append to, each
// ended by the record separator (\036); an unended tail is not a record.
std::vector<std::string> read_records(const std::filesystem::path& p);
std::uint32_t crc32_of(std::string_view data);
// prefix + decimal n + suffix, for numbered names in tests. Built by appending:
// "f" + std::to_string(i) trips GCC 12's false -Wrestrict (its bug 105329)
// inside operator+ in optimised builds.
inline std::string numbered(std::string_view prefix, long long n, std::string_view suffix = {}) {
  return std::string(prefix).append(std::to_string(n)).append(suffix);
}

struct ZipItem {
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<std::uint16_t> dos_date;  // raw DOS date/time when given
  std::optional<std::uint16_t> dos_time;
};
// Writes a ZIP archive; returns its bytes too.
std::string write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items);
std::string make_zip(const std::vector<ZipItem>& items);

// Directory of the built executables (bin/), from the test environment.
std::filesystem::path bin_dir();

}  // namespace launcher::test
