// The bundle icon read back: an .icns container whose every entry is a PNG
// the launcher's decoder reads, at the size its type stands for, showing the
// built-in icon's pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "support/scratch.h"
#include "updater_ui/model/image.h"

namespace launcher::ui {
namespace {

namespace fs = std::filesystem;

// Reads four bytes, highest first: 00 00 01 08 gives 264. The cast matters where char is signed,
// since a byte such as 0x80 would otherwise widen to a negative number and set the upper bits. The
// caller makes sure that four bytes exist at `at`.
std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(BundleIcon, EveryEntryIsThePngOfTheBuiltinIconAtItsSize) {
  const fs::path icns = fs::path(LAUNCHER_BUNDLE_DIR) / "Contents" / "Resources" / "client.icns";
  ASSERT_TRUE(fs::is_regular_file(icns)) << icns;
  const std::string file = test::read_file(icns);
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(file.substr(0, 4), "icns");
  // The length in the file header counts the header's own 8 bytes.
  EXPECT_EQ(be32(file, 4), file.size());

  const auto icon = decode_ico(test::read_file(BUILTIN_ICON_FILE));
  ASSERT_TRUE(icon.has_value());
  ASSERT_GT(icon->width, 0);

  // The PNG-capable types and the pixel size each stands for.
  const std::map<std::string, int> sizes = {
      {"icp4", 16},  {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256},
      {"ic09", 512}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512},
  };
  std::map<std::string, int> seen;
  // The entries start right after the 8-byte file header.
  std::size_t at = 8;
  while (at < file.size()) {
    ASSERT_LE(at + 8, file.size()) << "entry header cut off at " << at;
    const std::string type = file.substr(at, 4);
    const std::uint32_t length = be32(file, at + 4);
    // An entry's length includes its 8-byte header. A smaller value would make `length - 8` wrap
    // around, and a zero would keep the loop from moving on.
    ASSERT_GE(length, 8u) << type;
    ASSERT_LE(at + length, file.size()) << type;
    ++seen[type];
    const auto image = decode_image(std::string_view(file).substr(at + 8, length - 8));
    ASSERT_TRUE(image.has_value()) << type << " does not decode";
    // Checked first because sizes.at() throws for an unknown type.
    ASSERT_TRUE(sizes.count(type)) << "unexpected entry " << type;
    const int size = sizes.at(type);
    ASSERT_EQ(image->width, size) << type;
    ASSERT_EQ(image->height, size) << type;
    // Nearest-neighbour scaling: every pixel is the icon pixel it covers.
    int mismatches = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const auto* got = &image->pixels[static_cast<std::size_t>(y * size + x) * 4];
        // Integer division picks the source pixel: with an icon 32 wide and an entry of 64, x = 5
        // gives 5 * 32 / 64 = 2.
        const int sx = x * icon->width / size, sy = y * icon->height / size;
        const auto* want = &icon->pixels[static_cast<std::size_t>(sy * icon->width + sx) * 4];
        for (int c = 0; c < 4; ++c) mismatches += got[c] != want[c] ? 1 : 0;
      }
    }
    EXPECT_EQ(mismatches, 0) << type;
    at += length;
  }
  EXPECT_EQ(at, file.size());
  // Looking up a type that never occurred yields 0, so this catches missing entries as well as
  // repeated ones.
  for (const auto& [type, size] : sizes) EXPECT_EQ(seen[type], 1) << type;
}

TEST(BundleLayout, ExecutableAndInfoPlistSitWhereMacosLooks) {
  const fs::path contents = fs::path(LAUNCHER_BUNDLE_DIR) / "Contents";
  EXPECT_EQ(fs::path(LAUNCHER_BUNDLE_DIR).filename(), "Duskmoor Updater.app");
  EXPECT_TRUE(fs::is_regular_file(contents / "Info.plist"));
  const fs::path exe = contents / "MacOS" / "Duskmoor Updater";
  ASSERT_TRUE(fs::is_regular_file(exe));
  // A regular file without the owner's execute bit could not be started.
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
}

}  // namespace
}  // namespace launcher::ui
