// A gate on the file calls of a child process, from outside it: before the
// child's program starts, a seccomp filter is installed that hands every
// file creation (an open with O_CREAT) and every rename to this process
// through a notification descriptor. A thread here reads each call's paths
// from the child's memory and lets the call go on, or holds it: the calling
// thread then waits inside the system call, so a kill sent afterwards finds
// the files exactly as they were before that call, however slow or loaded
// the machine. Once one call is held every later one is held too, so no
// other thread of the child moves a file after the chosen point. The filter
// is inherited by everything the child starts; the gate answers (lets go)
// their calls until the last of them has ended.
//
// Linux only (seccomp user notifications, Linux 5.8 or later); supported()
// is false elsewhere. Owns: the notification descriptor, the socket pair
// that brings it from the child, and the answering thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace launcher::test {

struct FileCall {
  enum class Kind { Create, Rename };
  Kind kind = Kind::Create;
  std::filesystem::path path;  // the file created, or the rename's source (absolute)
  std::filesystem::path to;    // the rename's destination (absolute)
};

class SyscallGate {
 public:
  // Called for every call on the gate's thread, in the order the child made
  // them (one at a time); true holds that call.
  using Decide = std::function<bool(const FileCall&)>;

  static bool supported();

  explicit SyscallGate(Decide decide);
  ~SyscallGate();
  SyscallGate(const SyscallGate&) = delete;
  SyscallGate& operator=(const SyscallGate&) = delete;

  // For the child's start: installs the filter and sends its descriptor.
  BeforeExec before_exec();
  // In the test, once the child has been started: takes the descriptor and
  // starts answering. False (with failure()) when the child sent none.
  bool adopt();

  // Waits until a call is held (true), the child's calls have all ended, or
  // `limit` has passed (false for both).
  bool wait_held(std::chrono::milliseconds limit);
  std::optional<FileCall> held() const;
  // The calls let go so far, in order.
  std::vector<FileCall> passed() const;
  // Why the gate could not do its work, if it could not.
  std::string failure() const;

 private:
  static bool install_in_child(void* self);
  void serve();
  enum class Described { Ok, CallerGone, Unreadable };
  Described describe(const void* notification, FileCall& call) const;
  void answer(std::uint64_t id) const;

  Decide decide_;
  int socket_[2] = {-1, -1};  // [0] stays here, [1] goes to the child
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<FileCall> held_;
  std::vector<std::uint64_t> held_ids_;
  std::vector<FileCall> passed_;
  bool letting_go_ = false;  // the gate is closing: every call goes on
  bool gone_ = false;        // no process with the filter is left
  std::string failure_;
};

}  // namespace launcher::test
