// Full-install benchmark: a synthetic game served by a local nginx on
// 127.0.0.1 (http or TLS), installed through run_update in a child process,
// side by side with two command-line peers in the same schedule (six workers
// for packs under 2 MiB, three for the others; per pack curl, then unzip or
// bsdtar into the staging folder; then every file renamed into place) and
// the floors (curl --parallel --parallel-max 9 alone, parallel unzip alone,
// the renames and staging-folder removals alone, and for the second run the
// list transfer plus a stat() loop). Also measured: the peak resident memory
// of the install and the requests of a second run that finds everything
// current. It prints the ratios of the same run.
//
// Usage: install_bench [work_dir] [--tls] [--packs N] [--mib M] [--no-peers]
//                      [--no-floors] [--wrap 'CMD ...'] [--wrap-second 'CMD ...']
// --packs N (up to 20,000): one file per pack, the first a 154 MiB file.
// --wrap runs the first install under CMD (perf record ..., for a profile);
// --wrap-second does the same for the second run, the one that finds
// everything current (its time then includes CMD's own cost).
// The bench starts and stops its own nginx (by process id) and removes its
// work folder at the end.
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "platform/os.h"
#include "updater/file_list.h"
#include "updater/http/http_client.h"
#include "updater/update_run.h"
#include "updater_ui/model/progress.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;  // the shared bench pieces (bench/common)

constexpr std::uint64_t kLargePack = 2'097'152;

struct Pack {
  std::string name;  // primary file name below the game folder
  std::string stem;  // staging name
  std::string url_path;
  std::uint64_t size = 0;  // of the zip
  std::vector<std::string> files;
};

// Text-like and noise pieces mixed so that fast deflate keeps a little
// over half (the game's largest file is 154 MiB and packs to 83 MiB).
std::string make_mixed(std::size_t n, std::size_t piece) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += make_data(std::min<std::size_t>(piece, n - s.size()), next_rand() % 100 < 50);
  return s;
}

// The shape of a generated game.
struct Shape {
  std::uint64_t target_bytes = 0;  // of packs
  std::size_t packs = 0;           // 0: the mixed game (sizes decide the count)
};

// Builds the packs into www/packs and the file list into www/api/...; returns
// the packs. With a pack count: one file per pack, pack 0 the 154 MiB
// largest file (deflated), the others small (40 % deflated mixed data, the
// rest stored noise) sharing what is left of the target evenly, within
// ±80 %; deflated at level 1, which keeps generating 20,000 packs short.
// Without: the mixed game (a fifth of the packs 2-6 MiB, every fourth pack
// with three extra files), packs added until the target is reached.
std::vector<Pack> generate(const fs::path& www, const std::string& base_url, const Shape& shape) {
  std::vector<Pack> packs;
  std::string items;
  std::uint64_t total = 0;
  fs::create_directories(www / "packs");
  constexpr std::size_t kLargestFile = 154u << 20;
  constexpr std::uint64_t kLargestPack = 83u << 20;  // about what it deflates to
  const std::uint64_t small_budget =
      shape.packs > 1 && shape.target_bytes > kLargestPack ? shape.target_bytes - kLargestPack : 0;
  const std::uint64_t small_mean =
      shape.packs > 1 ? std::max<std::uint64_t>(small_budget / (shape.packs - 1), 2000) : 0;
  for (std::size_t i = 0; shape.packs > 0 ? i < shape.packs : total < shape.target_bytes; ++i) {
    Pack p;
    p.name = "data/pack" + std::to_string(i) + ".bin";
    p.stem = "data_pack" + std::to_string(i) + ".bin.1";
    p.url_path = "/packs/pack" + std::to_string(i) + ".zip";
    bool compressible = next_rand() % 10 < 4;
    std::string primary;
    if (shape.packs > 0 && i == 0) {
      primary = make_mixed(kLargestFile, 65'536);
      compressible = true;
    } else if (shape.packs > 0) {
      // Stored noise costs its size in the pack, deflated mixed data a
      // little over half.
      const std::uint64_t packed = small_mean / 5 + next_rand() % (small_mean * 8 / 5 + 1);
      primary = compressible ? make_mixed(static_cast<std::size_t>(packed * 185 / 100), 4096)
                             : make_data(static_cast<std::size_t>(packed), false);
    } else {
      const bool large = i % 5 == 0;
      const std::size_t file_size =
          large ? 2'200'000 + next_rand() % 4'000'000 : 8'000 + next_rand() % 1'000'000;
      primary = make_data(file_size, compressible);
    }
    std::vector<std::pair<std::string, std::string>> files;
    if (shape.packs == 0 && i % 4 == 1) {
      for (int k = 0; k < 3; ++k) {
        files.emplace_back("data/extra" + std::to_string(i) + "_" + std::to_string(k) + ".cfg",
                           make_data(2000 + next_rand() % 20000, true));
      }
    }
    files.emplace_back(p.name, primary);

    const fs::path zip_path = www / ("packs/pack" + std::to_string(i) + ".zip");
    write_zip(zip_path, files, compressible, shape.packs > 0 ? 1 : 0);
    for (const auto& f : files) p.files.push_back(f.first);
    p.size = fs::file_size(zip_path);
    total += p.size;

    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(primary.data()), static_cast<uInt>(primary.size())));
    if (!items.empty()) items += ",";
    items += R"({"zip_file":{"url":")" + base_url + p.url_path + R"(","size":)" + std::to_string(p.size) +
             R"(,"version":"1"},"original_file":{"name":")" + p.name + R"(","size":)" +
             std::to_string(primary.size()) + R"(,"crc32":")" + hex8(crc) +
             R"(","last_modified":1700000000}})";
    packs.push_back(std::move(p));
  }
  write_text(www / "api/client/v3/filelist", R"({"zip_files":[)" + items + "]}");
  return packs;
}

