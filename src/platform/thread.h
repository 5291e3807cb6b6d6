// Threads, crashes and locks that survive a crashed thread.
//
// The launcher's crash model: a crash is an unrecoverable internal error on
// one thread (a failed consistency check, or an exception nothing handled).
// The process-wide crash hook runs on that thread (hooks are chained: each
// installer keeps the previous hook and calls it), then only that thread
// ends; a crash on the main thread ends the process after the hooks.
// Every thread the launcher starts goes through spawn_thread so this holds.
//
// Mutex<T> is the only shared-slot primitive: a guard destroyed while its
// thread unwinds from a crash marks the mutex broken, and every later lock()
// reports that instead of handing out possibly half-changed data.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace launcher::platform {

struct CrashInfo {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> message;
  std::string thread_name;  // "main", the name given at spawn, or "Unnamed"
};

using CrashHook = std::function<void(const CrashInfo&)>;

// The process-wide hook. set_crash_hook returns the previous one so that the
// new hook can call it at the end (chaining). The initial hook writes the
// runtime's default report to stderr.
CrashHook current_crash_hook();
CrashHook set_crash_hook(CrashHook hook);
void default_crash_report(const CrashInfo& info);

// Runs the hook chain for `info` on the calling thread (used by crash() and
// by the thread wrapper for unhandled exceptions).
void run_crash_hooks(const CrashInfo& info);

// Crashes the calling thread: runs the hooks, then ends the thread (or the
// process, on the main thread).
[[noreturn]] void crash(std::optional<std::string> message = std::nullopt,
                        std::source_location where = std::source_location::current());

// Name of the calling thread as crash reports give it.
std::string current_thread_name();
// Marks the calling thread as the process's main thread ("main").
void mark_main_thread();
bool is_main_thread();

// Runs `body` as the main thread's guarded body: a crash or an escaping
// exception runs the hooks and ends the process with status 101.
int run_main_guarded(const std::function<int()>& body,
                     std::source_location where = std::source_location::current());

// Handle to a thread started with spawn_thread. Destroying it without join()
// detaches the thread.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  // Waits for the thread; true when its body returned normally, false when it
  // crashed.
  bool join();
  bool is_finished() const;
  bool valid() const { return thread_.joinable(); }
  void detach();

 private:
  friend Result<JoinHandle, int> spawn_thread(std::optional<std::string>, std::function<void()>,
                                              std::source_location);
  struct State {
    std::atomic<bool> finished{false};
    std::atomic<bool> crashed{false};
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts a thread running `body` under the crash model. Fails with the
// system's error number when the platform refuses a new thread.
Result<JoinHandle, int> spawn_thread(std::optional<std::string> name, std::function<void()> body,
                                     std::source_location where = std::source_location::current());

// A scope whose threads are all joined when it ends.
class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  ~ThreadScope() { join_all(); }

  // Index usable with join(), or the error number.
  Result<std::size_t, int> spawn(std::function<void()> body,
                                 std::source_location where = std::source_location::current());
  // Joins one thread; true when it ended normally.
  bool join(std::size_t index);
  void join_all();

 private:
  std::vector<JoinHandle> handles_;
  std::vector<std::optional<bool>> results_;
};

struct Broken {};

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(o.m_), lock_(std::move(o.lock_)), entry_(o.entry_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr && std::uncaught_exceptions() > entry_) m_->broken_.store(true);
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) : m_(m), lock_(m->mu_), entry_(std::uncaught_exceptions()) {}
    Mutex* m_;
    std::unique_lock<std::mutex> lock_;
    int entry_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Broken when a thread crashed while holding the lock.
  Result<Guard, Broken> lock() {
    Guard g(this);
    if (broken_.load()) {
      g.m_ = nullptr;  // release without touching the flag
      return err(Broken{});
    }
    return Result<Guard, Broken>(std::move(g));
  }
  bool is_broken() const { return broken_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace launcher::platform

// Internal consistency check: a false condition crashes the calling thread
// with the source location (and the optional message).
#define LAUNCHER_CHECK(cond, ...)                                                   \
  do {                                                                              \
    if (!(cond)) ::launcher::platform::crash(__VA_OPT__(std::string(__VA_ARGS__))); \
  } while (false)
