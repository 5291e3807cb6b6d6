// A private X server for window tests: starts Xvfb on a display number it
// picks itself (-displayfd), points DISPLAY at it, and stops it by process id
// when destroyed.
#pragma once

#include <optional>
#include <string>

namespace launcher::test {

class XvfbServer {
 public:
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0 && display_.has_value(); }
  const std::string& error() const { return error_; }
  std::string display() const { return display_.value_or(""); }

 private:
  int pid_ = -1;
  std::optional<std::string> display_;
  std::optional<std::string> previous_display_;
  std::string error_;
};

}  // namespace launcher::test
