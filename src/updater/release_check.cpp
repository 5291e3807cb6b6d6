// Fetch and verification of the release record (see release_check.h).
#include "updater/release_check.h"

#include "shell/config/build_config.h"

namespace launcher::updater {

std::filesystem::path release_floor_file(const std::filesystem::path& game_dir) {
  return game_dir / "Data" / "Launcher" / "release";
}

std::vector<release::PublicKey> parse_release_keys(const std::vector<std::string_view>& hex) {
  std::vector<release::PublicKey> keys;
  for (const std::string_view h : hex) {
    if (h.empty()) continue;
    // A key that cannot be read must not turn the signed path off: it
    // stays as a key that verifies nothing.
    keys.push_back(release::parse_public_key_hex(h).value_or(release::PublicKey{}));
  }
  return keys;
}

ReleaseCheck fetch_release_record(HttpClient& client, std::string_view web_url, release::VerifyPolicy policy,
                                  const std::filesystem::path& floor_file,
                                  std::chrono::milliseconds deadline) {
  ReleaseCheck out;
  Request request;
  request.url = api_url(web_url, kRecordPathPrefix);
  request.headers = api_headers(config::kFilelistToken);
  request.origin_bound_user_agent = true;
  request.deadline = deadline;
  auto response = client.send(request);
  if (!response) {
    UpdateError e = classify_http_error(response.error());
    if (const auto* t = e.transient()) {
      out.kind = ReleaseCheck::Kind::Unreachable;
      out.message = t->message;
      out.timed_out = t->timed_out;
      return out;
    }
    out.kind = ReleaseCheck::Kind::Refused;
    out.message = std::string(release::kRecordMalformed) + " (" + e.message() + ")";
    return out;
  }
  auto body = response->read_to_string(release::kMaxRecordBytes);
  if (!body) {
    if (body.error().kind == IoErrorKind::InvalidData) {
      // Longer than any record: an endless or padded answer.
      out.kind = ReleaseCheck::Kind::Refused;
      out.message = std::string(release::kRecordMalformed);
      return out;
    }
    const ClassifiedIo c = classify_io_error(body.error());
    out.kind = ReleaseCheck::Kind::Unreachable;
    out.message = c.message;
    out.timed_out = c.timed_out;
    return out;
  }
  policy.floor = release::load_release_floor(floor_file);
  auto verified = release::verify_record(*body, policy);
  if (!verified) {
    out.kind = ReleaseCheck::Kind::Refused;
    out.message = std::move(verified.error().message);
    return out;
  }
  out.kind = ReleaseCheck::Kind::Verified;
  out.record = std::move(*verified);
  if (out.record.release > policy.floor) {
    // Best effort: a floor that cannot be stored only weakens the next
    // start's rollback check back to the previous number.
    static_cast<void>(release::store_release_floor(floor_file, out.record.release));
  }
  return out;
}

}  // namespace launcher::updater
