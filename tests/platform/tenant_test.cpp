/*
 * Looks up tenants by slug, ignoring letter case and falling back to "birch" for an unknown, empty
 * or shortened slug, and checks the sizes of the built-in table and tokens.
 */
#include <gtest/gtest.h>

#include "shell/config/build_config.h"

namespace launcher::config {
namespace {

TEST(FindTenant, LookupRules) {
  struct Case {
    std::string_view slug;
    std::string_view expected;
  } cases[] = {
      {"dahlia", "dahlia"}, {"DAHLIA", "dahlia"}, {"iolite", "iolite"}, {"iolitenova", "iolitenova"},
      {"nosuch", "birch"},  {"", "birch"},        {"dahli", "birch"},   {"kestrel", "kestrel"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_tenant(c.slug).slug, c.expected) << c.slug;
  // Comparing addresses shows that the lookup returns the table's own row, not a copy.
  EXPECT_EQ(&find_tenant("DAHLIA"), &kTenants[3]);
}

TEST(BuildConfig, TableShapeAndTokens) {
  EXPECT_EQ(kTenants.size(), 12u);
  EXPECT_EQ(kFilelistToken.size(), 69u);
  EXPECT_EQ(kSelfUpdateToken.size(), 72u);
  EXPECT_NE(kCaBundlePem.find("BEGIN CERTIFICATE"), std::string_view::npos);
}

}  // namespace
}  // namespace launcher::config
