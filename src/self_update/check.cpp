// The self-update check and the user's decision (see check.h). The access
// token travels only as the request's User-Agent value; it is never put in a
// message, a log line or telemetry.
#include "self_update/check.h"

#include <utility>

#include "self_update/tagged_text.h"
#include "self_update/version.h"
#include "shell/config/build_config.h"
#include "shell/dialogs.h"
#include "updater/http/origin.h"
#include "updater_ui/model/format.h"

namespace launcher::self_update {

// Only the version and url tags are required, and lacking either fails the check. The other fields
// are optional: an absent one leaves the UpdateOffer default, such as size 0 or no digest.
SelfUpdateCheck evaluate_update_answer(std::string_view body, std::string_view local_version) {
  const auto version_field = extract_tag(body, "version");
  if (!version_field) return SelfUpdateCheck::failed(std::string(kUnreadableAnswer));
  const auto url_field = extract_tag(body, "url");
  if (!url_field) return SelfUpdateCheck::failed(std::string(kUnreadableAnswer));

  UpdateOffer offer;
  // Entities are decoded before trimming, so the trim works on the decoded text.
  offer.version_text = std::string(trim_unicode(decode_entities(*version_field)));
  offer.url = std::string(trim_unicode(decode_entities(*url_field)));
  // A url tag that is present but blank counts as unreadable too, since the offer would have
  // nothing to download.
  if (offer.url.empty()) return SelfUpdateCheck::failed(std::string(kUnreadableAnswer));
  if (const auto size = extract_tag(body, "size")) offer.size = parse_size_field(trim_unicode(*size));
  if (const auto crc = extract_tag(body, "crc32")) {
    offer.crc32 = parse_crc_field(trim_unicode(decode_entities(*crc)));
  }
  if (const auto sha = extract_tag(body, "sha256")) {
    offer.sha256 = release::parse_digest_hex(trim_unicode(decode_entities(*sha)));
  }
  if (const auto mandatory = extract_tag(body, "mandatory")) {
    offer.mandatory = parse_flag_field(trim_unicode(*mandatory));
  }
  offer.version = version_components(offer.version_text);

  // The comparison is strict: a result of 0 or below means up to date. An equal or older version
  // is therefore dropped, even when the answer marks it mandatory.
  if (compare_versions(offer.version, version_components(local_version)) > 0) {
    return SelfUpdateCheck::available(std::move(offer));
  }
  return SelfUpdateCheck::up_to_date();
}

// The timed_out flag survives only on the transient path; failed() always sets it to false.
SelfUpdateCheck classify_check_failure(const updater::UpdateError& error) {
  if (const auto* t = error.transient()) return SelfUpdateCheck::unreachable(t->message, t->timed_out);
  return SelfUpdateCheck::failed(error.message());
}

// The steps run from transport to meaning: send, bounded read, UTF-8 test, check_body, then
// parsing. Each one returns early, so the tags are read only from a body that passed everything
// before.
SelfUpdateCheck check_for_launcher_update(updater::HttpClient& client, std::string_view web_url,
                                          std::chrono::milliseconds deadline, const AnswerCheck& check_body,
                                          std::function<bool()> cancelled) {
  updater::Request request;
  request.url = updater::api_url(web_url, kUpdaterPathPrefix);
  request.headers = updater::api_headers(config::kSelfUpdateToken);
  request.origin_bound_user_agent = true;
  request.deadline = deadline;
  request.cancelled = std::move(cancelled);

  auto response = client.send(request);
  if (!response) return classify_check_failure(updater::classify_http_error(response.error()));

  auto body = response->read_to_string(kMaxAnswerBytes);
  // Unlike a failed send, which may end as failed, an error while reading the body is always
  // reported as unreachable.
  if (!body) {
    const auto classified = updater::classify_io_error(body.error());
    return SelfUpdateCheck::unreachable(classified.message, classified.timed_out);
  }
  // The answer is read as text: bytes that are not UTF-8 are a read failure,
  // not an offer.
  if (!ui::is_valid_utf8(*body)) {
    // Wrapping the bad encoding in an IoError sends it through the same classifier as a real read
    // error, so both reach the caller in the same form.
    const auto classified = updater::classify_io_error(
        updater::IoError::custom(updater::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    return SelfUpdateCheck::unreachable(classified.message, classified.timed_out);
  }
  // An empty check_body skips this step. Otherwise it sees the whole body before any tag is
  // extracted, and its message becomes the text of the failed result.
  if (check_body) {
    if (auto refused = check_body(*body)) return SelfUpdateCheck::failed(std::move(*refused));
  }
  SelfUpdateCheck result = evaluate_update_answer(*body, config::kLauncherVersion);
  if (result.kind == SelfUpdateCheck::Kind::Available) {
    // Set here because evaluate_update_answer does not know web_url and leaves send_token at its
    // default of true. A plain http package on the tenant's own origin still gets the token; plain
    // http on another origin does not.
    result.offer.send_token =
        updater::is_https(result.offer.url) || updater::same_origin(result.offer.url, web_url);
  }
  return result;
}

// The offered version is shown as the answer wrote it, after decoding and trimming, while the
// running one goes through display_version.
UpdatePrompt update_prompt(const UpdateOffer& offer) {
  const std::string head = "Yeni bir sürüm mevcut: " + offer.version_text +
                           "\nKullandığınız sürüm: " + display_version(config::kLauncherVersion);
  if (offer.mandatory) {
    return {head + "\n\nBu güncelleme zorunludur. Güncellemeyi başlatmak için OK'a basın.",
            "Zorunlu Güncelleme Mevcut", 0x40040, false};
  }
  return {head + "\n\nUygulamayı şimdi güncellemek ister misiniz?", "Güncelleme Mevcut", 64, true};
}

// For a mandatory offer the outcome of the message box is ignored, so the caller gets true however
// the user closes it.
bool ask_about_update(const UpdateOffer& offer) {
  const UpdatePrompt prompt = update_prompt(offer);
  if (!prompt.yes_no) {
    shell::show_message(prompt.text, prompt.title, prompt.kind);
    return true;
  }
  return shell::ask_yes_no(prompt.text, prompt.title, prompt.kind);
}

}  // namespace launcher::self_update
