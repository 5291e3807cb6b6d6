// Shared pieces of the publishing tool: the site layout (API paths as plain
// files), atomic file writes, CRC-32 of files, the path rules the launcher
// applies to names, deterministic single-entry ZIP packs, URL and XML
// escaping, and a terminal progress bar.
//
// Everything reports failures as Result values carrying an English message
// for the operator; nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace publish {

namespace fs = std::filesystem;

template <class T>
using Res = launcher::Result<T, std::string>;
using Status = launcher::Result<void, std::string>;
using launcher::err;
using launcher::Ok;

// Paths inside a site folder. The launcher asks for these with "?_t=" and
// "?v=" queries, which static servers ignore.
inline constexpr std::string_view kFileListPath = "api/client/v3/filelist";
inline constexpr std::string_view kUpdaterPath = "api/client/v3/updater";
inline constexpr std::string_view kBootstrapPath = "api/bootstrap/v3";
inline constexpr std::string_view kPacksDir = "packs";
inline constexpr std::string_view kLauncherDir = "launcher";
inline constexpr std::string_view kLogoPath = "tenancy/assets/settings/general/logo.png";

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDiffers = 1;  // verify found differences
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailed = 3;

std::string error_text(const std::error_code& ec);

Res<std::string> read_whole_file(const fs::path& p);
// Writes next to the target and renames over it, so a server never hands out
// a half-written file. Creates missing parent folders.
Status write_file_atomic(const fs::path& p, std::string_view data);

struct FileFacts {
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};
// Streams the file once; `on_bytes` (may be empty) sees every chunk length.
Res<FileFacts> scan_file(const fs::path& p, void (*on_bytes)(void*, std::uint64_t) = nullptr,
                         void* ctx = nullptr);

// Modification time in whole seconds since 1970 (0 for earlier times).
Res<std::uint64_t> mtime_seconds(const fs::path& p);

// Why the launcher would refuse `rel` ("/"-separated, relative) as a game
// file name, or nothing when it is acceptable.
std::optional<std::string> name_problem(std::string_view rel);

// Splits a file-list name the way the launcher does ("/" and "\", empty and
// "." pieces dropped); nothing for names it would refuse.
std::optional<std::string> normalize_name(std::string_view name);

// True when `inner` (canonical) is `outer` (canonical) or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer);

// A pack: a ZIP archive whose only entry is `entry_name`, deflated, with a
// DOS time from `mtime` and fixed attributes, so the same input always gives
// the same bytes. Written through a temporary file and renamed.
struct PackSpec {
  fs::path source;
  std::string entry_name;
  std::uint64_t mtime = 0;
  std::uint32_t unix_mode = 0100644;
};
Status write_pack(const fs::path& zip_path, const PackSpec& spec, const FileFacts& expect);
// True when `zip_path` is a readable archive holding exactly `entry_name`
// with the given CRC-32 and size.
bool pack_matches(const fs::path& zip_path, std::string_view entry_name, const FileFacts& expect);

// Percent-encodes every byte except unreserved ones and "/".
std::string url_path_encode(std::string_view rel);
std::string xml_escape(std::string_view text);
// "https://host[:port]" without trailing "/", or a message.
Res<std::string> check_base_url(std::string_view url);

std::string hex8(std::uint32_t v);
std::string human_bytes(std::uint64_t n);

// A one-line bar on standard error, drawn only when it is a terminal.
class ProgressBar {
 public:
  ProgressBar(std::string label, std::uint64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  void advance(std::uint64_t bytes);
  void set_note(std::string note);

  static void on_bytes(void* self, std::uint64_t n) { static_cast<ProgressBar*>(self)->advance(n); }

 private:
  void draw(bool force);
  std::string label_;
  std::string note_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  int last_permille_ = -1;
  bool enabled_;
};

}  // namespace publish
