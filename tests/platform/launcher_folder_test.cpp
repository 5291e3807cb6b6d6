#include <gtest/gtest.h>

#include "platform/os.h"

namespace launcher::platform {
namespace {

TEST(LauncherFolder, BundleExecutableManagesTheFolderHoldingTheBundle) {
  struct Case {
    const char* executable;
    const char* folder;
  };
  const Case cases[] = {
      // A bare executable manages its own folder.
      {"/Games/Duskmoor/client", "/Games/Duskmoor"},
      {"/client", "/"},
      // Inside a bundle: the folder that holds the bundle.
      {"/Games/Duskmoor/Duskmoor Updater.app/Contents/MacOS/client", "/Games/Duskmoor"},
      {"/Applications/X.app/Contents/MacOS/client", "/Applications"},
      {"/X.app/Contents/MacOS/client", "/"},
      // The default macOS file systems ignore case.
      {"/Games/Y.APP/contents/macos/client", "/Games"},
      // Anything short of the full bundle layout is an ordinary folder.
      {"/Games/X.app/Contents/client", "/Games/X.app/Contents"},
      {"/Games/X.app/MacOS/client", "/Games/X.app/MacOS"},
      {"/Games/X/Contents/MacOS/client", "/Games/X/Contents/MacOS"},
      {"/Games/.app/Contents/MacOS/client", "/Games/.app/Contents/MacOS"},
      {"/Games/X.app/Contents/MacOS/Helpers/client", "/Games/X.app/Contents/MacOS/Helpers"},
      {"/Games/X.application/Contents/MacOS/client", "/Games/X.application/Contents/MacOS"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(launcher_folder(c.executable), std::filesystem::path(c.folder)) << c.executable;
  EXPECT_TRUE(launcher_folder("client").empty());
}

}  // namespace
}  // namespace launcher::platform
