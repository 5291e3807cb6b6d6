// HTTPS against a real TLS server on 127.0.0.1 (openssl s_server) whose
// certificate is signed by a CA made for the test: accepted when that CA is
// the client's root set, refused with the built-in roots or a wrong name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/os.h"
#include "support/scratch.h"
#include "updater/http/http_client.h"

extern char** environ;

namespace launcher::updater {
namespace {

using namespace std::chrono_literals;

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// openssl s_server as a child process, stopped by its process id.
class TlsServer {
 public:
  // The server binds port 0 itself and names the port it got in its output
  // ("ACCEPT 127.0.0.1:PORT"), so no other listener can stand in.
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    const std::filesystem::path out = cert.parent_path() / "s_server.out";
    std::vector<std::string> args = {"openssl", "s_server",    "-www", "-accept",   "127.0.0.1:0",
                                     "-cert",   cert.string(), "-key", key.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, "/usr/bin/openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::string_view prefix = "ACCEPT 127.0.0.1:";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < until) {
      std::ifstream in(out);
      for (std::string line; port_ == 0 && std::getline(in, line) && !in.eof();) {
        if (line.rfind(prefix, 0) == 0)
          port_ = static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size())));
      }
      if (port_ == 0) std::this_thread::sleep_for(20ms);
    }
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  bool running() const { return pid_ > 0 && port_ != 0 && accepts(port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class LoopbackResolver : public Resolver {
 public:
  Result<std::vector<std::string>, IoError> resolve(const std::string&, std::uint16_t) override {
    return std::vector<std::string>{"127.0.0.1"};
  }
};

bool openssl(const std::vector<std::string>& args) {
  const platform::ProcessOutput out = platform::run_process("/usr/bin/openssl", args);
  return out.started && out.exit_status == 0;
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto p = [this](const char* name) { return (dir_ / name).string(); };
    test::write_file(dir_ / "ext.cnf",
                     "subjectAltName=DNS:launcher.test\nbasicConstraints=CA:FALSE\n"
                     "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(),
              {"-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Launcher Test CA"});
    std::vector<std::string> csr = {"req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=launcher.test"});
    ASSERT_TRUE(openssl(ca));
    ASSERT_TRUE(openssl(csr));
    ASSERT_TRUE(
        openssl({"x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                 "-set_serial", "4242", "-days", "2", "-extfile", p("ext.cnf"), "-out", p("srv.pem")}));
    ca_pem_ = test::read_file(dir_ / "ca.pem");
    server_ = std::make_unique<TlsServer>(dir_ / "srv.pem", dir_ / "srv.key");
    ASSERT_TRUE(server_->running());
  }

  std::string url(const char* host) const {
    return std::string("https://") + host + ":" + std::to_string(server_->port()) + "/";
  }

  test::ScratchDir dir_;
  std::string ca_pem_;
  std::unique_ptr<TlsServer> server_;
};

TEST_F(Tls, CertificateFromTheConfiguredRootsIsAccepted) {
  HttpClientOptions o;
  o.ca_pem = ca_pem_;
  o.resolver = std::make_shared<LoopbackResolver>();
  HttpClient trusting(o);
  Request r;
  r.url = url("launcher.test");
  auto resp = trusting.send(r);
  ASSERT_TRUE(resp) << resp.error().describe();
  EXPECT_EQ(resp->status(), 200);
  auto body = resp->read_to_string(1 << 20);
  ASSERT_TRUE(body) << body.error().description;
  EXPECT_NE(body->find("s_server"), std::string::npos);
}

TEST_F(Tls, UnknownIssuerOrWrongNameIsRefused) {
  struct Case {
    bool own_ca;
    const char* host;
  };
  for (const Case c : {Case{false, "launcher.test"}, Case{true, "other.test"}}) {
    HttpClientOptions o;
    if (c.own_ca) o.ca_pem = ca_pem_;  // empty: the built-in root set
    o.resolver = std::make_shared<LoopbackResolver>();
    HttpClient strict(o);
    Request r;
    r.url = url(c.host);
    auto resp = strict.send(r);
    ASSERT_FALSE(resp) << c.host;
    EXPECT_EQ(resp.error().kind, TransportKind::ConnectionFailed) << resp.error().describe();
    const UpdateError e = classify_http_error(resp.error());
    EXPECT_TRUE(e.is_transient());
  }
}

}  // namespace
}  // namespace launcher::updater
