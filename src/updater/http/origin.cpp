// Origins through libcurl's URL parser (see origin.h).
#include "updater/http/origin.h"

#include <curl/curl.h>

#include <memory>

#include "platform/text.h"

namespace launcher::updater {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

// An absent part and a failed call both come back as nothing; the text is copied, so the result
// outlives the handle.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextFree> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  // Without a scheme-guessing flag, "host/path" fails here; schemes curl cannot transfer still
  // parse and are turned away below.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME, 0);
  auto host = part(u.get(), CURLUPART_HOST, 0);
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  const std::string s = platform::ascii_lower(*scheme);
  if (s != "http" && s != "https") return std::nullopt;
  return s + "://" + platform::ascii_lower(*host) + ":" + *port;
}

// Two addresses without an origin never match, even when their texts are identical.
bool same_origin(std::string_view a, std::string_view b) {
  const auto oa = url_origin(a);
  const auto ob = url_origin(b);
  return oa && ob && *oa == *ob;
}

bool is_https(std::string_view url) {
  const auto o = url_origin(url);
  // Searching from position 0 only makes this a prefix test.
  return o && o->rfind("https://", 0) == 0;
}

}  // namespace launcher::updater
