/*
 * Serves an updater answer, a file list, packs and a launcher package from memory over a loopback
 * server. The setters change the shared maps and strings under mu_, and handle looks up the answer
 * to a request under the same lock, so a test can change answers between requests. offer_answer
 * only builds text, which takes effect once passed to set_updater_answer.
 */
#include "support/tenant_fixture.h"

#include <cstdio>

#include "support/scratch.h"

namespace launcher::test {

std::string zip_with(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<ZipItem> items;
  for (const auto& [name, data] : entries) {
    ZipItem item;
    item.name = name;
    item.data = data;
    items.push_back(std::move(item));
  }
  return make_zip(items);
}

TenantFixture::TenantFixture() : server_([this](const RawRequest& r, Connection& c) { handle(r, c); }) {
  pack_base_ = server_.url();
}

// Pack URLs are written with the pack_base_ of this moment, so set_pack_base has to come first to
// affect them. Packs are added to files_ without clearing it: after a list of three files and then
// a list of one, pack1.zip and pack2.zip are still served.
void TenantFixture::set_game_files(const std::vector<GameFile>& files) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string list = R"({"zip_files": [)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const std::string pack_path = "/packs/pack" + std::to_string(i) + ".zip";
    const std::string pack = zip_with({{f.name, f.data}});
    files_[pack_path] = pack;
    char crc[16];
    // Zero-padded to eight hex digits, so 0x1a2b becomes "00001a2b"; with the terminator that
    // takes 9 of the 16 bytes.
    std::snprintf(crc, sizeof crc, "%08x", crc32_of(f.data));
    if (i > 0) list += ",";
    list += R"({"zip_file": {"url": ")" + pack_base_ + pack_path + R"(", "size": )" +
            std::to_string(pack.size()) + R"(, "version": "1"}, "original_file": {"name": ")" + f.name +
            R"(", "size": )" + std::to_string(f.data.size()) + R"(, "crc32": ")" + crc +
            R"(", "last_modified": )" + std::to_string(f.last_modified) + "}}";
  }
  list += "]}";
  file_list_ = std::move(list);
}

void TenantFixture::set_updater_answer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  updater_status_ = status;
  updater_body_ = std::move(body);
}

std::string TenantFixture::offer_answer(std::string_view version, std::string_view package_url,
                                        bool mandatory) {
  return "<update><version>" + std::string(version) + "</version><url>" + std::string(package_url) +
         "</url><mandatory>" + (mandatory ? "true" : "false") + "</mandatory></update>";
}

void TenantFixture::set_package(std::string zip_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  files_["/launcher/client.zip"] = std::move(zip_bytes);
}

void TenantFixture::fail_path(const std::string& path, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[path] = status;
}

void TenantFixture::delay_path(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delays_[path] = delay;
}

void TenantFixture::set_pack_base(std::string base) {
  std::lock_guard<std::mutex> lock(mu_);
  pack_base_ = std::move(base);
}

std::size_t TenantFixture::count(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) n += r.path() == path ? 1 : 0;
  return n;
}

void TenantFixture::handle(const RawRequest& request, Connection& connection) {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  {
    // Held only for the lookup: waiting or sending under it would block the setters and other
    // requests.
    std::lock_guard<std::mutex> lock(mu_);
    const std::string path = request.path();
    if (const auto d = delays_.find(path); d != delays_.end()) delay = d->second;
    // Checked before the routes, so fail_path overrides the updater, the list and the packs alike,
    // with an empty body; a delay set for the path still applies.
    if (const auto f = failures_.find(path); f != failures_.end()) {
      status = f->second;
    } else if (path == "/api/client/v3/updater") {
      status = updater_status_;
      body = updater_body_;
    } else if (path == "/api/client/v3/filelist") {
      body = file_list_;
    } else if (const auto it = files_.find(path); it != files_.end()) {
      body = it->second;
    } else {
      status = 404;
    }
  }
  // When sleep_for returns false, the request is dropped without an answer.
  if (delay.count() > 0 && !connection.sleep_for(delay)) return;
  connection.respond(status, {}, body);
}

}  // namespace launcher::test
