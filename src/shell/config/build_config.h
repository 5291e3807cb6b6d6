// Values fixed when the launcher is built. The per-deployment ones (tenant
// table, tokens, DSN, root certificates) are defined by a library generated
// from the build configuration (cmake/LauncherConfig.cmake); the source tree
// never holds them. Executables link exactly one such library.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace launcher::config {

struct TenantInfo {
  std::string_view slug;
  std::string_view display_name;
  std::string_view web_url;
  std::string_view game_host;
  std::uint16_t game_port;
  bool flag;
};

// Deployment configuration (generated).
extern const std::array<TenantInfo, 12> kTenants;
extern const std::string_view kBuildTenantSlug;
extern const std::string_view kFilelistToken;    // 69 characters
extern const std::string_view kSelfUpdateToken;  // 72 characters
extern const std::string_view kSentryDsn;
extern const std::string_view kCaBundlePem;  // built-in root set, PEM
// Ed25519 public keys (64 lower-case hexadecimal digits each) that sign the
// tenant's release record; both empty in a build without "release_keys",
// which then takes no signed path at all.
extern const std::array<std::string_view, 2> kReleaseKeys;
// System programs: "/usr/bin/osascript", "/usr/bin/open", "/usr/bin/sw_vers"
// unless the build configuration names stand-ins (test builds do).
extern const std::string_view kDialogInterpreter;
extern const std::string_view kOpenCommand;
extern const std::string_view kSwVersCommand;

// Fixed build constants.
inline constexpr std::string_view kLauncherVersion = "3.1.2";
inline constexpr std::string_view kCrashLogVersion = "1.1.0.0";
inline constexpr std::string_view kCrashLogOsName = "MacOSX";
inline constexpr std::string_view kCrashLogOsArch = "x64";
inline constexpr std::string_view kPlatformHeader = "macos";
inline constexpr std::string_view kArchHeader = "x64";
inline constexpr std::string_view kMakerFolder = "Tavrik";
inline constexpr std::string_view kGameTitle = "Duskmoor";
inline constexpr std::string_view kDownloadUserAgent = "Tavrik-Client-Updater/2.0";

// First row whose slug equals `slug` under ASCII case folding (same length
// required); row 2 ("birch") when none does.
const TenantInfo& find_tenant(std::string_view slug);

}  // namespace launcher::config
