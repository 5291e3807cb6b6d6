/*
 * Starts one program by fork and exec, with its output going to a file, and follows it until it
 * has been reaped. The constructor leaves the child's id in pid_, and the other methods learn of
 * its end through reap, which stores the outcome in result_ once. The stored outcome also guards
 * the signals: once it is set, neither kill_now nor the destructor sends one, because the system
 * may have given the id to another process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace launcher::test {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::filesystem::path& output, BeforeExec before_exec) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> strings;
  strings.push_back(program.string());
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once strings is complete, since growing it could move the characters
  // they point to.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string key = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || k == key;
    // Dropping the inherited entry keeps a variable from appearing twice: with PATH in env, only
    // the PATH added below reaches the child.
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string out = output.string();
  const std::string dir = cwd.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before chdir, so a relative output path is resolved against the parent's directory.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) {
      ::dup2(null_in, 0);
      ::close(null_in);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (before_exec.run != nullptr && !before_exec.run(before_exec.arg)) ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // A failed fork leaves -1 here; a failed exec is seen later as exit status 127.
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !result_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

std::optional<ChildExit> ChildProcess::reap(bool block) {
  if (result_) return result_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  struct rusage usage {};
  pid_t r = 0;
  do {
    r = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child still runs; an error gives no result either.
  if (r != pid_) return std::nullopt;
  ChildExit e;
  e.exited = WIFEXITED(status);
  e.exit_status = e.exited ? WEXITSTATUS(status) : -1;
  e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
#if defined(__APPLE__)
  e.peak_rss_kib = static_cast<std::uint64_t>(usage.ru_maxrss) / 1024;  // bytes there
#else
  e.peak_rss_kib = static_cast<std::uint64_t>(usage.ru_maxrss);  // KiB
#endif
  result_ = e;
  return result_;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

bool ChildProcess::kill_now() {
  if (!running()) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

std::optional<ChildExit> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reaping comes before the deadline check, so a zero timeout still polls once.
    if (auto r = reap(false)) return r;
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace launcher::test
