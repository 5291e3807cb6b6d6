// Test helpers for the update engine's download side: a pack server on the
// loopback server that honours Range requests and misbehaves on demand (one
// scripted fault per request, per path), and a ProgressSink that records
// every call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "support/loopback_server.h"
#include "support/scratch.h"
#include "updater/download.h"
#include "updater/http/http_client.h"
#include "updater/pack_entry.h"
#include "updater_ui/model/progress.h"

namespace launcher::test {

enum class Fault {
  None,           // serve normally (Range honoured)
  Status404,      // 404, empty body
  Status503,      // 503, empty body
  ShortBody,      // headers for the whole rest, then half of it and a closed socket
  IgnoreRange,    // 200 with the whole pack even when a Range was asked for
  WrongRange,     // 206 starting at 0 whatever was asked for (even without a Range)
  Stall,          // headers and half of the body, then nothing until the server stops
  NoLength,       // 200 with the whole pack, no Content-Length, connection closed at the end
  Oversize,       // Content-Length and body 64 KiB longer than the range it announces
  Unsatisfiable,  // 416 with "bytes */<size>", whatever was asked for
};

class PackServer {
 public:
  PackServer() : server_([this](const RawRequest& r, Connection& c) { handle(r, c); }) {}

  void put(const std::string& path, std::string bytes) {
    auto s = state_.lock();
    (*s)->files[path] = std::move(bytes);
  }
  // Faults applied to the next requests for `path`, one each, in order.
  void script(const std::string& path, std::vector<Fault> faults) {
    auto s = state_.lock();
    auto& q = (*s)->faults[path];
    q.insert(q.end(), faults.begin(), faults.end());
  }
  // The next request for `path` is answered only once `ready` holds (at
  // most 30 s later), for an order of events that must not depend on how
  // fast the machine is.
  void hold_until(const std::string& path, std::function<bool()> ready) {
    auto s = state_.lock();
    (*s)->holds[path] = std::move(ready);
  }
  // Every request for `path` fails with this fault from now on.
  void always(const std::string& path, Fault f) {
    auto s = state_.lock();
    (*s)->always[path] = f;
  }
  std::string url(const std::string& path) const { return server_.url() + path; }
  std::vector<RawRequest> requests_for(const std::string& path) const {
    std::vector<RawRequest> out;
    for (const RawRequest& r : server_.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }
  std::vector<RawRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }
  // Paths in the order their first byte was asked for.
  std::vector<std::string> first_request_order() const {
    std::vector<std::string> order;
    for (const RawRequest& r : server_.requests()) {
      if (std::find(order.begin(), order.end(), r.path()) == order.end()) order.push_back(r.path());
    }
    return order;
  }
  std::atomic<int>& stalled() { return stalled_; }
  void stop() { server_.stop(); }

 private:
  struct State {
    std::map<std::string, std::string> files;
    std::map<std::string, std::deque<Fault>> faults;
    std::map<std::string, Fault> always;
    std::map<std::string, std::function<bool()>> holds;
  };

  void handle(const RawRequest& req, Connection& c) {
    std::function<bool()> ready;
    if (auto s = state_.lock(); (*s)->holds.count(req.path()) != 0) {
      ready = std::move((*s)->holds[req.path()]);
      (*s)->holds.erase(req.path());
    }
    if (ready) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!ready() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    std::string body;
    Fault fault = Fault::None;
    bool found = false;
    {
      auto s = state_.lock();
      auto& st = **s;
      auto it = st.files.find(req.path());
      if (it != st.files.end()) {
        found = true;
        body = it->second;
      }
      auto& q = st.faults[req.path()];
      if (!q.empty()) {
        fault = q.front();
        q.pop_front();
      } else if (auto a = st.always.find(req.path()); a != st.always.end()) {
        fault = a->second;
      }
    }
    if (!found || fault == Fault::Status404) {
      c.respond(404);
      return;
    }
    if (fault == Fault::Status503) {
      c.respond(503);
      return;
    }
    std::uint64_t start = 0;
    bool ranged = false;
    if (auto range = req.header("Range"); range && range->rfind("bytes=", 0) == 0) {
      start = std::stoull(range->substr(6));
      ranged = true;
    }
    const std::uint64_t size = body.size();
    if (fault == Fault::IgnoreRange || fault == Fault::NoLength) {
      ranged = false;
      start = 0;
    }
    if (fault == Fault::WrongRange) {
      start = 0;
      ranged = true;
    }
    if (fault == Fault::Unsatisfiable || (ranged && start >= size && fault != Fault::WrongRange)) {
      c.respond(416, {{"Content-Range", "bytes */" + std::to_string(size)}});
      return;
    }
    const std::string rest = body.substr(start);
    Headers h;
    int status = 200;
    if (ranged) {
      status = 206;
      h.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) +
                                          "/" + std::to_string(size));
    }
    if (fault == Fault::NoLength) {
      c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      c.write(rest);
      c.close_now();
      return;
    }
    h.emplace_back("Content-Length", std::to_string(rest.size() + (fault == Fault::Oversize ? 65536 : 0)));
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_reason(status) + "\r\n";
    for (const auto& [k, v] : h) head += k + ": " + v + "\r\n";
    head += "\r\n";
    switch (fault) {
      case Fault::ShortBody:
        c.write(head);
        c.write(std::string_view(rest).substr(0, rest.size() / 2));
        c.close_now();
        return;
      case Fault::Stall:
        c.write(head);
        c.write(std::string_view(rest).substr(0, rest.size() / 2));
        ++stalled_;
        while (c.sleep_for(std::chrono::milliseconds(50))) {
        }
        c.close_now();
        return;
      case Fault::Oversize:
        c.write(head);
        c.write(rest);
        c.write(std::string(65536, 'X'));
        c.close_now();
        return;
      default:
        c.write(head);
        c.write(rest);
        return;
    }
  }

  platform::Mutex<State> state_;
  std::atomic<int> stalled_{0};
  LoopbackServer server_;  // last: its threads stop before the state goes
};

