// The file list must be a JSON object at the top level: any other value is
// a Permanent failure, never an empty (successful) list.
#include <gtest/gtest.h>

#include <string>

#include "updater/file_list.h"

namespace launcher::updater {
namespace {

TEST(ParseFileListConformance, TopLevelValueOtherThanAnObjectIsInvalid) {
  for (const std::string text : {R"("zip_files")", R"("")", "7", "-1", "1.5", "true", "null", "[]"}) {
    FileListResult r = parse_file_list(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().is_permanent()) << text;
    EXPECT_FALSE(r.error().message().empty()) << text;
  }
}

}  // namespace
}  // namespace launcher::updater
