// Signed against unsigned install: the synthetic game of bench/install
// (about 200 packs, ~180 MiB, mixed sizes, the same share of compressible
// data, the same generator seed) served by a local nginx on 127.0.0.1 and
// installed through run_update into an empty folder, alternately with the
// packs' SHA-256 checked while they arrive (the signed path, including the
// file-list body check against a record) and without (the unsigned path).
// Rounds alternate so that both see the same machine; the medians and
// their ratio are printed.
//
// Usage: signed_install_bench [work_dir] [--mib N] [--rounds N] [--tls] [--only signed|unsigned]
// (--tls: nginx serves https with a certificate made for the run.)
// (--only installs one way in every round, for a profiler to look at.)
// The bench starts and stops its own nginx (by process id) and removes its
// work folder at the end.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "updater/file_list.h"
#include "updater/http/http_client.h"
#include "updater/release/record.h"
#include "updater/release/sha256.h"
#include "updater/update_run.h"
#include "updater_ui/model/progress.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;  // the shared bench pieces (bench/common)

// The bench/install generator, with each pack's SHA-256 in the list.
std::string generate(const fs::path& www, const std::string& base_url, std::uint64_t target_bytes,
                     std::size_t& pack_count, std::uint64_t& pack_bytes) {
  std::string items;
  std::uint64_t total = 0;
  fs::create_directories(www / "packs");
  int i = 0;
  for (; total < target_bytes; ++i) {
    const std::string name = "data/pack" + std::to_string(i) + ".bin";
    const std::string url_path = "/packs/pack" + std::to_string(i) + ".zip";
    const bool large = i % 5 == 0;
    const bool compressible = next_rand() % 10 < 4;
    const std::size_t file_size =
        large ? 2'200'000 + next_rand() % 4'000'000 : 8'000 + next_rand() % 1'000'000;
    const std::string primary = make_data(file_size, compressible);
    std::vector<std::pair<std::string, std::string>> files;
    if (i % 4 == 1) {
      for (int k = 0; k < 3; ++k) {
        files.emplace_back("data/extra" + std::to_string(i) + "_" + std::to_string(k) + ".cfg",
                           make_data(2000 + next_rand() % 20000, true));
      }
    }
    files.emplace_back(name, primary);
    const fs::path zip_path = www / ("packs/pack" + std::to_string(i) + ".zip");
    write_zip(zip_path, files, compressible, 0);
    const std::uint64_t size = fs::file_size(zip_path);
    total += size;
    const auto sha = launcher::release::sha256_of_file(zip_path);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(primary.data()), static_cast<uInt>(primary.size())));
    if (!items.empty()) items += ",";
    items += R"({"zip_file":{"url":")" + base_url + url_path + R"(","size":)" + std::to_string(size) +
             R"(,"version":"1","sha256":")" + launcher::release::to_hex(*sha) +
             R"("},"original_file":{"name":")" + name + R"(","size":)" + std::to_string(primary.size()) +
             R"(,"crc32":")" + hex8(crc) + R"(","last_modified":1700000000}})";
  }
  pack_count = static_cast<std::size_t>(i);
  pack_bytes = total;
  return R"({"zip_files":[)" + items + "]}";
}

// Keeps nothing but the time the commit began ("placing files"), so that
// the downloads and the commit can be told apart.
class NullSink : public launcher::ui::ProgressSink {
 public:
  void report_status(std::string_view status) override {
    if (status.rfind("Dosyalar yerleştiriliyor", 0) == 0) commit_start = Clock::now();
  }
  Clock::time_point commit_start{};
  void report_counts(std::uint64_t, std::uint64_t) override {}
  void report_error(std::string_view code, std::string_view detail) override {
    std::cerr << "error " << code << ": " << detail << "\n";
  }
  void report_fraction(float) override {}
};

// One full install into an empty `game`; the signed path checks the list
// body against its record facts and keeps the packs' digests.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double g_last_cpu = 0;     // CPU seconds of the last install (all its threads)
double g_last_commit = 0;  // seconds of the last install's commit

std::string g_ca_pem;  // the run's certificate, with --tls

