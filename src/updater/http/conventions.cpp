// Request conventions shared by every caller of the HTTP client: API
// addresses with a cache-busting time value, the API header set and the
// version parameter of download addresses. Pure functions over text and the
// wall clock; the header values come from the build constants.
#include <chrono>

#include "platform/text.h"
#include "shell/config/build_config.h"
#include "updater/http/http_client.h"

namespace launcher::updater {

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string api_url(std::string_view web_url, std::string_view path_prefix) {
  while (!web_url.empty() && web_url.back() == '/') web_url.remove_suffix(1);
  std::string out(web_url);
  out += path_prefix;
  out += std::to_string(now_unix_ms());
  return out;
}

std::string versioned_url(std::string_view url, std::string_view version) {
  // Sized once: the run keeps one address per pack.
  const std::string encoded = platform::percent_encode(version);
  std::string out;
  out.reserve(url.size() + 3 + encoded.size());
  out += url;
  out += url.find('?') == std::string_view::npos ? "?v=" : "&v=";
  out += encoded;
  return out;
}

HeaderList api_headers(std::string_view token) {
  return {
      {"User-Agent", std::string(token)},
      {"Pragma", "no-cache"},
      {"Cache-Control", "no-cache, no-store, must-revalidate"},
      {"X-Platform", std::string(config::kPlatformHeader)},
      {"X-Arch", std::string(config::kArchHeader)},
  };
}

}  // namespace launcher::updater
