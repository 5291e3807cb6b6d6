// Starts tests/node/sentry_receiver.js with pipes for its standard input and
// output; the receiver prints its port, answers "dump" requests and ends when
// its input closes. The destructor also sends SIGTERM to its process id.
#include "node_receiver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace launcher::test {

// Every failure path leaves its reason in error_ and returns instead of throwing, so a test must
// check start_error() before it uses the port.
NodeReceiver::NodeReceiver() {
  signal(SIGPIPE, SIG_IGN);  // a receiver that died must fail the test, not kill it
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string script = std::string(LAUNCHER_NODE_DIR) + "/sentry_receiver.js";
  pid_ = fork();
  if (pid_ == 0) {
    // The child reads requests on descriptor 0 and answers on descriptor 1. It must also drop its
    // copy of in_pipe[1], or it would hold its own input open and never see it end.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(project_.c_str()), nullptr};
    execvp("node", argv.data());
    // Reached only when node could not be started. _exit skips the exit handlers and stream
    // buffers copied from the test process.
    _exit(127);
  }
  // With the parent's copy of the write end closed, a child that dies makes read_line see end of
  // file at once instead of waiting out its timeout.
  close(in_pipe[0]);
  close(out_pipe[1]);
  // Other children of the test must not inherit the receiver's pipes.
  fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
  fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
  // Stored before the fork result is checked, so the destructor closes both ends even when there
  // is no child.
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  std::string line;
  if (!read_line(line, std::chrono::milliseconds(10000)) || !line.starts_with("LISTENING ")) {
    error_ = "receiver did not start (is node installed and tests/node/node_modules present?): " + line;
    return;
  }
  // "LISTENING " is 10 characters long, so "LISTENING 40123" gives port 40123.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
}

// waitpid follows the signal so that no zombie process stays behind.
NodeReceiver::~NodeReceiver() {
  if (to_child_ >= 0) close(to_child_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (from_child_ >= 0) close(from_child_);
}

std::string NodeReceiver::dsn(std::string_view public_key) const {
  return "http://" + std::string(public_key) + "@127.0.0.1:" + std::to_string(port_) + "/" + project_;
}

// One read may bring part of a line or several lines. Whatever follows the first line feed stays
// in buffered_ for the next call.
bool NodeReceiver::read_line(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This also keeps a negative value from poll, which would take it as waiting without limit.
    if (left.count() <= 0) return false;
    pollfd p{from_child_, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round again with the time left recomputed, so signals cannot
    // stretch the deadline.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[65536];
    const ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json NodeReceiver::dump() {
  if (!error_.empty()) return nlohmann::json::object();
  const std::string_view request = "dump\n";
  if (write(to_child_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  std::string line;
  if (!read_line(line, std::chrono::milliseconds(3000))) return nlohmann::json::object();
  // With exceptions off, bad JSON gives a discarded value, which is not an object; wait_until
  // relies on that to skip it.
  return nlohmann::json::parse(line, nullptr, false);
}

nlohmann::json NodeReceiver::wait_until(const std::function<bool(const nlohmann::json&)>& done,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    nlohmann::json state = dump();
    // The state is checked to be an object before `done` may index it. At least one dump is made
    // even with a zero timeout.
    if ((state.is_object() && done(state)) || std::chrono::steady_clock::now() >= deadline) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace launcher::test
