// The owning holder of a stdio FILE*, for the engine's files written or read
// with stdio (so that failures carry the system's error number). Closing on
// destruction ignores the result; code that must know whether the last
// buffered write reached the disk releases the pointer and calls fclose.
#pragma once

#include <cstdio>
#include <memory>

namespace launcher::updater {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace launcher::updater
