// The loopback peers of the reliability tests: a tenant that publishes whole
// game builds (file list, one ZIP pack per file with optional further files,
// Range requests honoured, bodies streamed in slices so that a transfer takes
// a measurable time) and a launcher package, plus a Sentry-style receiver
// that takes every post. Both sit behind the fixed loopback ports the test
// variant of the launcher was built for. Every request is recorded; byte
// counters tell a test how far a transfer has got. When another test program
// (another build folder's suite) holds the fixed ports, the constructor waits
// for them, up to two minutes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "port_forwarder.h"
#include "support/loopback_server.h"

namespace launcher::test {

struct PublishedFile {
  std::string name;  // primary file, "/"-separated
  std::string data;
  std::uint64_t last_modified = 1'700'000'000;
  std::string version = "1";
  std::vector<std::pair<std::string, std::string>> extras;  // further files of the pack
};

class ReliabilityTenant {
 public:
  ReliabilityTenant(std::uint16_t tenant_port, std::uint16_t sentry_port);
  ~ReliabilityTenant();

  // Publishes a build: its file list and its packs (older packs are gone).
  void publish(const std::vector<PublishedFile>& files);
  // Pack bodies are written in slices of `slice` bytes, `pause` apart.
  void throttle_packs(std::size_t slice, std::chrono::milliseconds pause);

  // The updater answer: "up to date", unless an offer is set; the offer is
  // made only while the file at `installed` differs from `package_client`.
  void offer_launcher(std::string version, std::string package_zip, std::string package_client,
                      std::filesystem::path installed);
  void withdraw_offer();
  // The next transfers of `path` stop once the body's first `at` bytes are
  // out and send nothing more (the connection stays open) until
  // release_hold(): a client then waits with exactly those bytes.
  void hold_after(const std::string& path, std::uint64_t at);
  void release_hold();
  // Any path answered with this status instead.
  void fail_path(const std::string& path, int status);
  void clear_failures();
  // `path` answered by `handler` instead (hostile answers).
  void override_path(const std::string& path, LoopbackServer::Handler handler);

  std::string base_url() const { return server_.url(); }
  std::uint64_t pack_bytes_sent() const { return pack_bytes_.load(); }
  std::uint64_t package_bytes_sent() const { return package_bytes_.load(); }
  std::uint64_t package_size() const;
  // The bytes served at `path` now (a pack or the launcher package).
  std::string body_of(const std::string& path) const;
  std::size_t api_requests() const { return api_requests_.load(); }
  // Pack transfers under way now, and pack requests answered so far.
  int packs_in_flight() const { return packs_in_flight_.load(); }
  std::size_t pack_requests() const { return pack_requests_.load(); }
  std::vector<RawRequest> tenant_requests() const { return server_.requests(); }
  std::vector<RawRequest> sentry_requests() const { return sentry_.requests(); }
  // Status the receiver answers every post with (default 200).
  void set_sentry_status(int status) { sentry_status_ = status; }

 private:
  void handle(const RawRequest& request, Connection& connection);
  // `body` starts at byte `offset` of the whole; a hold at `hold_at` (of the
  // whole; kNoHold for none) stops it there.
  static constexpr std::uint64_t kNoHold = UINT64_MAX;
  void stream(Connection& c, int status, const Headers& headers, std::string_view body,
              std::atomic<std::uint64_t>& counter, std::size_t slice, std::chrono::milliseconds pause,
              std::uint64_t offset, std::uint64_t hold_at);

  struct State {
    std::string file_list = R"({"zip_files": []})";
    std::map<std::string, std::string> packs;  // path -> bytes
    std::map<std::string, int> failures;
    std::map<std::string, LoopbackServer::Handler> overrides;
    std::size_t slice = 1 << 20;
    std::chrono::milliseconds pause{0};
    std::optional<std::string> offer_version;
    std::string package_zip;
    std::string package_client;
    std::filesystem::path installed;
    std::string hold_path;
    std::uint64_t hold_at = 0;
  };
  mutable platform::Mutex<State> state_;
  std::atomic<std::uint64_t> pack_bytes_{0};
  std::atomic<std::uint64_t> package_bytes_{0};
  std::atomic<std::size_t> api_requests_{0};
  std::atomic<int> sentry_status_{200};
  std::atomic<int> packs_in_flight_{0};
  std::atomic<std::size_t> pack_requests_{0};
  std::atomic<std::uint64_t> hold_generation_{0};
  LoopbackServer server_;
  LoopbackServer sentry_;
  std::unique_ptr<PortForwarder> tenant_forwarder_;
  std::unique_ptr<PortForwarder> sentry_forwarder_;
};

// Path of a published file's pack below the tenant.
std::string pack_path_of(const PublishedFile& f);

}  // namespace launcher::test
