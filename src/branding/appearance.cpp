// The tenant's appearance: the on-disk cache ("Data/Launcher/appearance.json"
// and "logo.bin"), colour texts, and the refresh from the bootstrap endpoint
// with its conditional logo request.
//
// Owns the two cache files (written only by the refresh, read only at window
// start, each replaced atomically through a ".tmp" file). Relies on the
// pass's HttpClient (shared: the detached refresh thread may outlive the
// pass), the reporter's apply_branding, and LogoSlot for decoding and
// showing the logo. Every failure here is silent: the worst case is the
// cached or default look.
#include "branding/appearance.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "platform/text.h"
#include "platform/thread.h"
#include "shell/config/build_config.h"

namespace launcher::branding {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kAppearanceFile = "appearance.json";
constexpr std::string_view kLogoFile = "logo.bin";
constexpr std::size_t kBootstrapLimit = 1 << 20;  // 1 MiB
constexpr std::size_t kLogoLimit = 8u << 20;      // 8 MiB
constexpr auto kBootstrapDeadline = std::chrono::seconds(10);
constexpr ui::Rgb kRefreshPrimary{227, 227, 227};
constexpr ui::Rgb kRefreshSecondary{128, 144, 162};
constexpr ui::Rgb kRefreshAccent{90, 106, 120};

using platform::trim_unicode_space;

// Returns -1 for a character that is no hex digit; callers have to test for it before doing
// arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one component from 0 to 255, with spaces around it and one leading plus allowed: " +12 "
// gives 12 and "007" gives 7, while "-1", "1.5" and "50%" are refused.
std::optional<std::uint8_t> decimal_component(std::string_view part) {
  part = trim_unicode_space(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never exceeds 2559 before it is refused and a long
    // run of digits cannot overflow.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Rejects objects that repeat a key; builds nothing.
class DuplicateKeyCheck : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // One key set per open object, innermost last. The same key may therefore appear in a nested or
  // a sibling object, but not twice in one.
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  // insert reports false for a key already in the set, and returning false from a handler stops
  // the parse, so sax_parse fails as it does for a syntax error.
  bool key(string_t& k) override { return keys_.back().insert(k).second; }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

// Returns nothing when the file cannot be opened or reading breaks off; an empty file gives an
// empty string, which is a different answer.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, static_cast<std::size_t>(in.gcount()));
  // The loop ends with the fail and end-of-file bits set even on success; only the bad bit tells a
  // real read error, and then the partial data is dropped.
  if (in.bad()) return std::nullopt;
  return data;
}

// Create the folder, write "<name>.tmp", rename it over "<name>".
bool atomic_write(const fs::path& dir, std::string_view name, std::string_view data) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  const fs::path final_path = dir / name;
  // The temporary file sits in the same folder, so the rename stays within one file system and a
  // reader sees either the old content or the new, not half of it.
  const fs::path tmp_path = dir / (std::string(name) + ".tmp");
  {
    std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Output is buffered, so an error such as a full disk may show only at the flush; testing the
    // stream before it could let a short file replace a good one.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp_path, ec);
      return false;
    }
  }
  fs::rename(tmp_path, final_path, ec);
  if (ec) {
    // This overwrites ec, which is harmless because the failure is already decided.
    fs::remove(tmp_path, ec);
    return false;
  }
  return true;
}

OrderedJson optional_text(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
OrderedJson optional_colour(const std::optional<ui::Rgb>& c) {
  if (!c) return OrderedJson(nullptr);
  return OrderedJson::array({c->r, c->g, c->b});
}

// A JSON value as an optional text; false when it is neither text nor null.
bool read_text(const Json& obj, const char* key, std::optional<std::string>& out) {
  // A missing key and a null both leave out as it was, which for a fresh record means empty. Only
  // a value of the wrong type fails.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_colour(const Json& obj, const char* key, std::optional<ui::Rgb>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array() || it->size() != 3) return false;
  std::uint8_t c[3]{};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& v = (*it)[i];
    // Also true for unsigned integers, but not for 255.0, which is stored as a float and refused.
    if (!v.is_number_integer()) return false;
    const auto n = v.get<std::int64_t>();
    // Tested at full width before narrowing, or 256 would wrap to 0. An unsigned value too large
    // for int64 turns negative in the conversion and is refused here as well.
    if (n < 0 || n > 255) return false;
    c[i] = static_cast<std::uint8_t>(n);
  }
  // Assigned only after all three components pass, so a refused array leaves out untouched.
  out = ui::Rgb{c[0], c[1], c[2]};
  return true;
}

