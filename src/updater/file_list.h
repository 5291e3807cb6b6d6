// The file list: its JSON format, the strict reader and the fetch with its
// retry rule (a time-out is never retried; anything else once, after 500 ms
// or as long as a "Retry-After" asks, up to 10 s, with a fresh cache-busting
// value).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "updater/http/error.h"
#include "updater/http/http_client.h"
#include "updater/pack_entry.h"

namespace launcher::updater {

using FileListResult = Result<std::vector<PackEntry>, UpdateError>;

inline constexpr std::size_t kFileListBodyLimit = 10 * 1024 * 1024;

struct FileListFetchOptions {
  std::chrono::milliseconds retry_pause{500};  // before the one repeat
  std::chrono::milliseconds deadline{10'000};  // whole request, per attempt
  // Judges the exact body before it is parsed (a signed build compares it
  // with the release record); an error refuses this attempt.
  std::function<std::optional<UpdateError>(std::string_view body)> check_body;
  // The user's cancel: ends the request under way, and no repeat follows.
  std::function<bool()> cancelled;
  // A "Retry-After" on the failed answer lengthens the pause, up to this.
  std::chrono::milliseconds longest_retry_after{10'000};
};

// GET {web_url}/api/client/v3/filelist?_t=... with the API headers; at most
// two attempts (a time-out is not repeated; the pause before the repeat is
// as long as a "Retry-After" asks, within its bound, and ends on a cancel). Never fails on server data in
// any other way than with one UpdateError.
FileListResult fetch_file_list(HttpClient& client, std::string_view web_url,
                               const FileListFetchOptions& options = {});

// The strict reader: the body as FileListRoot (duplicate keys anywhere, wrong
// types, missing required keys, non-integers in integer fields and trailing
// content all make it Permanent with the reader's description), converted to
// PackEntry items in list order (unusable items dropped).
FileListResult parse_file_list(std::string_view text);

// Backslash, slash, colon, asterisk, question mark, double quote, "<", ">",
// "|" and control characters below U+0020 become "_".
std::string safe_file_name(std::string_view text);
// The staging name of a pack: safe_file_name of "{name}.{version}". A stem
// longer than kMaxStemBytes becomes its first bytes (whole UTF-8 characters)
// followed by "~" and 16 hexadecimal digits of a hash of the whole stem, so
// "<stem>.zip.part" and the plan's clash suffixes stay within the 255-byte
// file-name limit.
inline constexpr std::size_t kMaxStemBytes = 200;
std::string staging_stem(std::string_view name, std::string_view version);
// "{:08x}-{:x}-{:x}" of the CRC-32 (0 when absent), size and last-modified.
std::string derived_version_label(std::optional<std::uint32_t> crc32, std::uint64_t file_size,
                                  std::uint64_t last_modified);
// The "crc32" text trimmed, an optional "+", hexadecimal digits only, at most
// FFFFFFFF; nothing otherwise.
std::optional<std::uint32_t> parse_crc32_text(std::string_view text);

}  // namespace launcher::updater
