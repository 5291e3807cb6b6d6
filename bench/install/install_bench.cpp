// Full-install benchmark: a synthetic game (about 200 packs, ~180 MiB of
// packs, mixed sizes, a realistic share of compressible data) served by a
// local nginx on 127.0.0.1, installed through run_update, side by side with
// the command-line peer (the same schedule with curl and unzip: six workers
// for packs under 2 MiB, three for the others, curl then unzip into the
// staging folder per pack, then every file renamed into place) and the
// floors (curl --parallel --parallel-max 9 alone, parallel unzip alone, the
// renames alone). Also measured: the peak resident memory of the install
// (run in a child process) and the requests of a second run that finds
// everything current.
//
// Usage: install_bench [work_dir] [--tls]
// The bench starts and stops its own nginx (by process id) and removes its
// work folder at the end.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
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

#include "platform/os.h"
#include "updater/file_list.h"
#include "updater/http/http_client.h"
#include "updater/update_run.h"
#include "updater_ui/model/progress.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLargePack = 2'097'152;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

struct Pack {
  std::string name;  // primary file name below the game folder
  std::string stem;  // staging name
  std::string url_path;
  std::uint64_t size = 0;  // of the zip
  std::vector<std::string> files;
};

std::uint32_t g_seed = 12345;
std::uint32_t next_rand() {
  g_seed = g_seed * 1664525u + 1013904223u;
  return g_seed;
}

// Text-like data (deflates to about a third) or noise (does not deflate).
std::string make_data(std::size_t n, bool compressible) {
  static const char* words[] = {"alpha ", "bravo ",    "charlie ", "delta ",  "echo ",   "foxtrot ",
                                "golf ",  "hotel ",    "india ",   "juliet ", "kilo ",   "lima ",
                                "mike ",  "november ", "oscar ",   "papa ",   "texture", "mesh ",
                                "0.125 ", "1024 ",     "\n",       "{ ",      "} ",      "= "};
  std::string s;
  s.reserve(n + 16);
  if (compressible) {
    while (s.size() < n) {
      s += words[next_rand() % (sizeof words / sizeof *words)];
      if (next_rand() % 4 == 0) s += static_cast<char>('A' + next_rand() % 26);
    }
    s.resize(n);
  } else {
    s.resize(n);
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
      const std::uint32_t r = next_rand();
      std::memcpy(&s[i], &r, 4);
    }
  }
  return s;
}

