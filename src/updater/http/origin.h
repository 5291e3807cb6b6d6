// Web origins (scheme, host and port) of addresses, for the rules on where
// the API tokens may travel: only to the tenant's own origin, to a package
// address over https, and never on after a redirect to another origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher::updater {

// "scheme://host:port" in lower case with the scheme's default port filled
// in; nothing when `url` is not an absolute http or https address.
std::optional<std::string> url_origin(std::string_view url);
bool same_origin(std::string_view a, std::string_view b);
bool is_https(std::string_view url);

}  // namespace launcher::updater