double install(const std::string& web_url, const fs::path& game, bool signed_path,
               const launcher::release::BodyFacts& facts) {
  fs::remove_all(game);
  fs::create_directories(game);
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  launcher::updater::HttpClientOptions client_options;
  client_options.ca_pem = g_ca_pem;
  launcher::updater::HttpClient client(client_options);
  NullSink sink;
  launcher::ui::TransferCounters counters;
  std::atomic<bool> cancel{false};
  launcher::updater::FileListFetchOptions options;
  if (signed_path) {
    options.check_body = [facts](std::string_view body) -> std::optional<launcher::updater::UpdateError> {
      if (launcher::release::body_matches(facts, body)) return std::nullopt;
      return launcher::updater::UpdateError(launcher::updater::Permanent{"mismatch"});
    };
  }
  auto list = launcher::updater::fetch_file_list(client, web_url, options);
  if (list && !signed_path) {
    for (auto& e : *list) e.pack_sha256.reset();
  }
  const auto r =
      launcher::updater::run_update(std::move(list), client, web_url, game, sink, counters, cancel);
  const double t = seconds_since(start);
  g_last_cpu = cpu_seconds() - cpu_start;
  g_last_commit = seconds_since(sink.commit_start);
  if (r.kind != launcher::updater::UpdateRunResult::Kind::Completed) {
    std::cerr << "run_update did not complete: " << r.reason << "\n";
    std::exit(1);
  }
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Rounds of both paths, alternating, then the medians and their ratio.
void compare(const std::string& web_url, const fs::path& game, int rounds,
             const launcher::release::BodyFacts& facts) {
  std::vector<double> plain, with_hash, plain_cpu, hash_cpu, plain_commit, hash_commit;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first so that neither always follows the other.
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (r % 2 == 0)) {
        plain.push_back(install(web_url, game, false, facts));
        plain_cpu.push_back(g_last_cpu);
        plain_commit.push_back(g_last_commit);
      } else {
        with_hash.push_back(install(web_url, game, true, facts));
        hash_cpu.push_back(g_last_cpu);
        hash_commit.push_back(g_last_commit);
      }
    }
    std::printf("round %d: unsigned %.3f s (cpu %.3f s), signed %.3f s (cpu %.3f s)\n", r + 1, plain.back(),
                plain_cpu.back(), with_hash.back(), hash_cpu.back());
  }
  const double u = median(plain);
  const double s = median(with_hash);
  std::printf("unsigned full install (median of %d): %7.3f s\n", rounds, u);
  std::printf(
      "signed full install   (median of %d): %7.3f s  -> ratio signed/unsigned %.3f (target <= 1.05)\n",
      rounds, s, s / u);
  std::printf("cpu time of an install (median): unsigned %.3f s, signed %.3f s -> ratio %.3f\n",
              median(plain_cpu), median(hash_cpu), median(hash_cpu) / median(plain_cpu));
  // Each round's two installs ran back to back: their ratio is less
  // affected by the machine's drift over the run than the medians are.
  std::vector<double> paired;
  for (std::size_t i = 0; i < plain.size(); ++i) paired.push_back(with_hash[i] / plain[i]);
  std::printf("median of the %d rounds' own ratios: %.3f\n", rounds, median(paired));
  std::printf("of which the commit (median): unsigned %.3f s, signed %.3f s\n", median(plain_commit),
              median(hash_commit));
  const double bu = *std::min_element(plain.begin(), plain.end());
  const double bs = *std::min_element(with_hash.begin(), with_hash.end());
  std::printf("best of %d: unsigned %.3f s, signed %.3f s -> ratio %.3f\n", rounds, bu, bs, bs / bu);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / ("signed_install_bench." + std::to_string(::getpid()));
  std::uint64_t mib = 180;
  int rounds = 5;
  std::string only;  // "signed" or "unsigned": that path alone, for a profile
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::stoull(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--tls") {
      tls = true;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      work = a;
    }
  }
  fs::remove_all(work);
  const int port = free_port();
  const std::string web_url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  if (tls) {
    g_ca_pem = make_loopback_certificate(work / "nginx");
    if (g_ca_pem.empty()) {
      std::cerr << "openssl could not make the certificate\n";
      return 1;
    }
  }
  std::size_t packs = 0;
  std::uint64_t bytes = 0;
  const std::string list = generate(work / "www", web_url, mib * 1024 * 1024, packs, bytes);
  write_text(work / "www/api/client/v3/filelist", list);
  const launcher::release::BodyFacts facts = launcher::release::facts_of(list);
  std::printf("synthetic game: %zu packs, %.1f MiB of packs, over %s\n", packs,
              static_cast<double>(bytes) / 1048576.0, tls ? "https" : "http");
  {
    Nginx nginx(work / "nginx", work / "www", port, tls);
    install(web_url, work / "warm", false, facts);  // page cache and connections warm
    if (only.empty()) {
      compare(web_url, work / "game", rounds, facts);
    } else {
      const bool signed_path = only == "signed";
      std::vector<double> times, cpu;
      for (int r = 0; r < rounds; ++r) {
        times.push_back(install(web_url, work / "game", signed_path, facts));
        cpu.push_back(g_last_cpu);
      }
      std::printf("%s install alone (median of %d): %.3f s, cpu %.3f s\n", only.c_str(), rounds,
                  median(times), median(cpu));
    }
  }
  fs::remove_all(work);
  return 0;
}
