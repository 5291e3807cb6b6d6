// Benchmark: reading a large file list and planning over a game folder in
// which every listed file is present and current.
//
// Builds 100,000 files in a scratch folder and a matching list, then
// measures in one run (best of several rounds, warm cache):
//   (a) parse_file_list on the whole list and on a list cut to 10 MiB,
//   (b) build_update_plan over the 100,000 entries (nothing to do),
//   (c) a bare loop of stat() over the same paths.
// Targets: (b) within 1.5 x (c); parsing at 100 MB/s or better. For
// comparison it also times the JSON library's tokenizer with a handler that
// keeps nothing, the ceiling for any reader built on it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/os.h"
#include "updater/file_list.h"
#include "updater/plan.h"
#include "updater_ui/model/progress.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using launcher::updater::PackEntry;

namespace {

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 1000;
constexpr std::uint64_t kMtime = 1700000000;

// The JSON library's own tokenizer speed: a SAX handler that keeps nothing.
struct DiscardingSax {
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

struct NullSink : launcher::ui::ProgressSink {
  void report_status(std::string_view) override {}
  void report_counts(std::uint64_t, std::uint64_t) override {}
  void report_error(std::string_view, std::string_view) override {}
  void report_fraction(float) override {}
};

template <class F>
double best_ms(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (ms < best) best = ms;
  }
  return best;
}

std::string item_json(const std::string& name, std::size_t size) {
  char buf[512];
  std::snprintf(
      buf, sizeof buf,
      R"({"zip_file":{"url":"https://cdn.example.com/packs/%s.zip","size":%zu,"version":"2024.05.1",)"
      R"("delta":{"sig_url":null,"data_offset":0,"mode":"full","pack_url":null}},)"
      R"("original_file":{"name":"%s","size":%zu,"crc32":"0A1B2C3D","last_modified":%llu}})",
      name.c_str(), size + 100, name.c_str(), size, static_cast<unsigned long long>(kMtime));
  return buf;
}

}  // namespace

int main() {
  const fs::path root = launcher::platform::temp_dir() / ("bench_plan_" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::vector<std::string> names;
  std::string list = R"({"zip_files":[)";
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = "Data/set" + std::to_string(d);
    fs::create_directories(root / dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      const std::string name = dir + "/file" + std::to_string(f) + ".bin";
      const std::string content(static_cast<std::size_t>(f % 17), 'x');
      const fs::path p = root / name;
      std::FILE* out = std::fopen(p.c_str(), "wb");
      if (out == nullptr) return 1;
      std::fwrite(content.data(), 1, content.size(), out);
      std::fclose(out);
      fs::last_write_time(
          p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds(kMtime)}));
      if (!names.empty()) list += ",";
      list += item_json(name, content.size());
      names.push_back(name);
    }
  }
  list += "]}";

  // A list cut to about 10 MiB, for the throughput target.
  std::string list10 = R"({"zip_files":[)";
  for (std::size_t i = 0; list10.size() < 10u * 1024 * 1024 - 600; ++i) {
    if (i > 0) list10 += ",";
    list10 += item_json(names[i % names.size()], i % 17);
  }
  list10 += "]}";

  // Parse timings stop before the result is freed: freeing is the caller's.
  auto time_parse = [](const std::string& text, std::vector<PackEntry>* keep) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
      const auto t0 = Clock::now();
      auto r = launcher::updater::parse_file_list(text);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r) std::abort();
      if (ms < best) best = ms;
      if (keep != nullptr) *keep = std::move(*r);
    }
    return best;
  };
  const double parse10_ms = time_parse(list10, nullptr);
  std::vector<PackEntry> entries;
  const double parse_ms = time_parse(list, &entries);

  const double sax10_ms = best_ms(5, [&] {
    DiscardingSax sax;
    if (!nlohmann::json::sax_parse(list10.data(), list10.data() + list10.size(), &sax)) std::abort();
  });

  NullSink sink;
  launcher::ui::TransferCounters counters;
  std::size_t planned = 0;
  double plan_ms = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    auto plan = launcher::updater::build_update_plan(entries, root, root / "_update", sink, counters);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    planned = plan.size();
    if (ms < plan_ms) plan_ms = ms;
  }

  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& n : names) paths.push_back((root / n).string());
  std::size_t regular = 0;
  const double stat_ms = best_ms(5, [&] {
    regular = 0;
    struct stat st {};
    for (const std::string& p : paths) {
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++regular;
    }
  });

  const double mb = static_cast<double>(list.size()) / 1e6;
  const double mb10 = static_cast<double>(list10.size()) / 1e6;
  std::printf("entries: %zu (planned %zu, regular %zu)\n", entries.size(), planned, regular);
  std::printf("(a) parse full list: %.2f MB in %.1f ms = %.0f MB/s\n", mb, parse_ms, mb / (parse_ms / 1000));
  std::printf("(a) parse 10 MiB list: %.2f MB in %.1f ms = %.0f MB/s\n", mb10, parse10_ms,
              mb10 / (parse10_ms / 1000));
  std::printf("    library tokenizer alone on the 10 MiB list: %.1f ms = %.0f MB/s\n", sax10_ms,
              mb10 / (sax10_ms / 1000));
  std::printf("(b) build_update_plan: %.1f ms\n", plan_ms);
  std::printf("(c) bare stat loop: %.1f ms\n", stat_ms);
  std::printf("(b)/(c) = %.2f (target <= 1.5)\n", plan_ms / stat_ms);
  fs::remove_all(root);
  return 0;
}
