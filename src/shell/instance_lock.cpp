// Single-instance lock on ".client.lock" (see instance_lock.h). Relies on
// BSD flock semantics: the lock belongs to the open file description and is
// dropped by the system when the descriptor is closed or the process ends,
// so a lock file left behind by a crashed launcher never blocks.
#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "shell/config/build_config.h"

namespace launcher::shell {

InstanceLockResult acquire_instance_lock(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kLockFileName;
  // Close-on-exec: a program started from here must never carry the lock.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return InstanceLockResult::lock_failed(errno);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return InstanceLockResult::locked(fd);
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return InstanceLockResult::already_running();
  return InstanceLockResult::lock_failed(err);
}

std::string lock_failure_text(int error) {
  std::string text = "Mutex oluşturulamadı (Global\\";
  text += config::kBuildTenantSlug;
  text += "Client_Mutex): Win32 hata ";
  text += std::to_string(error);
  return text;
}

bool is_unwritable_folder_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

std::string unwritable_folder_text(const std::filesystem::path& folder) {
  return "Oyun klasörüne yazılamıyor:\n" + folder.string() +
         "\n\nLütfen klasörün yazma izinlerini kontrol edin.";
}

void close_lock_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

InstanceLockFd& InstanceLockFd::operator=(InstanceLockFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int InstanceLockFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void InstanceLockFd::close() { close_lock_fd(release()); }

}  // namespace launcher::shell
