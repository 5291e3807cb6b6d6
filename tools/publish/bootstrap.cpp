// `publish bootstrap`: the bootstrap document (server name, window title,
// three colours, logo address) from a small settings file the operator
// writes, and a copy of the logo at the address the launcher uses by
// default. Colours and the logo are checked the way the launcher will read
// them, so a typo shows up here and not as a silently grey window.
//
// Settings file (JSON, keys other than these are refused):
//   {"server_name": "...", "title": "...", "logo": "logo.png",
//    "colors": {"primary": "#E3E3E3", "secondary": "#8090A2", "accent": "#5A6A78"}}
// "logo" is a PNG or JPEG file, relative to the settings file.
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "platform/text.h"
#include "site.h"

namespace publish {
namespace {

// Turns the settings into the published document in one pass: options first, then the JSON and its
// fields, then the logo, and last the document. Nothing is written until the settings and the logo
// have passed their checks, so refused input leaves the site untouched. Bad input ends with
// kExitUsage, a failed write with kExitFailed. The helpers above run_bootstrap only judge or
// normalise values; reporting and writing happen in run_bootstrap.
constexpr const char* kHelp =
    "usage: publish bootstrap --settings <settings.json> --out <site> [--base-url <https://host[:port]>]\n"
    "\n"
    "Writes <site>/api/bootstrap/v3 and copies the logo to\n"
    "<site>/tenancy/assets/settings/general/logo.png. Settings file:\n"
    "\n"
    "  {\n"
    "    \"server_name\": \"Duskmoor Online\",      (required)\n"
    "    \"title\": \"Duskmoor\",                   (window title; default: server_name)\n"
    "    \"logo\": \"logo.png\",                    (PNG or JPEG, relative to this file)\n"
    "    \"colors\": {\"primary\": \"#E3E3E3\", \"secondary\": \"#8090A2\", \"accent\": "
    "\"rgb(90,106,120)\"}\n"
    "  }\n"
    "\n"
    "Colours are #RGB, #RRGGBB, #AARRGGBB, rgb(r,g,b) or rgba(r,g,b,a). With\n"
    "--base-url the document names the logo's full address; without it the\n"
    "launcher finds the logo at its default address on the same host.\n";

// Inclusive limit: a logo of exactly 8388608 bytes is still accepted.
constexpr std::uint64_t kMaxLogo = 8ull * 1024 * 1024;

// Returns an owned copy, so the result does not depend on the lifetime of the text passed in.
std::string trim(std::string_view s) { return std::string(launcher::platform::trim_ascii_space(s)); }

// True for an empty string as well; colour_ok rules that out through its length check. The cast
// matters because isxdigit is undefined for negative char values.
bool is_hex(std::string_view s) {
  for (const char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The colour syntax the launcher accepts.
bool colour_ok(std::string_view text) {
  std::string t = trim(text);
  if (!t.empty() && t[0] == '#') {
    const std::string_view d = std::string_view(t).substr(1);
    // Three, six or eight digits after the '#': "#FFF" passes, "#FFFFF" with five does not.
    return is_hex(d) && (d.size() == 3 || d.size() == 6 || d.size() == 8);
  }
  // Lower-casing lets "RGB(" match too. It has to come before inner is set, since inner is a view
  // into t and assigning to t could invalidate it.
  t = launcher::platform::ascii_lower(t);
  std::string_view inner;
  if (t.rfind("rgba(", 0) == 0) {
    inner = std::string_view(t).substr(5);
  } else if (t.rfind("rgb(", 0) == 0) {
    inner = std::string_view(t).substr(4);
  } else {
    return false;
  }
  // The empty test comes first because back() on an empty view is undefined.
  if (inner.empty() || inner.back() != ')') return false;
  inner.remove_suffix(1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is closed without a trailing comma. For
  // "90,106,120" the cuts fall at 2, 6 and 10, giving "90", "106" and "120". Empty parts are kept,
  // so "1,,2" yields an empty second part and is refused below.
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || inner[i] == ',') {
      parts.push_back(trim(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (parts.size() < 3) return false;
  for (int i = 0; i < 3; ++i) {
    std::string_view p = parts[static_cast<std::size_t>(i)];
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    // At most three characters, all digits by the loop below, means stoi can neither throw nor
    // overflow. "+90" passes as 90, "256" fails the range test, and "-1" or "1.5" fails on its
    // characters.
    if (p.empty() || p.size() > 3) return false;
    for (const char c : p) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(std::string(p)) > 255) return false;
  }
  return true;
}

// Compares only the leading signature and decodes nothing. substr shortens itself to the available
// bytes, so a file smaller than the signature simply does not match.
bool image_ok(std::string_view bytes) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  static constexpr std::string_view kJpeg("\xff\xd8\xff", 3);
  return bytes.substr(0, kPng.size()) == kPng || bytes.substr(0, kJpeg.size()) == kJpeg;
}

// An empty result means an optional key was absent or null. A key that is present but blank is an
// error even when optional, so callers can use empty() as "not given".
Res<std::string> text_field(const nlohmann::json& obj, const char* key, bool required) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return err(std::string("the settings need \"") + key + "\"");
    return std::string();
  }
  if (!it->is_string() || trim(it->get<std::string>()).empty()) {
    return err(std::string("\"") + key + "\" must be a non-empty text");
  }
  return trim(it->get<std::string>());
}

}  // namespace

int run_bootstrap(const std::vector<std::string>& args) {
  Options opt;
  if (const auto bad = Options::parse(args, {{"settings"}, {"out"}, {"base-url"}}, opt)) {
    report_error(*bad + " (see publish bootstrap --help)");
    return kExitUsage;
  }
  // Tested before the required options, so --help works on its own.
  if (opt.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  const auto settings_arg = opt.get("settings");
  const auto out_arg = opt.get("out");
  if (!settings_arg || !out_arg) {
    report_error("publish bootstrap needs --settings and --out (see publish bootstrap --help)");
    return kExitUsage;
  }
  std::string base;
  if (const auto b = opt.get("base-url")) {
    auto checked = check_base_url(*b);
    if (!checked) {
      report_error(checked.error());
      return kExitUsage;
    }
    base = *checked;
  }
  const fs::path settings_path = *settings_arg;
  auto text = read_whole_file(settings_path);
  if (!text) {
    report_error(text.error());
    return kExitUsage;
  }
  // With exceptions turned off, a syntax error gives a discarded value, which the check after the
  // lambda catches.
  const nlohmann::json s = nlohmann::json::parse(*text, nullptr, false);
  auto fail = [&](const std::string& m) {
    report_error(settings_path.string() + ": " + m);
    return kExitUsage;
  };
  if (s.is_discarded() || !s.is_object()) return fail("not a JSON object");
  // Refusing unknown keys exposes a misspelt optional key, which would otherwise be silently left
  // out of the document.
  for (const auto& [key, value] : s.items()) {
    if (key != "server_name" && key != "title" && key != "logo" && key != "colors") {
      return fail("unknown key \"" + key + "\"");
    }
  }
  auto name = text_field(s, "server_name", true);
  if (!name) return fail(name.error());
  auto title = text_field(s, "title", false);
  if (!title) return fail(title.error());
  auto logo = text_field(s, "logo", false);
  if (!logo) return fail(logo.error());

  nlohmann::ordered_json colors = nlohmann::ordered_json::object();
  if (const auto c = s.find("colors"); c != s.end() && !c->is_null()) {
    if (!c->is_object()) return fail("\"colors\" must be an object");
    for (const auto& [key, value] : c->items()) {
      if (key != "primary" && key != "secondary" && key != "accent") {
        return fail("unknown colour \"" + key + "\" (primary, secondary, accent)");
      }
    }
    // Walks a fixed list rather than the settings' own keys, so the ordered output is always
    // primary, secondary, accent. A null colour counts as not given.
    for (const char* key : {"primary", "secondary", "accent"}) {
      const auto v = c->find(key);
      if (v == c->end() || v->is_null()) continue;
      if (!v->is_string() || !colour_ok(v->get<std::string>())) {
        return fail(std::string("colour \"") + key +
                    "\" is not #RGB, #RRGGBB, #AARRGGBB, rgb(...) or rgba(...): " + v->dump());
      }
      colors[key] = trim(v->get<std::string>());
    }
  }

  const fs::path site = *out_arg;
  if (!logo->empty()) {
    fs::path logo_path = *logo;
    // Resolved against the settings file, not the working directory: "conf/s.json" with "logo.png"
    // reads "conf/logo.png".
    if (logo_path.is_relative()) logo_path = settings_path.parent_path() / logo_path;
    auto bytes = read_whole_file(logo_path);
    if (!bytes) return fail(bytes.error());
    if (bytes->empty() || bytes->size() > kMaxLogo)
      return fail("the logo must hold between 1 byte and 8 MiB");
    if (!image_ok(*bytes))
      return fail("the logo " + logo_path.string() + " is neither a PNG nor a JPEG image");
    // Copied before the document is written, so a failed copy stops the run before a new document
    // can refer to the logo. The bytes go to the same path unchanged whether they are PNG or JPEG.
    if (auto w = write_file_atomic(site / kLogoPath, *bytes); !w) {
      report_error(w.error());
      return kExitFailed;
    }
  }

  nlohmann::ordered_json doc;
  doc["server"] = {{"name", *name}};
  nlohmann::ordered_json boot = nlohmann::ordered_json::object();
  boot["title"] = title->empty() ? *name : *title;
  // Needs both a logo and a base URL; with only a logo, the file is copied but the document does
  // not mention it.
  if (!logo->empty() && !base.empty()) boot["logo"] = base + "/" + std::string(kLogoPath);
  if (!colors.empty()) boot["colors"] = colors;
  doc["bootstrap"] = boot;
  // If this write fails, a logo copied above stays in place.
  if (auto w = write_file_atomic(site / kBootstrapPath, doc.dump(2) + "\n"); !w) {
    report_error(w.error());
    return kExitFailed;
  }
  // The temporary strings behind both c_str() calls live until the end of this full expression, so
  // printf reads valid memory.
  std::printf("bootstrap document: %s%s\n", (site / kBootstrapPath).string().c_str(),
              logo->empty() ? "" : (", logo: " + (site / kLogoPath).string()).c_str());
  return kExitOk;
}

}  // namespace publish