// Runs a program and waits; returns its exit status.
int run_wait(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The peak resident memory of this process's own address space in KiB
// (VmHWM). The rusage figure is no use here: a child started with
// posix_spawn (vfork) inherits the parent's high-water mark through exec.
long own_peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

long read_number(const fs::path& p) {
  std::ifstream in(p);
  long v = 0;
  in >> v;
  return v;
}

bool run_tool(const std::vector<std::string>& args) {
  const auto out =
      launcher::platform::run_process(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  return out.started && out.exit_status == 0;
}

// How a peer unpacks one pack: unzip, or bsdtar (libarchive).
enum class Unpacker { Unzip, Bsdtar };

bool unpack_with(Unpacker tool, const std::string& zip, const fs::path& dir) {
  if (tool == Unpacker::Unzip) return run_tool({"/usr/bin/unzip", "-q", "-o", zip, "-d", dir.string()});
  std::error_code ec;
  fs::create_directories(dir, ec);
  return run_tool({"/usr/bin/bsdtar", "-x", "-f", zip, "-C", dir.string()});
}

// The command-line peer: the same queues and pool sizes, one curl and one
// unzip (or bsdtar) per pack, then every file renamed into place.
double run_peer(const std::vector<Pack>& packs, const std::string& base_url, const fs::path& game,
                const std::string& cacert, Unpacker tool) {
  const auto start = Clock::now();
  std::vector<const Pack*> small, large;
  for (const Pack& p : packs) (p.size < kLargePack ? small : large).push_back(&p);
  std::stable_sort(small.begin(), small.end(), [](auto* a, auto* b) { return a->size < b->size; });
  std::stable_sort(large.begin(), large.end(), [](auto* a, auto* b) { return a->size > b->size; });
  const fs::path staging = game / "_update";
  fs::create_directories(staging);
  std::atomic<bool> ok{true};
  auto pool = [&](const std::vector<const Pack*>& q, std::size_t workers) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> ts;
    for (std::size_t w = 0; w < std::min(workers, q.size()); ++w) {
      ts.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < q.size();) {
          const Pack& p = *q[i];
          const std::string part = (staging / (p.stem + ".zip.part")).string();
          std::vector<std::string> curl = {"/usr/bin/curl", "-s", "-f", "-o", part, base_url + p.url_path};
          if (!cacert.empty()) curl.insert(curl.begin() + 1, {"--cacert", cacert});
          if (!run_tool(curl)) ok = false;
          if (!unpack_with(tool, part, staging / p.stem)) ok = false;
          fs::remove(part);
        }
      });
    }
    for (auto& t : ts) t.join();
  };
  std::thread a([&] { pool(small, 6); });
  std::thread b([&] { pool(large, 3); });
  a.join();
  b.join();
  for (const Pack& p : packs) {
    for (const std::string& f : p.files) {
      fs::create_directories((game / f).parent_path());
      fs::rename(staging / p.stem / f, game / f);
    }
  }
  fs::remove_all(staging);
  if (!ok) std::cerr << "peer: a tool failed\n";
  return seconds_since(start);
}

