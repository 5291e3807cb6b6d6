/*
 * Supplies repeatable test data, packs it into zips and runs the child processes that serve it.
 * Data draws on one process-wide random state, so its bytes depend on the order of calls. For TLS
 * the certificate has to be made first, in the same prefix the server object gets, because the
 * server's configuration only names those files. The server's log then provides the request
 * counts, and its destructor ends the process.
 */
#include "bench_common.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

namespace {
std::uint32_t g_seed = 12345;
}  // namespace

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// One linear congruential step; unsigned arithmetic wraps modulo 2^32. The state has no lock, so
// draws belong on one thread.
std::uint32_t next_rand() {
  g_seed = g_seed * 1664525u + 1013904223u;
  return g_seed;
}

std::string make_data(std::size_t n, bool compressible) {
  static const char* words[] = {"alpha ", "bravo ",    "charlie ", "delta ",  "echo ",   "foxtrot ",
                                "golf ",  "hotel ",    "india ",   "juliet ", "kilo ",   "lima ",
                                "mike ",  "november ", "oscar ",   "papa ",   "texture", "mesh ",
                                "0.125 ", "1024 ",     "\n",       "{ ",      "} ",      "= "};
  std::string s;
  // The text loop's last pass starts below n and adds at most 10 bytes, "november " plus one
  // letter, so the 16 spare bytes prevent a reallocation.
  s.reserve(n + 16);
  if (compressible) {
    while (s.size() < n) {
      s += words[next_rand() % (sizeof words / sizeof *words)];
      if (next_rand() % 4 == 0) s += static_cast<char>('A' + next_rand() % 26);
    }
    s.resize(n);
  } else {
    s.resize(n);
    // Only whole 4-byte groups are filled. For n = 10, two draws cover bytes 0 to 7 and the last
    // two keep the zeros from resize().
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
      const std::uint32_t r = next_rand();
      std::memcpy(&s[i], &r, 4);
    }
  }
  return s;
}

std::string hex8(std::uint32_t v) {
  // Eight digits and the terminating NUL; 255 gives "000000ff".
  char b[9];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

void write_zip(const fs::path& zip_path, const std::vector<std::pair<std::string, std::string>>& files,
               bool deflate, std::uint32_t level) {
  int error = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open");
  for (const auto& [name, data] : files) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close(), so the
    // strings in `files` must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             level);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which makes bind() pick a free one; getsockname() then reads it
  // back.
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
  // argv needs writable pointers. They point into `copy`, which is complete before the first is
  // taken, since a growing vector could move short strings.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, copy[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::string make_loopback_certificate(const fs::path& prefix) {
  fs::create_directories(prefix);
  const pid_t pid = spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                           "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                           (prefix / "key.pem").string(), "-out", (prefix / "cert.pem").string()});
  int status = 0;
  // The pid test comes first: waitpid(-1) would wait for whichever child ends next.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {};
  std::ifstream in(prefix / "cert.pem");
  std::stringstream pem;
  pem << in.rdbuf();
  return pem.str();
}

Nginx::Nginx(const fs::path& prefix, const fs::path& www, int port, bool tls) : prefix_(prefix) {
  fs::create_directories(prefix / "logs");
  std::string listen = "listen 127.0.0.1:" + std::to_string(port);
  std::string tls_lines;
  if (tls) {
    listen += " ssl";
    tls_lines = "ssl_certificate " + (prefix / "cert.pem").string() + ";\n ssl_certificate_key " +
                (prefix / "key.pem").string() + ";\n";
  }
  // "daemon off" keeps nginx's master in the spawned process, so the stored pid is the one to
  // signal.
  write_text(prefix / "nginx.conf",
             "user root;\nworker_processes 4;\ndaemon off;\npid " + (prefix / "nginx.pid").string() +
                 ";\nerror_log " + (prefix / "logs/error.log").string() +
                 ";\nevents { worker_connections 256; }\nhttp {\n default_type application/octet-stream;\n"
                 " access_log " +
                 (prefix / "logs/access.log").string() +
                 ";\n sendfile on;\n keepalive_requests 10000;\n server {\n " + listen + ";\n " + tls_lines +
                 " root " + www.string() + ";\n }\n}\n");
  pid_ = spawn({"/usr/sbin/nginx", "-p", prefix.string(), "-c", (prefix / "nginx.conf").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// SIGQUIT lets nginx finish open requests, and waitpid() reaps it. The guard matters because
// kill(-1) would signal other processes.
Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Counts over the whole log, so a caller wanting one phase subtracts an earlier count. An absent
// log gives 0.
std::size_t Nginx::pack_requests() const {
  std::ifstream in(prefix_ / "logs/access.log");
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.find("/packs/") != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace bench
