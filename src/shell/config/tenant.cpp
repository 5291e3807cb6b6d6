// Tenant lookup over the built-in table.
#include "shell/config/build_config.h"

namespace launcher::config {
namespace {
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}
}  // namespace

const TenantInfo& find_tenant(std::string_view slug) {
  for (const TenantInfo& row : kTenants) {
    if (equals_ascii_ci(row.slug, slug)) return row;
  }
  return kTenants[1];
}

}  // namespace launcher::config