double floor_download(const std::vector<Pack>& packs, const std::string& base_url, const fs::path& dir,
                      const std::string& cacert) {
  fs::create_directories(dir);
  // The transfers go in a config file: 20,000 of them overflow a command line.
  const fs::path config = dir / "curl.config";
  {
    std::ofstream out(config);
    for (const Pack& p : packs)
      out << "url = \"" << base_url << p.url_path << "\"\noutput = \"" << (dir / (p.stem + ".zip")).string()
          << "\"\n";
  }
  std::vector<std::string> args = {
      "/usr/bin/curl", "-s", "--no-progress-meter", "-f", "--parallel", "--parallel-max", "9", "-K",
      config.string()};
  if (!cacert.empty()) args.insert(args.end(), {"--cacert", cacert});
  const auto start = Clock::now();
  if (!run_tool(args)) std::cerr << "floor download: curl failed\n";
  return seconds_since(start);
}

double floor_extract(const std::vector<Pack>& packs, const fs::path& zips, const fs::path& out) {
  fs::create_directories(out);
  const auto start = Clock::now();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 9; ++w) {
    ts.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < packs.size();) {
        if (!run_tool({"/usr/bin/unzip", "-qq", "-o", (zips / (packs[i].stem + ".zip")).string(), "-d",
                       (out / packs[i].stem).string()}))
          ++failed;
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed > 0) std::cerr << "floor unzip: " << failed.load() << " packs failed\n";
  return seconds_since(start);
}

// Every file renamed into place and each pack's staging folder removed, on
// one thread (what the commit has to do at the least).
double floor_renames(const std::vector<Pack>& packs, const fs::path& staged, const fs::path& game) {
  const auto start = Clock::now();
  std::size_t failed = 0;
  for (const Pack& p : packs) {
    std::error_code ec;
    for (const std::string& f : p.files) {
      fs::create_directories((game / f).parent_path(), ec);
      fs::rename(staged / p.stem / f, game / f, ec);
      failed += ec ? 1 : 0;
    }
    fs::remove_all(staged / p.stem, ec);
  }
  if (failed > 0) std::cerr << "floor renames: " << failed << " files missing\n";
  return seconds_since(start);
}

// The least a run that finds everything current can do: fetch the list
// (one curl) and stat() every listed file.
double floor_noop(const std::vector<Pack>& packs, const std::string& base_url, const fs::path& game,
                  const std::string& cacert) {
  const auto start = Clock::now();
  std::vector<std::string> args = {
      "/usr/bin/curl", "-s", "-f", "-o", "/dev/null", base_url + "/api/client/v3/filelist"};
  if (!cacert.empty()) args.insert(args.begin() + 1, {"--cacert", cacert});
  if (!run_tool(args)) std::cerr << "floor no-op: curl failed\n";
  std::size_t present = 0;
  for (const Pack& p : packs) {
    struct stat st {};
    present += ::stat((game / p.name).c_str(), &st) == 0 ? 1 : 0;
  }
  if (present != packs.size()) std::cerr << "floor no-op: files missing\n";
  return seconds_since(start);
}

// Child mode: one update run, as the launcher's worker does it.
int child_run(const std::string& web_url, const fs::path& game, const std::string& cacert,
              const fs::path& rss_file) {
  launcher::updater::HttpClientOptions options;
  if (!cacert.empty()) {
    std::ifstream in(cacert);
    std::stringstream ss;
    ss << in.rdbuf();
    options.ca_pem = ss.str();
  }
  launcher::updater::HttpClient client(options);
  // The launcher's own reporter (history, counters, error log), without a window.
  launcher::ui::ProgressReporter reporter(launcher::ui::ProgressState{}, {});
  std::atomic<bool> cancel{false};
  auto list = launcher::updater::fetch_file_list(client, web_url);
  const auto r = launcher::updater::run_update(std::move(list), client, web_url, game, reporter,
                                               reporter.counters(), cancel);
  if (r.kind != launcher::updater::UpdateRunResult::Kind::Completed) {
    const auto log = reporter.error_log_text();
    std::cerr << "run_update did not complete: " << r.reason << "\n" << (log ? *log : std::string()) << "\n";
    return 1;
  }
  if (!rss_file.empty()) std::ofstream(rss_file) << own_peak_rss_kib() << "\n";
  return 0;
}

