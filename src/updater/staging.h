// Staging of downloaded packs: unpacking a complete ".zip.part" into the
// pack's staging folder with verification against the file list, trusting a
// finished staging folder again in a later run (".complete" marker), and the
// final move of staged files into the game folder.
//
// Owns: the layout of a pack's staging folder and its marker. Relies on:
// libzip for reading archives (the structure, and each entry's bytes as
// stored), EntryDecoder (inflate.h) for inflating them and checking the
// recorded CRC-32, check_entry_path/normalize_rel_path (plan.h) for every archive
// name, fs_retry.h for deletions and make_writable, and the DownloadContext
// (download.h) for the cancel token, counters and retry schedule.
//
// Extraction only ever writes below the pack's staging folder: hostile
// names, symbolic-link entries and duplicate names are refused, no
// permission bits or links from the archive are applied, and an existing
// symbolic link in the staging folder is never followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/result.h"
#include "updater/fs_retry.h"
#include "updater/http/error.h"
#include "updater/pack_entry.h"
#include "updater/release/sha256.h"

namespace launcher::updater {

struct DownloadContext;

namespace detail {
// Joins texts and integers into one message text.
inline void append_piece(std::string& out, std::string_view piece) { out += piece; }
template <class N, class = std::enable_if_t<std::is_integral_v<N>>>
void append_piece(std::string& out, N number) {
  out += std::to_string(number);
}
template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (append_piece(out, pieces), ...);
  return out;
}
}  // namespace detail

inline constexpr std::string_view kCompleteMarker = ".complete";
// A longer marker is not trusted (read no further): one line per file of a
// pack stays far below this.
inline constexpr std::size_t kMaxMarkerBytes = 16 * 1024 * 1024;

struct StagedPack {
  std::string name;                // the pack's name, for messages
  std::vector<std::string> files;  // relative paths, marker order
  std::string pack_dir;            // native path text
  // Index in `files` of the pack's own file, which the commit moves last: a
  // commit cut short then never leaves the primary file current while other
  // files of its pack are still old (the next run judges the pack by it).
  std::optional<std::size_t> primary;
};

// The marker's last line for a pack whose download was verified against a
// listed SHA-256: this prefix and the digest in lower-case hex. No file line
// looks like it (a file line holds a tab, and no unpacked name a ":").
inline constexpr std::string_view kMarkerDigestPrefix = "sha256:";

// Unpacks entry.part_path into entry.pack_dir, verifies it against the list,
// writes the marker last and deletes the partial file. `verified`, when
// given, is the SHA-256 the complete partial file was checked against just
// before; the marker records it. Every failure is Permanent (or Cancelled)
// and leaves the folder without a marker.
Result<StagedPack, UpdateError> extract_pack(DownloadContext& ctx, PackEntry& entry,
                                             const release::Digest* verified = nullptr);

// The staged pack described by pack_dir's marker ("{path}\t{size}\r\n" per
// file), when every listed file is still there with its recorded size and
// the primary file has the listed size. For an entry with a listed pack
// SHA-256 the marker must also record that digest.
std::optional<StagedPack> reuse_staged_pack(const PackEntry& entry);

// Moves every staged file over its destination in the game folder (made
// writable first, `policy` attempts), the primary file last, then deletes
// the staging folder.
// Stops at the first file that cannot be placed, with the system's text.
Result<void, std::string> commit_staged_pack(const std::filesystem::path& game_dir, const StagedPack& pack,
                                             const RetryPolicy& policy = {});

// commit_staged_pack without the final deletion: the caller deletes
// pack.pack_dir (remove_dir_with_retry) once this has succeeded.
Result<void, std::string> place_staged_files(const std::filesystem::path& game_dir, const StagedPack& pack,
                                             const RetryPolicy& policy = {});

}  // namespace launcher::updater
