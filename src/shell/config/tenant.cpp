// Tenant lookup over the built-in table.
#include "platform/text.h"
#include "shell/config/build_config.h"

namespace launcher::config {

const TenantInfo& find_tenant(std::string_view slug) {
  for (const TenantInfo& row : kTenants) {
    if (platform::ascii_iequals(row.slug, slug)) return row;
  }
  return kTenants[1];
}

}  // namespace launcher::config
