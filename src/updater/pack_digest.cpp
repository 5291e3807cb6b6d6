// The pack hashing sink, its hashing thread and the check before extraction
// (see pack_digest.h).
//
// The worker and the hashing thread share one Follower: the followed file
// (its read descriptor), how far it is hashed and how far it is to be, and
// one condition variable each way. The bytes are read and hashed outside
// the lock by whoever holds `busy`: the thread, or finish() for what is
// left when the thread sleeps (less than a wake-up's worth), is missing or
// is gone. Everything else changes under the lock and only while nobody is
// reading, so the digest the worker takes after `hashed` reached `target`
// is complete.
#include "updater/pack_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace launcher::updater {

namespace fs = std::filesystem;

namespace {

// Reads exactly `size` bytes at `offset`; the count read before the end of
// the file or an error otherwise.
std::size_t read_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

struct PackDigest::Follower {
  Follower() = default;
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  // Stops the thread after the read in progress.
  ~Follower() {
    {
      std::lock_guard<std::mutex> lock(mu);
      quit = true;
    }
    work.notify_one();
    if (thread.valid()) thread.join();
    close_file();
  }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Follows nothing and holds no digest. Requires the lock and !busy.
  void forget() {
    close_file();
    hash.reset();
    hashed = 0;
    target = 0;
    failed = false;
    complete = false;
  }

  // Waits until nobody reads; the lock is held before and after. The
  // thread starts no further piece meanwhile: with a long backlog it would
  // otherwise take the lock back for the next one before the waiter wakes.
  void wait_idle(std::unique_lock<std::mutex>& lock) {
    ++pausers;
    ++waiters;
    progress.wait(lock, [this] { return !busy; });
    --waiters;
    --pausers;
  }

  // While the part grows the thread keeps kDigestTrailBytes behind its end.
  bool has_work() const {
    return fd >= 0 && !failed && target > hashed && (complete || target - hashed > kDigestTrailBytes);
  }

  // Reads and hashes the next piece; the lock is held before and after, but
  // not while reading. Requires has_work() and !busy.
  void hash_next(std::unique_lock<std::mutex>& lock) {
    busy = true;
    const std::uint64_t offset = hashed;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(target - hashed, buffer.size()));
    lock.unlock();
    const std::size_t got = read_at(fd, buffer.data(), want, offset);
    hash.update(buffer.data(), got);
    lock.lock();
    busy = false;
    hashed += got;
    if (got < want) failed = true;  // cut short, or unreadable
    if (waiters > 0) progress.notify_all();
  }

  // The hashing thread's loop.
  void run() {
    // However the loop is left, a worker waiting for the digest learns it.
    struct Ended {
      Follower& f;
      ~Ended() {
        {
          std::lock_guard<std::mutex> lock(f.mu);
          f.ended = true;
          if (f.busy) {
            // Left in the middle of a piece: what the digest holds is not
            // known, so finish() reads the part again from its start.
            f.hash.reset();
            f.hashed = 0;
            f.busy = false;
          }
        }
        f.progress.notify_all();
      }
    } ended_guard{*this};
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      idle = true;
      // Not while the worker hashes a piece itself (finish()).
      work.wait(lock, [this] { return quit || (has_work() && !busy && pausers == 0); });
      idle = false;
      if (quit) return;
      hash_next(lock);
    }
  }

  release::Sha256 hash;
  std::vector<char> buffer = std::vector<char>(kDigestReadSize);
  mutable std::mutex mu;
  std::condition_variable work;      // bytes to hash, or quit
  std::condition_variable progress;  // a read ended, or the thread did
  int fd = -1;                       // the followed part, read only
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t target = 0;  // bytes the digest is to cover
  std::uint64_t hashed = 0;  // bytes hashed
  bool failed = false;       // the part could not be read up to target
  bool complete = false;     // the part will not grow any more
  bool busy = false;         // the thread reads or hashes outside the lock
  bool idle = false;         // the thread waits for work
  int waiters = 0;           // worker calls waiting on `progress`
  int pausers = 0;           // of those, the ones waiting for the thread to pause
  bool quit = false;
  bool ended = false;      // the thread has left its loop (normally or by a crash)
  bool no_thread = false;  // the platform refused one: finish() hashes
  platform::JoinHandle thread;
};

