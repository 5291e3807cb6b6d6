// The signed path of an update pass: fetching and judging the tenant's
// release record before anything else is trusted, and the body checks the
// file-list fetch and the self-update check apply with it. Relies on the
// pass's HttpClient and the record module; stores the highest accepted
// release number in "Data/Launcher/release" below the game folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/http/http_client.h"
#include "updater/release/record.h"

namespace launcher::updater {

inline constexpr std::string_view kRecordPathPrefix = "/api/client/v3/release?_t=";

struct ReleaseCheck {
  enum class Kind { Verified, Unreachable, Refused };
  Kind kind = Kind::Refused;
  release::ReleaseRecord record;  // Verified
  std::string message;            // Unreachable, Refused (Turkish)
  bool timed_out = false;         // Unreachable
};

// "Data/Launcher/release" below the game folder.
std::filesystem::path release_floor_file(const std::filesystem::path& game_dir);

// The record's keys from the build's hexadecimal texts (empty ones skipped).
std::vector<release::PublicKey> parse_release_keys(const std::vector<std::string_view>& hex);

// GET <web_url>/api/client/v3/release?_t=<ms> with the file-list token (the
// record lives on the web address's own origin), at most kMaxRecordBytes
// within `deadline`. A network failure or a status of 500 and above is
// Unreachable; anything else that is not a record `policy` accepts
// (policy.floor is read from `floor_file`) is Refused. A verified record's
// number is stored in `floor_file` when it is higher.
ReleaseCheck fetch_release_record(HttpClient& client, std::string_view web_url, release::VerifyPolicy policy,
                                  const std::filesystem::path& floor_file,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace launcher::updater
