// Throughput of HttpClient against the curl command line on loopback.
//
// Starts its own nginx on 127.0.0.1 (private prefix and configuration in a
// temporary folder, stopped by process id at the end), serves a set of
// files, and downloads the whole set: once with HttpClient and 9 threads
// reading bodies in 256 KiB pieces (as the pack download does), once with
// `curl --parallel --parallel-max 9`. Both write nothing to disk. Prints
// both throughputs (best of several rounds) and their ratio.
//
// Usage: bench_http [rounds]   (needs nginx and curl on PATH or /usr/sbin)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "updater/http/http_client.h"

// Hands this process's environment on to nginx through posix_spawn().
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using launcher::updater::HttpClient;
using launcher::updater::HttpClientOptions;
using launcher::updater::Request;

struct BenchFile {
  std::string name;
  std::size_t size;
};

// 9 x 64 MiB plus 27 x 2 MiB makes 36 files and 630 MiB. The large ones come first, so the nine
// client threads start on those, and the last entry is a small file, which main uses as its probe.
std::vector<BenchFile> file_set() {
  std::vector<BenchFile> files;
  for (int i = 0; i < 9; ++i) files.push_back({"large" + std::to_string(i) + ".zip", 64u << 20});
  for (int i = 0; i < 27; ++i) files.push_back({"small" + std::to_string(i) + ".zip", 2u << 20});
  return files;
}