PackDigest::PackDigest() : f_(std::make_unique<Follower>()) {}

PackDigest::~PackDigest() = default;

bool PackDigest::follow(const std::string& part, std::uint64_t length) {
  Follower& f = *f_;
  if (!f.thread.valid() && !f.no_thread) {
    Follower* raw = &f;
    auto spawned = platform::spawn_thread("pack-hash", [raw] { raw->run(); });
    if (spawned) {
      f.thread = std::move(*spawned);
    } else {
      f.no_thread = true;
    }
  }
  struct stat st {};
  const bool found = ::stat(part.c_str(), &st) == 0;
  std::unique_lock<std::mutex> lock(f.mu);
  // Going on changes nothing the thread reads, so it need not pause.
  if (found && f.fd >= 0 && !f.failed && st.st_dev == f.device && st.st_ino == f.inode &&
      f.target == length) {
    const bool wake = f.idle && f.has_work();
    lock.unlock();
    if (wake) f.work.notify_one();
    return true;
  }
  // Another file, or this one changed behind the digest: start over on it.
  f.wait_idle(lock);
  f.forget();
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return false;
  }
  f.fd = fd;
  f.device = opened.st_dev;
  f.inode = opened.st_ino;
  f.target = length;
  const bool wake = f.idle && f.has_work();
  lock.unlock();
  if (wake) f.work.notify_one();
  return true;
}

void PackDigest::grown(std::uint64_t length) {
  Follower& f = *f_;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.fd < 0 || length <= f.target) return;
    f.target = length;
    wake = f.idle && f.has_work() && f.target - f.hashed >= kDigestTrailBytes + kDigestWakeBytes;
  }
  if (wake) f.work.notify_one();
}

void PackDigest::part_complete() {
  Follower& f = *f_;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    f.complete = true;
    wake = f.idle && f.has_work();
  }
  if (wake) f.work.notify_one();
}

std::uint64_t PackDigest::length() const {
  std::lock_guard<std::mutex> lock(f_->mu);
  return f_->target;
}

std::optional<release::Digest> PackDigest::finish(const std::function<bool()>& stop) {
  Follower& f = *f_;
  std::unique_lock<std::mutex> lock(f.mu);
  if (f.fd < 0) return std::nullopt;
  f.complete = true;
  while (f.busy || f.has_work()) {
    if (stop && stop()) return std::nullopt;
    if (!f.busy) {
      const bool no_thread = f.ended || f.no_thread;
      if (no_thread || (f.idle && f.target - f.hashed < kDigestWakeBytes)) {
        // Read here: there is no thread (never started, or gone), or less
        // than a wake-up's worth waits while it sleeps.
        f.hash_next(lock);
        continue;
      }
      if (f.idle) f.work.notify_one();
    }
    // In slices, so that a stop is seen while a large part is still read.
    ++f.waiters;
    f.progress.wait_for(lock, std::chrono::milliseconds(50));
    --f.waiters;
  }
  if (f.failed) return std::nullopt;
  return f.hash.peek();
}

void PackDigest::restart() {
  Follower& f = *f_;
  std::unique_lock<std::mutex> lock(f.mu);
  f.wait_idle(lock);
  f.forget();
}

bool PackDigest::pipelined() const {
  std::lock_guard<std::mutex> lock(f_->mu);
  return f_->thread.valid() && !f_->ended;
}

Result<void, UpdateError> check_pack_digest(const PackEntry& entry, PackDigest* digest,
                                            const std::function<bool()>& stop) {
  if (!entry.pack_sha256) return Ok{};
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(entry.part_path, ec);
  if (ec) return err(file_error(ec));
  std::optional<release::Digest> got;
  if (digest != nullptr) {
    if (digest->follow(entry.part_path, size)) got = digest->finish(stop);
  } else {
    got = release::sha256_of_file(entry.part_path, size);
  }
  if (stop && stop()) return err(UpdateError(Cancelled{}));
  if (!got) return err(file_error(IoError::from_errno(EIO)));
  if (*got != *entry.pack_sha256)
    return err(UpdateError(Permanent{entry.name + std::string(kPackHashMismatch)}));
  return Ok{};
}

}  // namespace launcher::updater
