// Pieces the install benchmarks share: timing, the seeded generator of the
// synthetic game's data, pack writing, and a local nginx on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t);

// Writes `s` to `p`, creating the parent folders.
void write_text(const std::filesystem::path& p, const std::string& s);

// The generator all synthetic games draw from (fixed seed, so every program
// builds the same game from the same calls).
std::uint32_t next_rand();

// Text-like data (deflates to about a third) or noise (does not deflate).
std::string make_data(std::size_t n, bool compressible);

std::string hex8(std::uint32_t v);

// Writes a zip at `zip_path` holding `files` (name, data), deflated at
// `level` (0: libzip's default) or stored.
void write_zip(const std::filesystem::path& zip_path,
               const std::vector<std::pair<std::string, std::string>>& files, bool deflate,
               std::uint32_t level);

// A loopback TCP port that was free a moment ago.
int free_port();

// Starts a program (looked up in PATH when the name has no "/"); -1 on failure.
pid_t spawn(const std::vector<std::string>& args);

// Makes a self-signed certificate for 127.0.0.1 and its key in `prefix`
// (cert.pem, key.pem: what Nginx serves with TLS); the certificate's PEM
// text for the client's trust store, empty when openssl failed.
std::string make_loopback_certificate(const std::filesystem::path& prefix);

// nginx serving `www` on 127.0.0.1:port (TLS with prefix/cert.pem and
// prefix/key.pem), its configuration and logs below `prefix`; stopped by its
// process id when the object goes.
class Nginx {
 public:
  Nginx(const std::filesystem::path& prefix, const std::filesystem::path& www, int port, bool tls);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  // Requests for /packs/ in the access log so far.
  std::size_t pack_requests() const;

 private:
  std::filesystem::path prefix_;
  pid_t pid_ = -1;
};

}  // namespace bench
