// The single-instance lock: an advisory BSD lock on ".client.lock" in the
// game folder. The lock lives exactly as long as its descriptor stays open;
// the descriptor travels as a plain int (main → window → launch_game) and is
// closed in exactly one place per run. InstanceLockFd is the RAII holder for
// the stretches where one owner keeps it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace launcher::shell {

inline constexpr std::string_view kLockFileName = ".client.lock";

struct InstanceLockResult {
  enum class Kind { Locked, AlreadyRunning, LockFailed };
  Kind kind = Kind::LockFailed;
  int lock_fd = -1;  // Locked: the open descriptor holding the lock
  int error = 0;     // LockFailed: the operating-system error number (0: none)

  static InstanceLockResult locked(int fd) { return {Kind::Locked, fd, 0}; }
  static InstanceLockResult already_running() { return {Kind::AlreadyRunning, -1, 0}; }
  static InstanceLockResult lock_failed(int err) { return {Kind::LockFailed, -1, err}; }
};

// Opens (creating, never truncating) `dir`/.client.lock and takes an
// exclusive non-blocking lock on it.
InstanceLockResult acquire_instance_lock(const std::filesystem::path& dir);

// The fatal start-up text for a lock that could not be created or taken:
// "Mutex oluşturulamadı (Global\<slug>Client_Mutex): Win32 hata <err>".
std::string lock_failure_text(int error);

// Whether a lock failure means the folder refuses to be written (read-only
// volume, no permission), which the user is then told about.
bool is_unwritable_folder_error(int error);
// "Oyun klasörüne yazılamıyor:\n<folder>\n\nLütfen klasörün yazma izinlerini
// kontrol edin."
std::string unwritable_folder_text(const std::filesystem::path& folder);

// Closes a lock descriptor; -1 is ignored.
void close_lock_fd(int fd);

// Owns a lock descriptor and closes it when destroyed.
class InstanceLockFd {
 public:
  InstanceLockFd() = default;
  explicit InstanceLockFd(int fd) : fd_(fd) {}
  InstanceLockFd(InstanceLockFd&& other) noexcept : fd_(other.release()) {}
  InstanceLockFd& operator=(InstanceLockFd&& other) noexcept;
  InstanceLockFd(const InstanceLockFd&) = delete;
  InstanceLockFd& operator=(const InstanceLockFd&) = delete;
  ~InstanceLockFd() { close(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now (releasing the lock); later calls do nothing.
  void close();

 private:
  int fd_ = -1;
};

}  // namespace launcher::shell
