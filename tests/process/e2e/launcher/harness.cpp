// End-to-end harness; see harness.h. Relies on the nginx configuration
// template of the demo (demo/nginx/nginx.conf.in) and the loopback
// certificates made at configure time (E2E_TLS_DIR).
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/scratch.h"

extern char** environ;

namespace e2e {

// A file that cannot be opened gives an empty string, so callers may read a log that has not been
// written yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the program without waiting and returns its process id, or -1 on failure. The caller has
// to reap the child, normally through wait_for.
pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const EnvChanges& env,
            const fs::path& output) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    // Inherited entries named in env are left out first, so a changed variable does not appear
    // twice and one without a value disappears.
    if (env.count(key) == 0) env_strings.push_back(entry);
  }
  for (const auto& [key, value] : env) {
    if (value) env_strings.push_back(key + "=" + *value);
  }
  std::vector<char*> envp;
  // The pointers are taken only after the list of strings is complete, because a growing vector
  // moves its strings and would leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error duplicates the descriptor opened just before, so both streams share one file
  // position and do not overwrite each other. The order of the two actions matters.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Leaves finished false for an invalid process id, a failed waitpid or a timeout. After a timeout
// the child is killed and reaped, so it does not go on holding a port or a file.
Exit wait_for(pid_t pid, std::chrono::milliseconds limit) {
  Exit result;
  if (pid <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result.finished = true;
      // Death by a signal is reported as in a shell: signal 11 gives 139, which a test for status
      // 0 also rejects.
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return result;
    }
    if (r < 0) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return result;
}

int port() { return E2E_PORT; }
std::string base_url() { return "https://127.0.0.1:" + std::to_string(E2E_PORT); }

namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool accepts(int p) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(p));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Nginx::Nginx(fs::path prefix, fs::path root, std::string extra)
    : prefix_(std::move(prefix)), root_(std::move(root)), extra_(std::move(extra)) {}

Nginx::~Nginx() { stop(); }

bool Nginx::start() {
  fs::create_directories(prefix_ / "tmp");
  std::string conf = read_file(E2E_NGINX_TEMPLATE);
  const std::string tls = E2E_TLS_DIR;
  replace_all(conf, "@PREFIX@", prefix_.string());
  replace_all(conf, "@PORT@", std::to_string(port()));
  replace_all(conf, "@ROOT@", root_.string());
  replace_all(conf, "@CERT@", tls + "/server.pem");
  replace_all(conf, "@KEY@", tls + "/server.key");
  // Inserted last, so the extra text is taken as it stands and the placeholders above are not
  // replaced inside it.
  replace_all(conf, "@EXTRA@", extra_);
  {
    // The block closes the stream, which puts the whole configuration on disk before nginx is
    // started.
    std::ofstream out(prefix_ / "nginx.conf", std::ios::binary | std::ios::trunc);
    out << conf;
  }
  // nginx writes its pid file once its listening socket is open: a listener
  // on the port counts only together with our own process id in that file
  // (a leftover server on the port would pass a bare connect).
  const fs::path pid_file = prefix_ / "nginx.pid";
  std::error_code ec;
  fs::remove(pid_file, ec);
  pid_ = spawn(E2E_NGINX,
               {"-p", prefix_.string(), "-e", (prefix_ / "error.log").string(), "-c",
                (prefix_ / "nginx.conf").string()},
               {}, prefix_ / "stdout.log");
  // Nothing was started, and a pid_ of -1 makes a later stop() do nothing.
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(pid_file) && read_file(pid_file) == std::to_string(pid_) + "\n" && accepts(port()))
      return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up (port taken, bad configuration)
      // The waitpid above has already reaped the process. Clearing the id keeps stop() from
      // signalling a number that the system may have given to another process.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a timeout pid_ stays set, so stop() or the destructor still ends the process.
  return false;
}

// Gives nginx no chance to finish open transfers, unlike stop(), which sends SIGTERM first. Both
// clear pid_, so calling either one again is harmless.
void Nginx::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void Nginx::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_for(pid_, std::chrono::seconds(3));  // kills and reaps it when it lingers
  pid_ = -1;
}

