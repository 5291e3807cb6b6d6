/*
 * Answers the launcher's updater, file list and download requests over loopback, with behaviour a
 * test can change while transfers run. The setters write the mutex-guarded state; handle() copies
 * what one request needs out of it and sends the answer after the lock is released, so a slow or
 * held body blocks neither the setters nor other requests. Packs and the launcher package go out
 * through stream(), which slices, pauses, holds and counts bytes; other answers are sent in one
 * piece. Holds end through a generation counter that running transfers poll.
 */
#include "reliability_tenant.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/scratch.h"

namespace launcher::test {
namespace {

// A file that can't be opened reads as empty, so a missing installed launcher differs from a
// non-empty offered one and still gets the offer.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pack_bytes_of(const PublishedFile& f) {
  std::vector<ZipItem> items;
  items.push_back(ZipItem{f.name, f.data, true, std::nullopt, std::nullopt});
  for (const auto& [name, data] : f.extras)
    items.push_back(ZipItem{name, data, true, std::nullopt, std::nullopt});
  return make_zip(items);
}

}  // namespace

// "data/a.pak" at version "2" becomes "/packs/data_a.pak.2.zip". Names that differ only in "/"
// against "_" share a path at the same version, and in publish() the later pack would replace the
// earlier.
std::string pack_path_of(const PublishedFile& f) {
  std::string stem = f.name;
  for (char& c : stem) c = c == '/' ? '_' : c;
  return "/packs/" + stem + "." + f.version + ".zip";
}

ReliabilityTenant::ReliabilityTenant(std::uint16_t tenant_port, std::uint16_t sentry_port)
    : server_([this](const RawRequest& r, Connection& c) { handle(r, c); }),
      sentry_([this](const RawRequest&, Connection& c) {
        c.respond(sentry_status_.load(), {}, R"({"id":"0"})");
      }) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    try {
      tenant_forwarder_ = std::make_unique<PortForwarder>(tenant_port, server_.port());
      sentry_forwarder_ = std::make_unique<PortForwarder>(sentry_port, sentry_.port());
      return;
    } catch (const std::exception&) {
      // When only the second port was taken, the first is given back before the wait, so two
      // waiting programs can't each keep one port and block the other.
      tenant_forwarder_.reset();
      if (std::chrono::steady_clock::now() >= until) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

ReliabilityTenant::~ReliabilityTenant() {
  // Both servers stop while every member still exists, since their handlers use this object.
  server_.stop();
  sentry_.stop();
}

void ReliabilityTenant::publish(const std::vector<PublishedFile>& files) {
  std::map<std::string, std::string> packs;
  std::string list = R"({"zip_files": [)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PublishedFile& f = files[i];
    const std::string path = pack_path_of(f);
    const std::string bytes = pack_bytes_of(f);
    char crc[16];
    // The checksum and size under original_file describe the unpacked data, while the size under
    // zip_file is that of the pack. Names and versions go into the JSON unescaped, so they must
    // not contain quotes or backslashes.
    std::snprintf(crc, sizeof crc, "%08x", crc32_of(f.data));
    if (i > 0) list += ",";
    list += R"({"zip_file": {"url": ")" + base_url() + path + R"(", "size": )" +
            std::to_string(bytes.size()) + R"(, "version": ")" + f.version +
            R"("}, "original_file": {"name": ")" + f.name + R"(", "size": )" + std::to_string(f.data.size()) +
            R"(, "crc32": ")" + crc + R"(", "last_modified": )" + std::to_string(f.last_modified) + "}}";
    packs[path] = bytes;
  }
  list += "]}";
  // List and packs change under one lock, so no request sees a new list beside old packs.
  auto s = state_.lock();
  (*s)->file_list = std::move(list);
  (*s)->packs = std::move(packs);
}

// The slice must be above zero, or stream() would never advance. A transfer keeps the values it
// started with.
void ReliabilityTenant::throttle_packs(std::size_t slice, std::chrono::milliseconds pause) {
  auto s = state_.lock();
  (*s)->slice = slice;
  (*s)->pause = pause;
}

void ReliabilityTenant::offer_launcher(std::string version, std::string package_zip,
                                       std::string package_client, std::filesystem::path installed) {
  auto s = state_.lock();
  (*s)->offer_version = std::move(version);
  (*s)->package_zip = std::move(package_zip);
  (*s)->package_client = std::move(package_client);
  (*s)->installed = std::move(installed);
}

// Only the version is reset: the updater answers "up to date" again, but the package stays
// downloadable.
void ReliabilityTenant::withdraw_offer() {
  auto s = state_.lock();
  (*s)->offer_version.reset();
}

void ReliabilityTenant::hold_after(const std::string& path, std::uint64_t at) {
  auto s = state_.lock();
  (*s)->hold_path = path;
  (*s)->hold_at = at;
}

void ReliabilityTenant::release_hold() {
  {
    // The path is cleared before the generation moves, so a request that comes in after the
    // release can't pick up the old hold.
    auto s = state_.lock();
    (*s)->hold_path.clear();
  }
  ++hold_generation_;
}

void ReliabilityTenant::fail_path(const std::string& path, int status) {
  auto s = state_.lock();
  (*s)->failures[path] = status;
}

void ReliabilityTenant::clear_failures() {
  auto s = state_.lock();
  (*s)->failures.clear();
}

