// Scratch-folder helpers shared by the fuzz targets that write to disk: a
// fresh folder name under the temporary folder, whole-file writes (missing
// parents created) and reads, and a progress sink that records nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/os.h"
#include "updater_ui/model/progress.h"

namespace launcher::fuzz {

inline std::filesystem::path fresh_root(std::string_view prefix) {
  std::random_device rd;
  return platform::temp_dir() / (std::string(prefix) + std::to_string(rd()) + std::to_string(rd()));
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good(), "cannot write the scratch folder");
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class NullSink : public ui::ProgressSink {
 public:
  void report_status(std::string_view) override {}
  void report_counts(std::uint64_t, std::uint64_t) override {}
  void report_error(std::string_view, std::string_view) override {}
  void report_fraction(float) override {}
};

}  // namespace launcher::fuzz