std::vector<Hit> Nginx::hits() const {
  std::vector<Hit> out;
  std::ifstream in(prefix_ / "access.log");
  std::string line;
  while (std::getline(in, line)) {
    // 200 GET "/packs/x.zip" "bytes=10-" 1234
    Hit h;
    std::istringstream ls(line);
    ls >> h.status >> h.method;
    const auto q1 = line.find('"');
    const auto q2 = line.find('"', q1 + 1);
    const auto q3 = line.find('"', q2 + 1);
    const auto q4 = line.find('"', q3 + 1);
    // A line without all four quotes, such as one still being written, is skipped.
    if (q4 == std::string::npos) continue;
    // nginx writes bytes outside ASCII as \xHH.
    const std::string raw = line.substr(q1 + 1, q2 - q1 - 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both hex digits must lie inside the string. Adding 3 here and 1 in the loop passes the
      // four characters, so "\xC3\xBC" becomes the two UTF-8 bytes of "ü".
      if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
        h.uri += static_cast<char>(std::stoi(raw.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        h.uri += raw[i];
      }
    }
    h.range = line.substr(q3 + 1, q4 - q3 - 1);
    h.bytes = std::stoull(line.substr(q4 + 1));
    out.push_back(h);
  }
  return out;
}

std::string Nginx::error_log() const { return read_file(prefix_ / "error.log"); }

namespace {

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes in each
// run. Such data hardly compresses, which keeps the big pack large enough to be interrupted.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string text_lines(std::size_t n, const std::string& word) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += word + " " + std::to_string(i) + "\n";
  // Cuts the text to exactly n bytes, so the last line may be incomplete.
  s.resize(n);
  return s;
}

void put(const fs::path& dir, const std::string& rel, const std::string& data, std::int64_t mtime) {
  launcher::test::write_file(dir / rel, data);
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(mtime));
  // Set after writing, because the write itself changes the time. The file clock may count from
  // another epoch, hence the conversion.
  fs::last_write_time(dir / rel, std::chrono::file_clock::from_sys(sys));
}

}  // namespace

// The first five files get the same bytes and times in both versions, so an update has no reason
// to fetch them. Fixed times also make a build independent of when the test runs.
void write_game_build(const fs::path& dir, int version) {
  constexpr std::int64_t kV1 = 1700000000, kV2 = 1710000000;
  fs::create_directories(dir);
  fs::copy_file(E2E_VELK, dir / "velk.dylib", fs::copy_options::overwrite_existing);
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(kV1));
  fs::last_write_time(dir / "velk.dylib", std::chrono::file_clock::from_sys(sys));
  put(dir, "duskdata.bin", text_lines(400 * 1024, "duskdata"), kV1 + 1);
  put(dir, "sound/wind.ogg", random_bytes(90 * 1024, 7), kV1 + 2);
  put(dir, "docs/oku beni ü.txt", "Duskmoor demo\n", kV1 + 3);
  put(dir, "empty.cfg", "", kV1 + 4);
  if (version == 1) {
    put(dir, "maps/zone1.map", text_lines(64 * 1024, "zone-one"), kV1 + 5);
    put(dir, "textures/big.tex", random_bytes(3 * 1024 * 1024, 11), kV1 + 6);
  } else {
    // Changes the letters but not the length, and the big texture also keeps its size under a new
    // seed. A comparison by size alone would miss both changes.
    put(dir, "maps/zone1.map", text_lines(64 * 1024, "zone-ONE"), kV2 + 5);
    put(dir, "textures/big.tex", random_bytes(3 * 1024 * 1024, 12), kV2 + 6);
    put(dir, "maps/zone2.map", text_lines(32 * 1024, "zone-two"), kV2 + 7);
  }
}

// Waits up to 30 seconds for the tool and prints its output only when it fails. The process id in
// the log's name keeps test programs that run side by side apart.
bool publish(const std::vector<std::string>& args) {
  const fs::path out = fs::temp_directory_path() / ("e2e-publish-" + std::to_string(::getpid()) + ".log");
  const pid_t pid = spawn(launcher::test::bin_dir() / "publish", args, {}, out);
  const Exit e = wait_for(pid, std::chrono::seconds(30));
  if (!e.finished || e.status != 0) std::fprintf(stderr, "publish failed:\n%s\n", read_file(out).c_str());
  std::error_code ec;
  fs::remove(out, ec);
  return e.finished && e.status == 0;
}

}  // namespace e2e
