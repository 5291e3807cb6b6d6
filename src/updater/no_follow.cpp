// No-follow tidying and durable files (see no_follow.h).
//
// Folder trees are walked through descriptors: each sub-folder is opened
// relative to its parent with O_NOFOLLOW | O_DIRECTORY, its entries are
// looked at with fstatat(AT_SYMLINK_NOFOLLOW) and removed with unlinkat, so
// no name is ever resolved through a link. Permission changes go through a
// descriptor opened with O_NOFOLLOW (fchmod), never through a path.
#include "updater/no_follow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace launcher::updater {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the open folder `fd` (without "." and "..").
int list_names(int fd, std::vector<std::string>& names) {
  const int copy = ::dup(fd);
  if (copy < 0) return errno;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int e = errno;
    ::close(copy);
    return e;
  }
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int e = errno;
  ::closedir(d);
  return e;
}

// Removes everything inside the open folder `fd`; the first error number, or 0.
int empty_folder_at(int fd) {
  std::vector<std::string> names;
  int first = list_names(fd, names);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && first == 0) first = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(fd, name.c_str(), kDirFlags));
      if (sub.ok()) {
        const int e = empty_folder_at(sub.get());
        if (e != 0 && first == 0) first = e;
      }
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT && first == 0) {
      first = errno;
    }
  }
  return first;
}

std::error_code code_of(int e) {
  return e == 0 ? std::error_code() : std::error_code(e, std::generic_category());
}

int full_sync(int fd) {
#ifdef F_FULLFSYNC
  // On macOS fsync leaves the data in the drive's cache; F_FULLFSYNC does not.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

std::error_code remove_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : code_of(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return code_of(errno);
    return {};
  }
  Fd dir(::open(path.c_str(), kDirFlags));
  if (!dir.ok()) {
    // Replaced by a link or a file since the look: remove that instead.
    if ((errno == ELOOP || errno == ENOTDIR) && ::unlink(path.c_str()) == 0) return {};
    return code_of(errno);
  }
  const int inner = empty_folder_at(dir.get());
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return code_of(inner != 0 ? inner : errno);
  return {};
}

bool drop_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

fs::path first_link_below(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty()) return {};
  fs::path cur = root;
  for (const fs::path& piece : rel) {
    if (piece == "." || piece.empty()) continue;
    if (piece == "..") return cur;  // never leave the root: treat it as a link
    cur /= piece;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return cur;
  }
  return {};
}

void clear_files_no_follow(const fs::path& dir) {
  if (drop_link(dir)) return;
  Fd fd(::open(dir.c_str(), kDirFlags));
  if (!fd.ok()) return;
  std::vector<std::string> names;
  list_names(fd.get(), names);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & kWriteBits) == 0) {
      Fd file(::openat(fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat fst {};
      if (file.ok() && ::fstat(file.get(), &fst) == 0 && S_ISREG(fst.st_mode)) {
        (void)::fchmod(file.get(), (fst.st_mode & 07777) | kWriteBits);
      }
    }
    (void)::unlinkat(fd.get(), name.c_str(), 0);
  }
  (void)::rmdir(dir.c_str());  // only when it has become empty
}

int sync_file_and_folder(const fs::path& file) {
  {
    Fd f(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.ok()) return errno;
    if (const int e = full_sync(f.get()); e != 0) return e;
  }
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  Fd d(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.ok()) return errno;
  return full_sync(d.get());
}

}  // namespace launcher::updater
