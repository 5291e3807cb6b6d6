// macOS side of the OS layer.
#include "platform/os.h"

#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace launcher::platform {

Result<std::filesystem::path, std::string> executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return err("Calistirilabilir yol alinamadi: " + errno_text(ENAMETOOLONG));
  }
  std::filesystem::path raw(buf.data());
  std::error_code ec;
  auto canonical = std::filesystem::canonical(raw, ec);
  return ec ? raw : canonical;
}

std::filesystem::path temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  char buf[1024];
  const size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  if (n > 0 && n <= sizeof buf) return std::filesystem::path(buf);
  return "/tmp";
}

}  // namespace launcher::platform