// Fills one 64 KiB block at a time, so a 2 MiB file takes 32 passes; min() cuts the last block
// when the size is not a multiple. The generator comes by reference and keeps advancing, which
// gives successive files different contents.
void write_random(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
  std::vector<std::uint64_t> block(64 * 1024 / 8);
  std::ofstream out(p, std::ios::binary);
  while (size > 0) {
    for (auto& w : block) w = rng();
    const std::size_t n = std::min(size, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// Tries a fixed list of folders in order and returns the first executable match, or an empty
// string.
std::string find_program(const char* name) {
  for (const char* dir :
       {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/", "/opt/homebrew/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Owns one nginx process. A pid of -1 means nothing runs: the destructor then does nothing and
// main's wait loop ends at once.
class Nginx {
 public:
  Nginx(const fs::path& prefix, const fs::path& root, std::uint16_t port) {
    const std::string program = find_program("nginx");
    if (program.empty()) return;
    fs::create_directories(prefix / "conf");
    // The pid file, error log and temporary folders all lie below the prefix, apart from a system
    // nginx's own. The unnamed stream closes at the end of the statement, so the file is complete
    // before nginx starts.
    std::ofstream(prefix / "conf" / "nginx.conf")
        << "daemon off;\nworker_processes 2;\npid " << (prefix / "nginx.pid").string() << ";\n"
        << "error_log " << (prefix / "error.log").string() << " warn;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
        << "  client_body_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  proxy_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  fastcgi_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  uwsgi_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  scgi_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string() << ";\n  }\n}\n";
    fs::create_directories(prefix / "tmp");
    // -e covers the messages nginx writes before it has read error_log from the configuration.
    std::vector<std::string> args = {program,
                                     "-p",
                                     prefix.string(),
                                     "-c",
                                     (prefix / "conf" / "nginx.conf").string(),
                                     "-e",
                                     (prefix / "error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The pid is unspecified after a failed spawn, hence the reset to -1.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and wait for the same pid twice.
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  // Tells only that the process was created; whether it answers is for main's probe to find out.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Gives 20000 to 39999, so the cast cannot truncate: pid 45678 becomes port 25678.
std::uint16_t pick_port() { return static_cast<std::uint16_t>(20000 + (::getpid() % 20000)); }

// Nine threads share one client and take files from a common counter until none are left. Failures
// are reported but do not stop the run; the caller compares `bytes_out` with the expected total.
double run_client(const std::string& base, const std::vector<BenchFile>& files, std::size_t& bytes_out) {
  HttpClientOptions options;
  HttpClient client(options);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<int> failures{0};
  // The clock starts after the client is built but before the threads, so their start-up counts,
  // much as curl's process start does in run_curl.
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 9; ++w) {
    workers.emplace_back([&] {
      std::vector<char> buf(256 * 1024);
      for (;;) {
        // fetch_add gives each index to exactly one thread. Each thread also draws one index past
        // the end, which is its signal to return.
        const std::size_t i = next.fetch_add(1);
        if (i >= files.size()) return;
        Request r;
        r.url = base + "/" + files[i].name;
        r.headers = {{"User-Agent", "Tavrik-Client-Updater/2.0"}};
        auto resp = client.send(r);
        if (!resp) {
          ++failures;
          continue;
        }
        for (;;) {
          // No value means a read error, 0 the end of the body. Bytes read before an error stay in
          // the total.
          auto n = resp->read(buf.data(), buf.size());
          if (!n) {
            ++failures;
            break;
          }
          if (*n == 0) break;
          bytes += *n;
        }
      }
    });
  }
  // The threads use this function's locals by reference, so they must end before the totals are
  // read and the function returns.
  for (auto& t : workers) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failures.load() != 0) std::fprintf(stderr, "HttpClient: %d failed downloads\n", failures.load());
  bytes_out = bytes.load();
  return secs;
}

// One curl process fetches the whole set, so it can reuse connections. --noproxy keeps proxy
// settings in the environment from diverting loopback traffic, and --fail turns HTTP errors into a
// failing exit status.
double run_curl(const std::string& curl, const std::string& base, const std::vector<BenchFile>& files) {
  std::vector<std::string> args = {"--parallel",          "--parallel-max", "9",         "--silent",
                                   "--no-progress-meter", "--fail",         "--noproxy", "*"};
  for (const auto& f : files) {
    // An -o applies to a single URL, so each one gets its own.
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(base + "/" + f.name);
  }
  const auto t0 = Clock::now();
  const launcher::platform::ProcessOutput out = launcher::platform::run_process(curl, args);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!out.started || out.exit_status != 0)
    std::fprintf(stderr, "curl failed (status %d)\n", out.exit_status);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi() yields 0 for text that is not a number, and max() lifts that to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string curl = find_program("curl");
  if (curl.empty()) {
    std::fprintf(stderr, "curl not found\n");
    return 1;
  }
  const fs::path dir = launcher::platform::temp_dir() / ("bench_http_" + std::to_string(::getpid()));
  const fs::path root = dir / "www";
  fs::create_directories(root);
  // nginx workers may run as another user: let them read the files.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const auto files = file_set();
  std::size_t total = 0;
  // The fixed seed makes the served bytes the same on each run.
  std::mt19937_64 rng(42);
  for (const auto& f : files) {
    write_random(root / f.name, f.size, rng);
    total += f.size;
  }

  int status = 0;
  {
    const std::uint16_t port = pick_port();
    Nginx nginx(dir / "nginx", root, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Wait until nginx answers.
    bool up = false;
    // Up to 100 tries with 50 ms pauses, about 5 seconds plus the probes' own time. A probe
    // succeeds once a response arrives; its body is not read.
    for (int i = 0; i < 100 && nginx.started() && !up; ++i) {
      HttpClient probe;
      Request r;
      r.url = base + "/" + files.back().name;
      up = probe.send(r).has_value();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
      std::fprintf(stderr, "nginx did not start (see %s)\n", (dir / "nginx" / "error.log").c_str());
      status = 1;
    } else {
      // Starts far above a real round's time, so the first round replaces it.
      double best_client = 1e9;
      double best_curl = 1e9;
      for (int r = 0; r < rounds; ++r) {
        std::size_t got = 0;
        // Client and curl alternate within a round, so a slow spell on the machine is less likely
        // to hit just one of them.
        const double c = run_client(base, files, got);
        if (got != total) std::fprintf(stderr, "HttpClient received %zu of %zu bytes\n", got, total);
        const double k = run_curl(curl, base, files);
        best_client = std::min(best_client, c);
        best_curl = std::min(best_curl, k);
        std::printf("round %d: HttpClient %.3f s, curl %.3f s\n", r + 1, c, k);
      }
      const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
      std::printf("files: %zu, %.0f MiB, 9 parallel downloads, best of %d rounds\n", files.size(), mib,
                  rounds);
      std::printf("HttpClient: %.0f MiB/s\n", mib / best_client);
      std::printf("curl --parallel --parallel-max 9: %.0f MiB/s\n", mib / best_curl);
      // Times are inverse to throughput, so curl's time goes on top: 0.60 s against 0.50 s prints
      // 1.20, and above 1 HttpClient is faster.
      std::printf("ratio HttpClient/curl: %.2f\n", best_curl / best_client);
    }
  }
  std::error_code ec;
  // Runs after the block above has stopped nginx, which had its files and log in this folder. With
  // the error code, a failed removal neither throws nor changes the exit status.
  fs::remove_all(dir, ec);
  return status;
}
