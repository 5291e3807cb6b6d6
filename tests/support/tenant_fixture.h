// A loopback tenant for tests of the whole update pass: the updater answer,
// the file list built from a set of game files (one ZIP pack per file, made
// with make_zip), the packs themselves and a launcher package. Every answer
// can be changed while the server runs; requests are recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace launcher::test {

struct GameFile {
  std::string name;
  std::string data;
  std::uint64_t last_modified = 1'700'000'000;
};

class TenantFixture {
 public:
  TenantFixture();

  std::string url() const { return server_.url(); }
  std::uint16_t port() const { return server_.port(); }

  // The file list and one pack per file, served under /packs/.
  void set_game_files(const std::vector<GameFile>& files);
  // Status and body of /api/client/v3/updater (default: 200, version 3.1.2).
  void set_updater_answer(int status, std::string body);
  // The answer offering `version` with the package at package_url().
  static std::string offer_answer(std::string_view version, std::string_view package_url, bool mandatory);
  // Bytes served at /launcher/client.zip.
  void set_package(std::string zip_bytes);
  std::string package_url() const { return url() + "/launcher/client.zip"; }
  // Any path answered with this status instead (e.g. a pack with 404).
  void fail_path(const std::string& path, int status);
  // Answers `path` only after `delay`.
  void delay_path(const std::string& path, std::chrono::milliseconds delay);
  // Base address written into the file list's pack URLs (default: url()).
  void set_pack_base(std::string base);

  std::size_t count(std::string_view path) const;
  std::vector<RawRequest> requests() const { return server_.requests(); }

 private:
  void handle(const RawRequest& request, Connection& connection);

  mutable std::mutex mu_;
  std::string pack_base_;
  std::string file_list_ = R"({"zip_files": []})";
  std::map<std::string, std::string> files_;
  std::map<std::string, int> failures_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  int updater_status_ = 200;
  std::string updater_body_ = "<version>3.1.2</version><url>http://127.0.0.1:1/none.zip</url>";
  LoopbackServer server_;
};

// A ZIP with the given entries (deflated).
std::string zip_with(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace launcher::test