// A trimmed, non-empty text at `path` of the bootstrap document.
std::optional<std::string> text_at(const Json& doc, std::initializer_list<const char*> path) {
  // Follows the keys one object at a time through a pointer, copying nothing on the way. A missing
  // key, a non-object in between or a value that is no text all give nothing, so callers need only
  // one fallback.
  const Json* node = &doc;
  for (const char* key : path) {
    if (!node->is_object()) return std::nullopt;
    const auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  const std::string_view text = trim_unicode_space(node->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  // Copied because the trimmed view points into the document.
  return std::string(text);
}

// Drops all trailing slashes, because the default logo path appended to the result begins with
// one.
std::string base_address(std::string_view web_url) {
  while (!web_url.empty() && web_url.back() == '/') web_url.remove_suffix(1);
  return std::string(web_url);
}

// A failed request, an unreadable body and invalid JSON all come back as nothing. Valid JSON of
// any type is returned, even a bare number; text_at copes with that by checking for objects.
std::optional<Json> fetch_bootstrap(const std::string& web_url, updater::HttpClient& client) {
  updater::Request request;
  request.url = updater::api_url(web_url, "/api/bootstrap/v3?_t=");
  request.headers = {{"User-Agent", std::string(config::kDownloadUserAgent)},
                     {"Cache-Control", "no-cache, no-store, max-age=0"},
                     {"Pragma", "no-cache"}};
  request.deadline = kBootstrapDeadline;
  auto response = client.send(request);
  if (!response) return std::nullopt;
  auto body = response->read_to_string(kBootstrapLimit);
  if (!body) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // use.
  Json doc = Json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Brings the logo slot, "logo.bin" and the record's logo fields up to date together. It changes
// the record only in memory; the caller writes it to disk afterwards, whichever way this returns.
void refresh_logo(const std::string& url, bool cached_on_screen, const fs::path& dir,
                  CachedAppearance& record, updater::HttpClient& client, ui::LogoSlot& logo_slot,
                  const ui::ProgressReporter& reporter) {
  updater::Request request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(config::kDownloadUserAgent)}};
  // A "not modified" answer carries no image, so it is asked for only when the cached logo is
  // really showing and its time belongs to this same address. A new address or an undecodable
  // cached file leads to a full download.
  if (cached_on_screen && record.logo_url == url && record.logo_modified) {
    request.headers.emplace_back("If-Modified-Since", *record.logo_modified);
  }
  auto response = client.send(request);
  if (!response) {
    const auto& failure = response.error();
    // Error statuses arrive in the error value, not as a response. Only 404 and 410 count as a
    // withdrawal; a 500, or a failure with no status at all, leaves the logo alone.
    if (failure.status && (*failure.status == 404 || *failure.status == 410)) {
      // The logo was withdrawn.
      logo_slot.clear();
      reporter.request_repaint();
      std::error_code ec;
      fs::remove(dir / kLogoFile, ec);
      // With the address and time gone, the next run asks without a condition, and a logo that
      // returns is downloaded in full.
      record.logo_url.reset();
      record.logo_modified.reset();
      record.logo_bytes.clear();
    }
    return;  // transport failure or another error status: keep everything
  }
  if (response->status() != 200) return;  // 304 and other successes keep everything
  // Stays empty when the server sends no usable time, which makes the next request for this logo
  // unconditional.
  std::optional<std::string> modified;
  if (auto header = response->header("Last-Modified")) {
    const std::string_view value = trim_unicode_space(*header);
    if (!value.empty()) modified = std::string(value);
  }
  auto body = response->read_to_string(kLogoLimit);
  if (!body || body->empty()) return;
  // Decoding comes before writing, so bytes that are no readable image never replace the logo on
  // screen or on disk.
  if (!logo_slot.place_encoded(*body)) return;
  reporter.request_repaint();
  // The record names the logo on disk: if "logo.bin" could not be written it
  // keeps the old address and time, so the next start asks unconditionally
  // instead of being told "not modified" about a logo it never stored.
  if (!atomic_write(dir, kLogoFile, *body)) return;
  record.logo_url = url;
  record.logo_modified = std::move(modified);
  record.logo_bytes = std::move(*body);
}

}  // namespace

fs::path appearance_cache_dir(const fs::path& game_dir) { return game_dir / "Data" / "Launcher"; }