bool same_tree(const std::vector<Pack>& packs, const fs::path& a, const fs::path& b) {
  for (const Pack& p : packs) {
    for (const std::string& f : p.files) {
      std::ifstream x(a / f, std::ios::binary), y(b / f, std::ios::binary);
      std::stringstream sx, sy;
      sx << x.rdbuf();
      sy << y.rdbuf();
      if (sx.str() != sy.str()) return false;
    }
  }
  return true;
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--run") {
    return child_run(argv[2], argv[3], argc >= 5 ? argv[4] : "", argc >= 6 ? argv[5] : "");
  }

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool tls = false;
  bool peers = true;
  bool floors = true;
  Shape shape;
  std::uint64_t mib = 0;
  std::vector<std::string> wrap;
  std::vector<std::string> wrap_second;
  fs::path work;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") {
      tls = true;
    } else if (a == "--mib" && i + 1 < argc) {
      mib = std::stoull(argv[++i]);
    } else if (a == "--packs" && i + 1 < argc) {
      shape.packs = std::stoull(argv[++i]);
    } else if (a == "--no-peers") {
      peers = false;
    } else if (a == "--no-floors") {
      floors = false;
    } else if (a == "--wrap" && i + 1 < argc) {
      wrap = split_words(argv[++i]);
    } else if (a == "--wrap-second" && i + 1 < argc) {
      wrap_second = split_words(argv[++i]);
    } else if (a.starts_with("--")) {
      std::cerr << "usage: install_bench [work_dir] [--tls] [--packs N] [--mib M] [--no-peers] [--no-floors] "
                   "[--wrap 'CMD ...'] [--wrap-second 'CMD ...']\n";
      return 2;
    } else {
      work = fs::absolute(a);
    }
  }
  if (shape.packs > 20'000) shape.packs = 20'000;
  // Without a size: the mixed game of 180 MiB, or for a pack count the
  // largest file plus about 62 KiB a pack, at least 172 MiB in all.
  if (mib == 0) mib = shape.packs == 0 ? 180 : std::max<std::uint64_t>(172, 83 + shape.packs * 62 / 1024);
  shape.target_bytes = mib << 20;
  if (work.empty()) work = launcher::platform::temp_dir() / ("install-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  const auto self_path = launcher::platform::executable_path();
  const std::string self = self_path ? self_path->string() : fs::absolute(argv[0]).string();

  const int port = free_port();
  const std::string base_url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  std::string cacert;
  if (tls) {
    if (make_loopback_certificate(work / "nginx").empty()) {
      std::cerr << "openssl could not make the certificate\n";
      return 1;
    }
    cacert = (work / "nginx/cert.pem").string();
  }

  const auto gen_start = Clock::now();
  const std::vector<Pack> packs = generate(work / "www", base_url, shape);
  std::uint64_t bytes = 0, small = 0, largest = 0;
  for (const Pack& p : packs) {
    bytes += p.size;
    small += p.size < kLargePack ? 1 : 0;
    largest = std::max(largest, p.size);
  }
  std::printf(
      "synthetic game: %zu packs (%llu under 2 MiB), %.1f MiB of packs, largest pack %.1f MiB, generated in "
      "%.1f s\n",
      packs.size(), static_cast<unsigned long long>(small), static_cast<double>(bytes) / 1048576.0,
      static_cast<double>(largest) / 1048576.0, seconds_since(gen_start));

  int failures = 0;
  {
    Nginx nginx(work / "nginx", work / "www", port, tls);

    // Warm the server's page cache once so every contender reads from memory.
    std::printf("warm-up download: %.3f s\n", floor_download(packs, base_url, work / "warm", cacert));
    fs::remove_all(work / "warm");

    const fs::path game = work / "game";
    fs::create_directories(game);
    std::vector<std::string> child = wrap;
    const fs::path rss_file = work / "peak-rss";
    for (const std::string& a :
         {self, std::string("--run"), base_url, game.string(), cacert, rss_file.string()})
      child.push_back(a);
    const auto t0 = Clock::now();
    const int status = run_wait(child);
    const double ours = seconds_since(t0);
    const long rss_kib = read_number(rss_file);
    if (status != 0) ++failures;
    std::printf("run_update done in %.3f s\n", ours);

    // The second run and its floor take tens of milliseconds, less than what
    // one run varies by, so both are taken several times, alternately, and
    // their medians compared (once under --wrap-second, for a profile).
    const std::size_t before = nginx.pack_requests();
    std::vector<std::string> child2 = wrap_second;
    for (const std::string& a : {self, std::string("--run"), base_url, game.string(), cacert})
      child2.push_back(a);
    const int noop_rounds = wrap_second.empty() ? 7 : 1;
    std::vector<double> seconds, floors_noop;
    for (int r = 0; r < noop_rounds; ++r) {
      const auto t1 = Clock::now();
      if (run_wait(child2) != 0) ++failures;
      seconds.push_back(seconds_since(t1));
      floors_noop.push_back(floor_noop(packs, base_url, game, cacert));
    }
    const std::size_t second_requests = nginx.pack_requests() - before;
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double second = median(seconds);
    const double f_noop = median(floors_noop);

    double peer_unzip = 0, peer_bsdtar = 0;
    if (peers) {
      peer_unzip = run_peer(packs, base_url, work / "peer-unzip", cacert, Unpacker::Unzip);
      std::printf("curl + unzip peer done in %.3f s\n", peer_unzip);
      if (!same_tree(packs, game, work / "peer-unzip")) {
        std::printf("installed files differ from the curl + unzip peer's\n");
        ++failures;
      }
      fs::remove_all(work / "peer-unzip");
      peer_bsdtar = run_peer(packs, base_url, work / "peer-bsdtar", cacert, Unpacker::Bsdtar);
      std::printf("curl + bsdtar peer done in %.3f s\n", peer_bsdtar);
      if (!same_tree(packs, game, work / "peer-bsdtar")) {
        std::printf("installed files differ from the curl + bsdtar peer's\n");
        ++failures;
      }
      fs::remove_all(work / "peer-bsdtar");
    }

    double f_dl = 0, f_ex = 0, f_mv = 0;
    if (floors) {
      f_dl = floor_download(packs, base_url, work / "floor/zips", cacert);
      f_ex = floor_extract(packs, work / "floor/zips", work / "floor/staged");
      fs::remove_all(work / "floor/zips");
      f_mv = floor_renames(packs, work / "floor/staged", work / "floor/game");
    }

    std::printf("transport: %s, %zu packs, %.1f MiB\n", tls ? "https (TLS)" : "http", packs.size(),
                static_cast<double>(bytes) / 1048576.0);
    std::printf("run_update full install:           %8.3f s  (peak RSS %.1f MiB)\n", ours,
                static_cast<double>(rss_kib) / 1024.0);
    if (peers) {
      std::printf("curl + unzip peer, same schedule:  %8.3f s  -> ours/peer %.2f\n", peer_unzip,
                  ours / peer_unzip);
      std::printf("curl + bsdtar peer, same schedule: %8.3f s  -> ours/peer %.2f\n", peer_bsdtar,
                  ours / peer_bsdtar);
    }
    if (floors) {
      std::printf("floor: curl --parallel-max 9:      %8.3f s  -> ours/floor %.2f\n", f_dl, ours / f_dl);
      std::printf("floor: parallel unzip (9):         %8.3f s\n", f_ex);
      std::printf("floor: renames + folder removals:  %8.3f s  (one thread)\n", f_mv);
    }
    std::printf("second run (all current, median of %d): %8.3f s, %zu pack requests\n", noop_rounds, second,
                second_requests);
    std::printf("floor: list transfer + stat loop:  %8.3f s  -> second/floor %.2f\n", f_noop,
                second / f_noop);
  }
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
