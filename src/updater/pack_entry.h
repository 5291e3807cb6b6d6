// PackEntry: the working record of one usable file-list item, shared
// read-only with the download workers except for the atomic counters and the
// fields its owning worker updates.
//
// The paths of a record are kept as their native texts, not as
// std::filesystem::path: a path object holds a copy of every piece beside the
// whole text (several hundred bytes for a staging path), and a run keeps one
// record per planned pack until it ends. join_path builds the paths below
// them where a call needs one.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "updater/release/sha256.h"

namespace launcher::updater {

struct PackEntry {
  std::string name;  // "name" exactly as received
  std::string url;   // versioned_url("url", version)
  std::string stem;  // safe_file_name(name) + "." + safe_file_name(version)
  std::optional<std::uint32_t> crc32;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  std::uint64_t pack_size = 0;  // replaced by the size the server announces
  // "zip_file"."sha256" and "original_file"."sha256"; a build without
  // release keys clears them, one with keys requires the pack's.
  std::optional<release::Digest> pack_sha256;
  std::optional<release::Digest> file_sha256;

  // Set by the plan; native path texts.
  std::string rel_path;
  std::string local_path;
  std::string pack_dir;
  std::string part_path;
  std::uint64_t expected_download = 0;
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint64_t> extracted{0};
  bool staged_complete = false;

  PackEntry() = default;
  PackEntry(const PackEntry& o);
  PackEntry& operator=(const PackEntry& o);
  PackEntry(PackEntry&& o) noexcept;
  PackEntry& operator=(PackEntry&& o) noexcept;
};

// `dir` joined with `rel`, a relative path of "/"-separated pieces that are
// neither empty, "." nor ".." (a checked name, a stem or a file name): the
// same path as joining the pieces one at a time.
// join_path_into writes it into `out`, reusing its storage (for a loop over
// many names).
inline void join_path_into(std::string_view dir, std::string_view rel, std::string& out) {
  out.assign(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
}

inline std::string join_path(std::string_view dir, std::string_view rel) {
  std::string out;
  out.reserve(dir.size() + 1 + rel.size());
  join_path_into(dir, rel, out);
  return out;
}

inline PackEntry::PackEntry(PackEntry&& o) noexcept
    : name(std::move(o.name)),
      url(std::move(o.url)),
      stem(std::move(o.stem)),
      crc32(o.crc32),
      file_size(o.file_size),
      last_modified(o.last_modified),
      pack_size(o.pack_size),
      pack_sha256(o.pack_sha256),
      file_sha256(o.file_sha256),
      rel_path(std::move(o.rel_path)),
      local_path(std::move(o.local_path)),
      pack_dir(std::move(o.pack_dir)),
      part_path(std::move(o.part_path)),
      expected_download(o.expected_download),
      downloaded(o.downloaded.load()),
      extracted(o.extracted.load()),
      staged_complete(o.staged_complete) {}

inline PackEntry& PackEntry::operator=(PackEntry&& o) noexcept {
  if (this != &o) {
    name = std::move(o.name);
    url = std::move(o.url);
    stem = std::move(o.stem);
    crc32 = o.crc32;
    file_size = o.file_size;
    last_modified = o.last_modified;
    pack_size = o.pack_size;
    pack_sha256 = o.pack_sha256;
    file_sha256 = o.file_sha256;
    rel_path = std::move(o.rel_path);
    local_path = std::move(o.local_path);
    pack_dir = std::move(o.pack_dir);
    part_path = std::move(o.part_path);
    expected_download = o.expected_download;
    downloaded.store(o.downloaded.load());
    extracted.store(o.extracted.load());
    staged_complete = o.staged_complete;
  }
  return *this;
}

inline PackEntry::PackEntry(const PackEntry& o)
    : name(o.name),
      url(o.url),
      stem(o.stem),
      crc32(o.crc32),
      file_size(o.file_size),
      last_modified(o.last_modified),
      pack_size(o.pack_size),
      pack_sha256(o.pack_sha256),
      file_sha256(o.file_sha256),
      rel_path(o.rel_path),
      local_path(o.local_path),
      pack_dir(o.pack_dir),
      part_path(o.part_path),
      expected_download(o.expected_download),
      downloaded(o.downloaded.load()),
      extracted(o.extracted.load()),
      staged_complete(o.staged_complete) {}

inline PackEntry& PackEntry::operator=(const PackEntry& o) {
  if (this != &o) {
    name = o.name;
    url = o.url;
    stem = o.stem;
    crc32 = o.crc32;
    file_size = o.file_size;
    last_modified = o.last_modified;
    pack_size = o.pack_size;
    pack_sha256 = o.pack_sha256;
    file_sha256 = o.file_sha256;
    rel_path = o.rel_path;
    local_path = o.local_path;
    pack_dir = o.pack_dir;
    part_path = o.part_path;
    expected_download = o.expected_download;
    downloaded.store(o.downloaded.load());
    extracted.store(o.extracted.load());
    staged_complete = o.staged_complete;
  }
  return *this;
}

}  // namespace launcher::updater
