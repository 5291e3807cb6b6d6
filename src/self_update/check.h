// The self-update check: asks the tenant's update endpoint whether a newer
// launcher exists, reads its tagged-text answer into an UpdateOffer and
// decides against the build's own version; and the question (or notice) put
// to the user about an offer. Relies on the pass's HttpClient (shared, safe
// for concurrent use) and on the native dialogs of the shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/http/error.h"
#include "updater/http/http_client.h"
#include "updater/release/sha256.h"

namespace launcher::self_update {

inline constexpr std::string_view kUpdaterPathPrefix = "/api/client/v3/updater?_t=";
inline constexpr std::string_view kUnreadableAnswer = "güncelleme bilgisi okunamadı";
// Longest answer read from the endpoint; the real one is a few hundred bytes.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

struct UpdateOffer {
  std::string version_text;
  std::vector<std::uint32_t> version;
  std::string url;
  std::uint64_t size = 0;  // 0: unspecified
  std::optional<std::uint32_t> crc32;
  bool mandatory = false;
  // "sha256": the package's digest; required by a build with release keys,
  // cleared by one without.
  std::optional<release::Digest> sha256;
  // The self-update token goes with the package request only over https or
  // to the tenant's own origin; otherwise the plain download User-Agent.
  bool send_token = true;
};

struct SelfUpdateCheck {
  enum class Kind { UpToDate, Available, Unreachable, Failed };
  Kind kind = Kind::UpToDate;
  UpdateOffer offer;       // Available
  std::string message;     // Unreachable, Failed
  bool timed_out = false;  // Unreachable

  static SelfUpdateCheck up_to_date() { return {}; }
  static SelfUpdateCheck available(UpdateOffer o) { return {Kind::Available, std::move(o), {}, false}; }
  static SelfUpdateCheck unreachable(std::string m, bool t) {
    return {Kind::Unreachable, {}, std::move(m), t};
  }
  static SelfUpdateCheck failed(std::string m) { return {Kind::Failed, {}, std::move(m), false}; }
};

// Reads an answer body and compares the offered version with `local_version`.
SelfUpdateCheck evaluate_update_answer(std::string_view body, std::string_view local_version);

// A request failure as the check reports it: Transient → unreachable (with
// its timed_out flag), anything else → failed.
SelfUpdateCheck classify_check_failure(const updater::UpdateError& error);

// Judges the exact answer body before it is read (a signed build compares it
// with the release record); a message refuses the answer (`failed`).
using AnswerCheck = std::function<std::optional<std::string>(std::string_view body)>;

// GET <web_url>/api/client/v3/updater?_t=<ms> with the self-update token, at
// most `deadline` for the whole request; `cancelled` (the user's cancel)
// ends it early, as an unreachable check.
SelfUpdateCheck check_for_launcher_update(updater::HttpClient& client, std::string_view web_url,
                                          std::chrono::milliseconds deadline = std::chrono::seconds(10),
                                          const AnswerCheck& check_body = {},
                                          std::function<bool()> cancelled = {});

// The dialog for an offer: text, title and kind.
struct UpdatePrompt {
  std::string text;
  std::string title;
  int kind = 0;
  bool yes_no = false;  // optional offer: a question; mandatory: a notice
};
UpdatePrompt update_prompt(const UpdateOffer& offer);

// Mandatory: tells the user and returns true. Optional: asks; true when the
// user accepts (or no dialog could be shown).
bool ask_about_update(const UpdateOffer& offer);

}  // namespace launcher::self_update