void ReliabilityTenant::override_path(const std::string& path, LoopbackServer::Handler handler) {
  auto s = state_.lock();
  (*s)->overrides[path] = std::move(handler);
}

std::uint64_t ReliabilityTenant::package_size() const {
  auto s = state_.lock();
  return (*s)->package_zip.size();
}

std::string ReliabilityTenant::body_of(const std::string& path) const {
  auto s = state_.lock();
  if (path == "/launcher/client.zip") return (*s)->package_zip;
  const auto p = (*s)->packs.find(path);
  return p == (*s)->packs.end() ? std::string() : p->second;
}

void ReliabilityTenant::stream(Connection& c, int status, const Headers& headers, std::string_view body,
                               std::atomic<std::uint64_t>& counter, std::size_t slice,
                               std::chrono::milliseconds pause, std::uint64_t offset, std::uint64_t hold_at) {
  // Any release after this point lets the transfer pass its hold, even one made before the hold is
  // reached.
  const std::uint64_t generation = hold_generation_.load();
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_reason(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!c.write(head)) return;
  std::size_t at = 0;
  while (at < body.size()) {
    if (offset + at == hold_at) {
      while (hold_generation_.load() == generation && !c.stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      hold_at = kNoHold;
    }
    std::size_t n = std::min(slice, body.size() - at);
    // Shortens the slice so that a piece ends exactly on the hold. With offset 100, slice 100 and
    // a hold at 250, the pieces cover 100-199 and 200-249, then the loop waits.
    if (offset + at < hold_at)
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, hold_at - offset - at));
    const std::string_view piece = body.substr(at, n);
    if (!c.write(piece)) return;
    counter += piece.size();
    at += n;
    if (pause.count() > 0 && at < body.size() && !c.sleep_for(pause)) return;
  }
}

void ReliabilityTenant::handle(const RawRequest& request, Connection& c) {
  const std::string path = request.path();
  std::string body;
  int status = 200;
  std::size_t slice = 0;
  std::chrono::milliseconds pause{0};
  bool is_pack = false;
  bool is_package = false;
  LoopbackServer::Handler hostile;
  std::uint64_t hold_at = kNoHold;
  {
    auto s = state_.lock();
    State& st = **s;
    // An override wins over a failure status, yet the branches below still run, so an overridden
    // API path without a failure status is counted in api_requests_ too.
    if (const auto o = st.overrides.find(path); o != st.overrides.end()) hostile = o->second;
    slice = st.slice;
    pause = st.pause;
    if (!st.hold_path.empty() && st.hold_path == path) hold_at = st.hold_at;
    if (const auto f = st.failures.find(path); f != st.failures.end()) {
      status = f->second;
    } else if (path == "/api/client/v3/updater") {
      ++api_requests_;
      // The installed file is read anew for each updater request, so the offer ends by itself once
      // the launcher has been swapped.
      const bool offer = st.offer_version && read_all(st.installed) != st.package_client;
      if (offer) {
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x", crc32_of(st.package_client));
        body = "<update><version>" + *st.offer_version + "</version><url>" + base_url() +
               "/launcher/client.zip</url><size>" + std::to_string(st.package_client.size()) +
               "</size><crc32>" + crc + "</crc32><mandatory>true</mandatory></update>";
      } else {
        body = "<version>3.1.2</version><url>" + base_url() + "/launcher/none.zip</url>";
      }
    } else if (path == "/api/client/v3/filelist") {
      ++api_requests_;
      body = st.file_list;
    } else if (path == "/launcher/client.zip" && !st.package_zip.empty()) {
      body = st.package_zip;
      is_package = true;
    } else if (const auto p = st.packs.find(path); p != st.packs.end()) {
      body = p->second;
      is_pack = true;
    } else {
      status = 404;
    }
  }
  if (hostile) {
    hostile(request, c);
    return;
  }
  if (status != 200) {
    c.respond(status);
    return;
  }
  if (is_package) {
    stream(c, 200, {}, body, package_bytes_, 1 << 20, std::chrono::milliseconds(1), 0, hold_at);
    return;
  }
  if (!is_pack) {
    c.respond(200, {}, body);
    return;
  }
  // Packs: "bytes=N-" resumes; a start at or past the end is not satisfiable.
  std::uint64_t start = 0;
  bool ranged = false;
  if (auto range = request.header("Range"); range && range->rfind("bytes=", 0) == 0) {
    // Parsing stops at the "-", and an end position is ignored. For a pack of 1000 bytes,
    // "bytes=400-" gives 206 with "bytes 400-999/1000" and 600 bytes of body; "bytes=1000-" gives
    // 416.
    start = std::stoull(range->substr(6));
    ranged = true;
  }
  const std::uint64_t size = body.size();
  if (ranged && start >= size) {
    c.respond(416, {{"Content-Range", "bytes */" + std::to_string(size)}});
    return;
  }
  Headers h;
  if (ranged) {
    h.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                        std::to_string(size));
  }
  // Counted only here, so 416 answers, failures and overrides don't add to the pack requests. A
  // held transfer stays in flight until it is released or its connection stops.
  ++pack_requests_;
  ++packs_in_flight_;
  stream(c, ranged ? 206 : 200, h, std::string_view(body).substr(start), pack_bytes_, slice, pause, start,
         hold_at);
  --packs_in_flight_;
}

}  // namespace launcher::test
