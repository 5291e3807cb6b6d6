// Deleting and unlocking files in the staging area, with the engine's retry
// schedule: up to 20 attempts, 100 ms apart, then give up silently. Symbolic
// links are removed as links; their targets are never entered or touched.
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/result.h"

namespace launcher::updater {

struct RetryPolicy {
  int attempts = 20;
  std::chrono::milliseconds pause{100};
};

// When `path` exists and has none of the three write bits, adds all three.
// A missing path is not a failure; the permission change's failure is.
Result<void, std::error_code> make_writable(const std::filesystem::path& path);

// Deletes the directory with everything in it (a symbolic link in its place
// is removed as a link). True when nothing is left at the path.
bool remove_dir_with_retry(const std::filesystem::path& dir, const RetryPolicy& policy = {});
// The same schedule for one file (or link).
bool remove_file_with_retry(const std::filesystem::path& file, const RetryPolicy& policy = {});

}  // namespace launcher::updater
