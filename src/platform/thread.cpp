// Crash hook chain, thread start and thread naming. The hook is the one
// process-wide record here; it is read and replaced under its own mutex and
// called without holding it. Neither is ever destroyed.
#include "platform/thread.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace launcher::platform {
namespace {

// Thrown by crash() on a non-main thread to unwind it; deliberately not a
// std::exception so ordinary handlers do not swallow it.
struct ThreadCrash {};

// Both live until the process is gone: a thread still running while main
// returns (a worker in a dialog, the branding or replay thread) may crash or
// read the hook after the static destructors have run.
std::mutex& hook_mutex() {
  static std::mutex* const mu = new std::mutex();
  return *mu;
}
CrashHook& hook_slot() {
  static CrashHook* const hook = new CrashHook(default_crash_report);
  return *hook;
}

thread_local std::optional<std::string> t_name;
thread_local bool t_is_main = false;
thread_local bool t_in_hooks = false;

CrashInfo make_info(std::optional<std::string> message, const std::source_location& where) {
  CrashInfo info;
  info.file = where.file_name();
  info.line = where.line();
  info.column = where.column();
  info.message = std::move(message);
  info.thread_name = current_thread_name();
  return info;
}

}  // namespace

void default_crash_report(const CrashInfo& info) {
  std::string text = "thread '" + info.thread_name + "' panicked at " + info.file + ":" +
                     std::to_string(info.line) + ":" + std::to_string(info.column);
  if (info.message) text += ":\n" + *info.message;
  text += "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

CrashHook current_crash_hook() {
  std::lock_guard<std::mutex> lock(hook_mutex());
  return hook_slot();
}

CrashHook set_crash_hook(CrashHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  CrashHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return previous;
}

void run_crash_hooks(const CrashInfo& info) {
  if (t_in_hooks) {
    // A crash inside a crash hook: nothing sensible is left to do.
    std::fputs("crash while running the crash hooks\n", stderr);
    std::_Exit(101);
  }
  t_in_hooks = true;
  CrashHook hook = current_crash_hook();
  try {
    if (hook) hook(info);
  } catch (...) {
    // A hook must not stop the report; ignore what it threw.
  }
  t_in_hooks = false;
}

void crash(std::optional<std::string> message, std::source_location where) {
  run_crash_hooks(make_info(std::move(message), where));
  if (t_is_main) std::_Exit(101);
  throw ThreadCrash{};
}

std::string current_thread_name() {
  if (t_is_main) return "main";
  if (t_name) return *t_name;
  return "Unnamed";
}

void mark_main_thread() { t_is_main = true; }
bool is_main_thread() { return t_is_main; }

int run_main_guarded(const std::function<int()>& body, std::source_location where) {
  mark_main_thread();
  try {
    return body();
  } catch (const std::exception& e) {
    run_crash_hooks(make_info(std::string(e.what()), where));
  } catch (...) {
    run_crash_hooks(make_info(std::string("unknown exception"), where));
  }
  std::_Exit(101);
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (thread_.joinable()) thread_.detach();
}

bool JoinHandle::join() {
  if (thread_.joinable()) thread_.join();
  return state_ && !state_->crashed.load();
}

bool JoinHandle::is_finished() const { return !state_ || state_->finished.load(); }

void JoinHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

Result<JoinHandle, int> spawn_thread(std::optional<std::string> name, std::function<void()> body,
                                     std::source_location where) {
  JoinHandle handle;
  handle.state_ = std::make_shared<JoinHandle::State>();
  auto state = handle.state_;
  try {
    handle.thread_ = std::thread([state, name = std::move(name), body = std::move(body), where]() {
      t_name = name;
      try {
        body();
      } catch (const ThreadCrash&) {
        state->crashed.store(true);
      } catch (const std::exception& e) {
        state->crashed.store(true);
        run_crash_hooks(make_info(std::string(e.what()), where));
      } catch (...) {
        state->crashed.store(true);
        run_crash_hooks(make_info(std::string("unknown exception"), where));
      }
      state->finished.store(true);
    });
  } catch (const std::system_error& e) {
    return err(e.code().value());
  }
  return Result<JoinHandle, int>(std::move(handle));
}

Result<std::size_t, int> ThreadScope::spawn(std::function<void()> body, std::source_location where) {
  auto handle = spawn_thread(std::nullopt, std::move(body), where);
  if (!handle) return err(handle.error());
  handles_.push_back(std::move(*handle));
  results_.emplace_back();
  return handles_.size() - 1;
}

bool ThreadScope::join(std::size_t index) {
  if (!results_[index]) results_[index] = handles_[index].join();
  return *results_[index];
}

void ThreadScope::join_all() {
  for (std::size_t i = 0; i < handles_.size(); ++i) join(i);
}

}  // namespace launcher::platform
