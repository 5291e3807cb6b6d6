// Deletions and permission fixes in the staging area and the game folder.
//
// Every operation looks at the path itself, never through a symbolic link:
// a link is removed as a link and folders are walked by descriptor
// (remove_no_follow), and make_writable leaves links alone so that a link in
// the game folder can never widen the permissions of a file somewhere else.
#include "updater/fs_retry.h"

#include <thread>

#include "updater/no_follow.h"

namespace launcher::updater {

namespace fs = std::filesystem;

namespace {

bool path_absent(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return st.type() == fs::file_type::not_found;
}

template <class RemoveOnce>
bool with_retry(const fs::path& p, const RetryPolicy& policy, RemoveOnce remove_once) {
  const int attempts = policy.attempts < 1 ? 1 : policy.attempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (path_absent(p)) return true;
    std::error_code ec;
    remove_once(p, ec);
    if (!ec && path_absent(p)) return true;
    if (attempt < attempts) std::this_thread::sleep_for(policy.pause);
  }
  return path_absent(p);
}

}  // namespace

Result<void, std::error_code> make_writable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return Ok{};
  if (ec) return err(ec);
  if (st.type() == fs::file_type::symlink) return Ok{};  // renaming over a link replaces the link
  constexpr fs::perms kWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if ((st.permissions() & kWrite) != fs::perms::none) return Ok{};
  fs::permissions(path, kWrite, fs::perm_options::add, ec);
  if (ec) return err(ec);
  return Ok{};
}

bool remove_dir_with_retry(const fs::path& dir, const RetryPolicy& policy) {
  return with_retry(dir, policy, [](const fs::path& p, std::error_code& ec) { ec = remove_no_follow(p); });
}

bool remove_file_with_retry(const fs::path& file, const RetryPolicy& policy) {
  // One name: a link goes as a link, a folder only when it is empty.
  return with_retry(file, policy, [](const fs::path& p, std::error_code& ec) { fs::remove(p, ec); });
}

}  // namespace launcher::updater
