// Linux side of the OS layer.
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/os.h"

namespace launcher::platform {

Result<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  std::filesystem::path raw = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("Calistirilabilir yol alinamadi: " + errno_text(ec.value()));
  auto canonical = std::filesystem::canonical(raw, ec);
  return ec ? raw : canonical;
}

std::filesystem::path temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

}  // namespace launcher::platform
