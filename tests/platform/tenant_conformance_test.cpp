// The shipped tenant table's fixed shape: slug order, the per-row switch,
// one port for all rows and a game address only where the table names one.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "shell/config/build_config.h"

namespace launcher::config {
namespace {

TEST(TenantTable, FixedColumnsOfEveryRow) {
  constexpr std::array<std::string_view, 12> kSlugs = {"amber",   "birch",      "cobalt",  "dahlia",
                                                       "elmwood", "fjord",      "garnet",  "harbor",
                                                       "iolite",  "iolitenova", "juniper", "kestrel"};
  for (std::size_t i = 0; i < kTenants.size(); ++i) {
    const TenantInfo& row = kTenants[i];
    SCOPED_TRACE(row.slug);
    EXPECT_EQ(row.slug, kSlugs[i]);
    EXPECT_EQ(row.flag, row.slug != "birch" && row.slug != "cobalt");
    EXPECT_EQ(row.game_port, kTenants[0].game_port);
    if (row.slug == "dahlia" || row.slug == "harbor") {
      EXPECT_NE(row.game_host, "0.0.0.0");
    } else {
      EXPECT_EQ(row.game_host, "0.0.0.0");
    }
    EXPECT_FALSE(row.web_url.ends_with("/"));
  }
}

}  // namespace
}  // namespace launcher::config
