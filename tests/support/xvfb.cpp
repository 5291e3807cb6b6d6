// XvfbServer; see xvfb.h.
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace launcher::test {

// Failure doesn't throw: error_ says what went wrong and DISPLAY stays as it was, since it is set
// only after Xvfb has reported its number.
XvfbServer::XvfbServer() {
  if (const char* d = std::getenv("DISPLAY")) previous_display_ = d;
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error_ = "fork failed";
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    close(fds[0]);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // The pipe's write end has no close-on-exec flag, so it survives execlp under the same number
    // and Xvfb can write to it.
    const std::string fd_text = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1024x768x24", "+extension", "GLX",
           "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    // Reached only if execlp fails; _exit keeps the child from running the parent's exit handlers
    // or flushing its copied output buffers.
    _exit(127);
  }
  // With the parent's copy closed, read returns 0 once the child has died, and the loop ends
  // before its deadline.
  close(fds[1]);
  pid_ = pid;
  // Xvfb writes the display number and a newline once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    const ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      // Reading "99" and a newline gives ":99".
      display_ = ":" + number;
      break;
    }
    number += c;
  }
  close(fds[0]);
  if (!display_) {
    error_ = "Xvfb did not start";
    return;
  }
  setenv("DISPLAY", display_->c_str(), 1);
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (previous_display_) {
    setenv("DISPLAY", previous_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace launcher::test
