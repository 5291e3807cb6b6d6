// The tenant's appearance: the cached record ("Data/Launcher/appearance.json"
// and "logo.bin"), colour texts, and the background refresh from the
// bootstrap endpoint with its conditional logo request.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updater/http/http_client.h"
#include "updater_ui/model/image.h"
#include "updater_ui/model/progress.h"

namespace launcher::branding {

struct CachedAppearance {
  std::optional<std::string> title;
  std::optional<std::string> display_name;
  std::optional<ui::Rgb> primary;
  std::optional<ui::Rgb> secondary;
  std::optional<ui::Rgb> accent;
  std::optional<std::string> logo_url;
  std::optional<std::string> logo_modified;
  std::string logo_bytes;  // from "logo.bin"; empty: no logo
};

CachedAppearance load_cached_appearance(const std::filesystem::path& game_dir);
std::optional<ui::Rgb> parse_colour(std::string_view text);

// Starts the refresh on its own (detached) thread and returns at once; false
// when the thread could not be started.
bool start_branding_refresh(std::string web_url, std::filesystem::path game_dir, CachedAppearance cached,
                            ui::ProgressReporter reporter, std::shared_ptr<updater::HttpClient> client,
                            std::shared_ptr<ui::LogoSlot> logo_slot);

// The refresh itself, on the calling thread (what the refresh thread runs).
void run_branding_refresh(const std::string& web_url, const std::filesystem::path& game_dir,
                          CachedAppearance cached, ui::ProgressReporter reporter, updater::HttpClient& client,
                          ui::LogoSlot& logo_slot);

// "Data/Launcher" below the game folder.
std::filesystem::path appearance_cache_dir(const std::filesystem::path& game_dir);
// The text of "appearance.json": two-space indentation, keys in record
// order, one array element per line, no final line break.
std::string appearance_json_text(const CachedAppearance& record);
// The record read from that text; nothing when it is not a valid record
// (unparsable, a duplicated key, a value of the wrong type).
std::optional<CachedAppearance> parse_appearance_json(std::string_view text);
// Atomically replaces "appearance.json" (logo bytes are not written);
// false when any step failed.
bool write_cached_appearance(const std::filesystem::path& game_dir, const CachedAppearance& record);

}  // namespace launcher::branding