std::string hex8(std::uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Builds the packs into www/packs and the file list into www/api/...; returns
// the packs.
std::vector<Pack> generate(const fs::path& www, const std::string& base_url, std::uint64_t target_bytes) {
  std::vector<Pack> packs;
  std::string items;
  std::uint64_t total = 0;
  fs::create_directories(www / "packs");
  for (int i = 0; total < target_bytes; ++i) {
    Pack p;
    p.name = "data/pack" + std::to_string(i) + ".bin";
    p.stem = "data_pack" + std::to_string(i) + ".bin.1";
    p.url_path = "/packs/pack" + std::to_string(i) + ".zip";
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
    files.emplace_back(p.name, primary);

    const fs::path zip_path = www / ("packs/pack" + std::to_string(i) + ".zip");
    int error = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (z == nullptr) throw std::runtime_error("zip_open");
    for (const auto& [name, data] : files) {
      zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
      const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx),
                               compressible ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
      p.files.push_back(name);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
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

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, copy[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Runs a program and waits; returns (exit status, peak RSS in KiB).
std::pair<int, long> run_wait(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  if (pid < 0) return {-1, 0};
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ru.ru_maxrss};
}

bool run_tool(const std::vector<std::string>& args) {
  const auto out =
      launcher::platform::run_process(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  return out.started && out.exit_status == 0;
}

class Nginx {
 public:
  Nginx(const fs::path& prefix, const fs::path& www, int port, bool tls) : prefix_(prefix) {
    fs::create_directories(prefix / "logs");
    std::string listen = "listen 127.0.0.1:" + std::to_string(port);
    std::string tls_lines;
    if (tls) {
      listen += " ssl";
      tls_lines = "ssl_certificate " + (prefix / "cert.pem").string() + ";\n ssl_certificate_key " +
                  (prefix / "key.pem").string() + ";\n";
    }
    write_text(prefix / "nginx.conf",
               "user root;\nworker_processes 4;\ndaemon off;\npid " + (prefix / "nginx.pid").string() +
                   ";\nerror_log " + (prefix / "logs/error.log").string() +
                   ";\nevents { worker_connections 256; }\nhttp {\n default_type application/octet-stream;\n"
                   " access_log " +
                   (prefix / "logs/access.log").string() +
                   ";\n sendfile on;\n keepalive_requests 10000;\n server {\n " + listen + ";\n " +
                   tls_lines + " root " + www.string() + ";\n }\n}\n");
    pid_ = spawn({"/usr/sbin/nginx", "-p", prefix.string(), "-c", (prefix / "nginx.conf").string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::size_t pack_requests() const {
    std::ifstream in(prefix_ / "logs/access.log");
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) n += line.find("/packs/") != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  fs::path prefix_;
  pid_t pid_ = -1;
};

// The command-line peer: the same queues and pool sizes, one curl and one
// unzip per pack, then every file renamed into place.
double run_peer(const std::vector<Pack>& packs, const std::string& base_url, const fs::path& game,
                const std::string& cacert) {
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
          if (!run_tool({"/usr/bin/unzip", "-q", "-o", part, "-d", (staging / p.stem).string()})) ok = false;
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
  std::vector<std::string> args = {"/usr/bin/curl",  "-s", "--no-progress-meter", "-f", "--parallel",
                                   "--parallel-max", "9"};
  if (!cacert.empty()) args.insert(args.end(), {"--cacert", cacert});
  for (const Pack& p : packs)
    args.insert(args.end(), {"-o", (dir / (p.stem + ".zip")).string(), base_url + p.url_path});
  const auto start = Clock::now();
  if (!run_tool(args)) std::cerr << "floor download: curl failed\n";
  return seconds_since(start);
}

double floor_extract(const std::vector<Pack>& packs, const fs::path& zips, const fs::path& out) {
  fs::create_directories(out);
  const auto start = Clock::now();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 9; ++w) {
    ts.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < packs.size();) {
        run_tool({"/usr/bin/unzip", "-q", "-o", (zips / (packs[i].stem + ".zip")).string(), "-d",
                  (out / packs[i].stem).string()});
      }
    });
  }
  for (auto& t : ts) t.join();
  return seconds_since(start);
}

double floor_renames(const std::vector<Pack>& packs, const fs::path& staged, const fs::path& game) {
  const auto start = Clock::now();
  for (const Pack& p : packs) {
    for (const std::string& f : p.files) {
      fs::create_directories((game / f).parent_path());
      fs::rename(staged / p.stem / f, game / f);
    }
  }
  return seconds_since(start);
}

class NullSink : public launcher::ui::ProgressSink {
 public:
  void report_status(std::string_view) override {}
  void report_counts(std::uint64_t, std::uint64_t) override {}
  void report_error(std::string_view code, std::string_view detail) override {
    std::cerr << "error " << code << ": " << detail << "\n";
  }
  void report_fraction(float) override {}
};

// Child mode: one update run, as the launcher's worker does it.
int child_run(const std::string& web_url, const fs::path& game, const std::string& cacert) {
  launcher::updater::HttpClientOptions options;
  if (!cacert.empty()) {
    std::ifstream in(cacert);
    std::stringstream ss;
    ss << in.rdbuf();
    options.ca_pem = ss.str();
  }
  launcher::updater::HttpClient client(options);
  NullSink sink;
  launcher::ui::TransferCounters counters;
  std::atomic<bool> cancel{false};
  auto list = launcher::updater::fetch_file_list(client, web_url);
  const auto r =
      launcher::updater::run_update(std::move(list), client, web_url, game, sink, counters, cancel);
  if (r.kind != launcher::updater::UpdateRunResult::Kind::Completed) {
    std::cerr << "run_update did not complete: " << r.reason << "\n";
    return 1;
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--run") {
    return child_run(argv[2], argv[3], argc >= 5 ? argv[4] : "");
  }

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool tls = false;
  std::uint64_t mib = 180;
  fs::path work;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") {
      tls = true;
    } else if (a == "--mib" && i + 1 < argc) {
      mib = std::stoull(argv[++i]);
    } else {
      work = fs::absolute(a);
    }
  }
  if (work.empty()) work = launcher::platform::temp_dir() / ("install-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  const auto self_path = launcher::platform::executable_path();
  const std::string self = self_path ? self_path->string() : fs::absolute(argv[0]).string();

  const int port = free_port();
  const std::string base_url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  std::string cacert;
  if (tls) {
    cacert = (work / "nginx/cert.pem").string();
    fs::create_directories(work / "nginx");
    run_tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
              (work / "nginx/key.pem").string(), "-out", cacert});
  }

  const auto gen_start = Clock::now();
  const std::vector<Pack> packs = generate(work / "www", base_url, mib << 20);
  std::uint64_t bytes = 0, small = 0;
  for (const Pack& p : packs) {
    bytes += p.size;
    small += p.size < kLargePack ? 1 : 0;
  }
  std::printf("synthetic game: %zu packs (%llu under 2 MiB), %.1f MiB of packs, generated in %.1f s\n",
              packs.size(), static_cast<unsigned long long>(small), static_cast<double>(bytes) / 1048576.0,
              seconds_since(gen_start));

  int failures = 0;
  {
    Nginx nginx(work / "nginx", work / "www", port, tls);

    // Warm the server's page cache once so both contenders read from memory.
    std::printf("warm-up download: %.3f s\n", floor_download(packs, base_url, work / "warm", cacert));
    fs::remove_all(work / "warm");

    const fs::path game = work / "game";
    fs::create_directories(game);
    const auto t0 = Clock::now();
    const auto [status, rss_kib] = run_wait({self, "--run", base_url, game.string(), cacert});
    const double ours = seconds_since(t0);
    if (status != 0) ++failures;
    std::printf("run_update done in %.3f s\n", ours);

    const std::size_t before = nginx.pack_requests();
    const auto t1 = Clock::now();
    const auto [status2, rss2] = run_wait({self, "--run", base_url, game.string(), cacert});
    const double second = seconds_since(t1);
    const std::size_t second_requests = nginx.pack_requests() - before;
    if (status2 != 0) ++failures;
    (void)rss2;

    const fs::path peer_game = work / "peer";
    const double peer = run_peer(packs, base_url, peer_game, cacert);
    std::printf("peer done in %.3f s\n", peer);
    const bool identical = same_tree(packs, game, peer_game);

    const double f_dl = floor_download(packs, base_url, work / "floor/zips", cacert);
    const double f_ex = floor_extract(packs, work / "floor/zips", work / "floor/staged");
    const double f_mv = floor_renames(packs, work / "floor/staged", work / "floor/game");

    std::printf("transport: %s\n", tls ? "https (TLS)" : "http");
    std::printf("run_update full install:        %7.3f s  (peak RSS %.1f MiB)\n", ours,
                static_cast<double>(rss_kib) / 1024.0);
    std::printf("curl+unzip peer, same schedule: %7.3f s  -> ratio ours/peer %.2f (target <= 0.80)\n", peer,
                ours / peer);
    std::printf("floor: curl --parallel-max 9:   %7.3f s\n", f_dl);
    std::printf("floor: parallel unzip (9):      %7.3f s\n", f_ex);
    std::printf("floor: renames:                 %7.3f s\n", f_mv);
    std::printf("second run (all current):       %7.3f s, %zu pack requests (target 0)\n", second,
                second_requests);
    std::printf("installed files identical to the peer's: %s\n", identical ? "yes" : "NO");
    if (!identical) ++failures;
  }
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