// `n` bytes of every value, the same for the same seed: pack bodies for
// the download tests.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A planned entry for a clean "/"-separated name, with the paths the plan
// would derive (stem: name with "/" as "_", then "." and the version).
// Client time-outs for the loopback pack tests: short, yet far above what an
// answer on loopback needs.
inline updater::HttpClientOptions short_timeouts() {
  updater::HttpClientOptions o;
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.read_timeout = std::chrono::milliseconds(2000);
  return o;
}

inline updater::PackEntry make_pack_entry(const std::filesystem::path& game_dir, const std::string& name,
                                          std::string_view content, std::uint64_t last_modified = 0,
                                          const std::string& version = "1") {
  updater::PackEntry e;
  e.name = name;
  e.rel_path = name;
  e.stem = name;
  std::replace(e.stem.begin(), e.stem.end(), '/', '_');
  e.stem += "." + version;
  e.crc32 = crc32_of(content);
  e.file_size = content.size();
  e.last_modified = last_modified;
  e.local_path = (game_dir / name).string();
  e.pack_dir = (game_dir / "_update" / e.stem).string();
  e.part_path = (game_dir / "_update" / (e.stem + ".zip.part")).string();
  return e;
}

// Records every sink call (thread-safe).
class RecordingSink : public ui::ProgressSink {
 public:
  struct Error {
    std::string code, detail;
  };
  void report_status(std::string_view text) override {
    if (auto s = state_.lock()) (*s)->statuses.emplace_back(text);
  }
  void report_counts(std::uint64_t done, std::uint64_t total) override {
    if (auto s = state_.lock()) (*s)->counts.emplace_back(done, total);
  }
  void report_error(std::string_view code, std::string_view detail) override {
    if (auto s = state_.lock()) (*s)->errors.push_back({std::string(code), std::string(detail)});
  }
  void report_fraction(float) override {}

  std::vector<std::string> statuses() {
    auto s = state_.lock();
    return (*s)->statuses;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts() {
    auto s = state_.lock();
    return (*s)->counts;
  }
  std::vector<Error> errors() {
    auto s = state_.lock();
    return (*s)->errors;
  }

 private:
  struct State {
    std::vector<std::string> statuses;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
    std::vector<Error> errors;
  };
  platform::Mutex<State> state_;
};

// A fresh game folder, a pack server and a download context over them, with
// short retry pauses: what the download and worker tests run in.
struct DownloadRig {
  // A listed pack served at `path` as `bytes`, its sizes those of `bytes`.
  updater::PackEntry listed(const std::string& name, std::string_view content, const std::string& path,
                            const std::string& bytes) {
    server.put(path, bytes);
    updater::PackEntry e = make_pack_entry(game, name, content);
    e.url = server.url(path);
    e.pack_size = bytes.size();
    e.expected_download = bytes.size();
    return e;
  }
  // Another context over the same folder, server and flags: a later run.
  updater::DownloadContext context(std::uint64_t packs = 1) {
    using std::chrono::milliseconds;
    return updater::DownloadContext{
        client,
        game,
        game / "_update",
        counters,
        sink,
        cancel,
        packs,
        updater::DownloadTimings{milliseconds(5), updater::RetryPolicy{3, milliseconds(1)}}};
  }

  ScratchDir dir;
  std::filesystem::path game = dir.path() / "game";
  PackServer server;
  updater::HttpClient client{short_timeouts()};
  ui::TransferCounters counters;
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  updater::DownloadContext ctx = context();
};

}  // namespace launcher::test