// Accepts #RGB, #RRGGBB, #AARRGGBB, rgb(...) and rgba(...), and gives nothing for other spellings.
// Alpha is dropped in each form that has it.
std::optional<ui::Rgb> parse_colour(std::string_view text) {
  text = trim_unicode_space(text);
  if (!text.empty() && text.front() == '#') {
    const std::string_view hex = text.substr(1);
    int v[8]{};
    for (std::size_t i = 0; i < hex.size(); ++i) {
      // Keeps the index within v; longer texts could not match a valid length anyway.
      if (i >= 8) return std::nullopt;
      v[i] = hex_value(hex[i]);
      if (v[i] < 0) return std::nullopt;
    }
    // Joins two digits into a byte: "E3" is 14 * 16 + 3 = 227.
    const auto pair = [&](std::size_t i) { return static_cast<std::uint8_t>(v[i] * 16 + v[i + 1]); };
    switch (hex.size()) {
      case 8:
        // Alpha comes first in the eight-digit form and is skipped: "#80FF0000" gives 255, 0, 0.
        return ui::Rgb{pair(2), pair(4), pair(6)};
      case 6:
        return ui::Rgb{pair(0), pair(2), pair(4)};
      case 3:
        // Multiplying by 17 doubles the digit: "f" is 15 * 17 = 255, the same as "ff".
        return ui::Rgb{static_cast<std::uint8_t>(v[0] * 17), static_cast<std::uint8_t>(v[1] * 17),
                       static_cast<std::uint8_t>(v[2] * 17)};
      default:
        return std::nullopt;
    }
  }
  // The views in rest and parts point into this string, so it has to live until the components are
  // read.
  const std::string lower = platform::ascii_lower(text);
  std::string_view rest = lower;
  if (rest.starts_with("rgba(")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("rgb(")) {
    rest.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  if (!rest.ends_with(")")) return std::nullopt;
  rest.remove_suffix(1);
  std::vector<std::string_view> parts;
  // Splits at each comma and keeps empty pieces, so "rgb(1,,3)" has three parts and is refused at
  // the empty second one.
  for (std::size_t start = 0;;) {
    const std::size_t comma = rest.find(',', start);
    parts.push_back(
        rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Parts after the third are not looked at, so "rgba(1, 2, 3, 0.5)" gives 1, 2, 3 whatever the
  // alpha text says.
  if (parts.size() < 3) return std::nullopt;
  const auto r = decimal_component(parts[0]);
  const auto g = decimal_component(parts[1]);
  const auto b = decimal_component(parts[2]);
  if (!r || !g || !b) return std::nullopt;
  return ui::Rgb{*r, *g, *b};
}

// Writes all seven keys in a fixed order, with null for an empty field, so equal records give
// equal texts. The logo's bytes are not part of it; they live in "logo.bin".
std::string appearance_json_text(const CachedAppearance& record) {
  OrderedJson doc = OrderedJson::object();
  doc["title"] = optional_text(record.title);
  doc["display_name"] = optional_text(record.display_name);
  doc["primary"] = optional_colour(record.primary);
  doc["secondary"] = optional_colour(record.secondary);
  doc["accent"] = optional_colour(record.accent);
  doc["logo_url"] = optional_text(record.logo_url);
  doc["logo_modified"] = optional_text(record.logo_modified);
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw on a text
  // that holds it.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: one field of the wrong type refuses the whole record, while unknown keys are
// ignored and "{}" gives an empty record.
std::optional<CachedAppearance> parse_appearance_json(std::string_view text) {
  DuplicateKeyCheck check;
  // A pass of its own, because the document parser below accepts a repeated key and keeps just one
  // of its values.
  if (!Json::sax_parse(text, &check, nlohmann::json::input_format_t::json, /*strict=*/true))
    return std::nullopt;
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  CachedAppearance record;
  if (!read_text(doc, "title", record.title) || !read_text(doc, "display_name", record.display_name) ||
      !read_colour(doc, "primary", record.primary) || !read_colour(doc, "secondary", record.secondary) ||
      !read_colour(doc, "accent", record.accent) || !read_text(doc, "logo_url", record.logo_url) ||
      !read_text(doc, "logo_modified", record.logo_modified)) {
    return std::nullopt;
  }
  return record;
}

// The two files are read independently. If the JSON is missing or refused but "logo.bin" is there,
// the logo can still be shown, and with no stored address or time the refresh downloads it afresh.
CachedAppearance load_cached_appearance(const fs::path& game_dir) {
  const fs::path dir = appearance_cache_dir(game_dir);
  CachedAppearance record;
  if (auto text = read_whole_file(dir / kAppearanceFile)) {
    if (auto parsed = parse_appearance_json(*text)) record = std::move(*parsed);
  }
  if (auto logo = read_whole_file(dir / kLogoFile)) record.logo_bytes = std::move(*logo);
  return record;
}

// Covers the JSON only; "logo.bin" is written by refresh_logo, before this runs, so a logo's new
// time is not recorded ahead of its bytes.
bool write_cached_appearance(const fs::path& game_dir, const CachedAppearance& record) {
  return atomic_write(appearance_cache_dir(game_dir), kAppearanceFile, appearance_json_text(record));
}

// Works on its own copy of the record, which starts as the cached look, is overwritten step by
// step and is saved at the end.
void run_branding_refresh(const std::string& web_url, const fs::path& game_dir, CachedAppearance record,
                          ui::ProgressReporter reporter, updater::HttpClient& client,
                          ui::LogoSlot& logo_slot) {
  const fs::path dir = appearance_cache_dir(game_dir);

  // 1. The cached logo first, so it shows while the network is asked.
  bool cached_on_screen = false;
  if (!record.logo_bytes.empty()) {
    cached_on_screen = logo_slot.place_encoded(record.logo_bytes);
    if (cached_on_screen) reporter.request_repaint();
    // Undecodable bytes are forgotten, and cached_on_screen stays false, so refresh_logo sends no
    // condition either.
    if (!cached_on_screen) {
      record.logo_bytes.clear();
      record.logo_modified.reset();  // the next download is unconditional
    }
  }

  // 2-4. Defaults, then whatever the bootstrap document gives.
  auto doc = fetch_bootstrap(web_url, client);
  // Leaves before anything is applied or saved: without a document the cached look, files
  // included, stays as it is.
  if (!doc) return;
  std::string display_name(config::kGameTitle);
  std::string title(config::kGameTitle);
  // The server name serves as both names until the bootstrap title, if there is one, replaces the
  // window title alone. Display name "A" with title "B" needs both keys.
  if (auto name = text_at(*doc, {"server", "name"})) {
    display_name = *name;
    title = *name;
  }
  if (auto t = text_at(*doc, {"bootstrap", "title"})) title = *t;
  const std::string logo_url =
      text_at(*doc, {"bootstrap", "logo"})
          .value_or(base_address(web_url) + "/tenancy/assets/settings/general/logo.png");
  // Absent and unreadable colours are treated alike, so one bad value does not cost the other two.
  const auto colour = [&](const char* key, ui::Rgb fallback) {
    auto text = text_at(*doc, {"bootstrap", "colors", key});
    auto parsed = text ? parse_colour(*text) : std::nullopt;
    return parsed.value_or(fallback);
  };
  const ui::Rgb primary = colour("primary", kRefreshPrimary);
  const ui::Rgb secondary = colour("secondary", kRefreshSecondary);
  const ui::Rgb accent = colour("accent", kRefreshAccent);

  // 5-6. Onto the screen and into the record.
  reporter.apply_branding(title, primary, secondary, accent);
  // The values just applied are stored, defaults included, so a colour the server no longer sends
  // does not survive from the old cache.
  record.display_name = display_name;
  record.title = title;
  record.primary = primary;
  record.secondary = secondary;
  record.accent = accent;

  // 7-8.
  refresh_logo(logo_url, cached_on_screen, dir, record, client, logo_slot, reporter);
  write_cached_appearance(game_dir, record);
}

// Returns true once the thread has started, which says nothing about how the refresh ends. A
// missing client or slot, or a thread that cannot be created, gives false and nothing runs.
bool start_branding_refresh(std::string web_url, fs::path game_dir, CachedAppearance cached,
                            ui::ProgressReporter reporter, std::shared_ptr<updater::HttpClient> client,
                            std::shared_ptr<ui::LogoSlot> logo_slot) {
  if (client == nullptr || logo_slot == nullptr) return false;
  // Unnamed like every thread of the pass; nobody waits for it.
  auto handle = platform::spawn_thread(
      std::nullopt, [web_url = std::move(web_url), game_dir = std::move(game_dir), cached = std::move(cached),
                     reporter = std::move(reporter), client = std::move(client),
                     logo_slot = std::move(logo_slot)]() mutable {
        // The thread works on its own copies of the texts and shares ownership of the client and
        // slot, so these references stay valid after the caller has returned.
        run_branding_refresh(web_url, game_dir, std::move(cached), std::move(reporter), *client, *logo_slot);
      });
  if (!handle) return false;
  handle->detach();
  return true;
}

}  // namespace launcher::branding
