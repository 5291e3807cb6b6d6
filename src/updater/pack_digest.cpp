// The pack hashing sink, its hashing thread and the check before extraction
// (see pack_digest.h).
//
// The worker and the hashing thread share one Pipeline: the queue of
// chunks handed over, the spare buffers, and two condition variables. The
// chunks are hashed in order, the oldest first, by whichever side holds
// `busy`, outside the lock; the lock is held only to move buffers, counters
// and the flag, so everything done to the digest is visible to the worker
// once it has seen `pending` reach 0. The thread normally does the hashing.
// The worker hashes a chunk itself only when it would otherwise wait for
// the thread: all buffers queued while the thread has not started on them
// (it has not been scheduled yet), or the few chunks left when it asks for
// the digest while the thread sleeps, which saves waking it. Buffers are
// made only when the hasher falls behind (at most kDigestBuffers) and are
// reused for every later chunk and pack of the worker.
#include "updater/pack_digest.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/thread.h"

namespace launcher::updater {

namespace fs = std::filesystem;

struct PackDigest::Pipeline {
  struct Chunk {
    std::vector<char> bytes;
    std::size_t size = 0;
  };

  explicit Pipeline(release::Sha256& digest) : hash(digest) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  // Stops the thread after the chunk it is hashing; the rest is dropped.
  ~Pipeline() {
    {
      std::lock_guard<std::mutex> lock(mu);
      quit = true;
    }
    work.notify_one();
    if (thread.valid()) thread.join();
  }

  // Hashes the oldest queued chunk; the lock is held before and after, but
  // not while hashing. Requires !busy and a non-empty queue.
  void hash_oldest(std::unique_lock<std::mutex>& lock) {
    busy = true;
    Chunk chunk = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    hash.update(chunk.bytes.data(), chunk.size);
    lock.lock();
    spare.push_back(std::move(chunk.bytes));
    --pending;
    busy = false;
  }
  bool can_hash() const { return !busy && !queue.empty(); }

  // The hashing thread's loop.
  void run() {
    // However the loop is left, a worker waiting for space or for the queue
    // to empty learns it.
    struct Ended {
      Pipeline& p;
      ~Ended() {
        {
          std::lock_guard<std::mutex> lock(p.mu);
          p.ended = true;
        }
        p.space.notify_all();
      }
    } ended_guard{*this};
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      work.wait(lock, [this] { return quit || (!busy && queue.size() >= kWakeBatch); });
      // Once awake, hash until the queue is empty.
      while (!quit && can_hash()) {
        hash_oldest(lock);
        space.notify_one();
      }
      if (quit) return;
    }
  }

  release::Sha256& hash;
  std::mutex mu;
  std::condition_variable work;   // kWakeBatch chunks wait, or quit
  std::condition_variable space;  // a chunk was hashed, or the thread ended
  std::deque<Chunk> queue;
  std::vector<std::vector<char>> spare;
  std::size_t buffers = 0;  // made so far: queued, being hashed or spare
  std::size_t pending = 0;  // handed over and not yet hashed
  bool busy = false;        // one side is hashing a chunk
  bool quit = false;
  bool ended = false;  // the thread has left its loop (normally or by a crash)
  platform::JoinHandle thread;
};

PackDigest::PackDigest() = default;

PackDigest::~PackDigest() { pipe_.reset(); }

void PackDigest::drain() {
  if (!pipe_) return;
  Pipeline& p = *pipe_;
  bool lost = false;
  {
    std::unique_lock<std::mutex> lock(p.mu);
    while (p.pending > 0 && !p.ended) {
      if (p.can_hash()) {
        p.hash_oldest(lock);
      } else {
        p.space.wait(lock);
      }
    }
    lost = p.ended;
  }
  if (lost) {
    // The thread is gone, and with it maybe some chunks: from now on the
    // chunks are hashed here, and the next sync() sees that the digest
    // covers less than was fed and reads the part again.
    pipe_.reset();
    no_thread_ = true;
  }
}

void PackDigest::update(std::vector<char>& chunk, std::size_t size) {
  if (size == 0) return;
  if (!pipe_ && !no_thread_) {
    auto p = std::make_unique<Pipeline>(hash_);
    Pipeline* raw = p.get();
    auto spawned = platform::spawn_thread("pack-hash", [raw] { raw->run(); });
    if (spawned) {
      p->thread = std::move(*spawned);
      pipe_ = std::move(p);
    } else {
      no_thread_ = true;
    }
  }
  fed_ += size;
  if (pipe_) {
    Pipeline& p = *pipe_;
    const std::size_t capacity = chunk.size();
    std::vector<char> replacement;
    bool handed = false;
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock(p.mu);
      while (p.spare.empty() && p.buffers >= kDigestBuffers && !p.ended) {
        // Every buffer is queued: hash the oldest here rather than wait for
        // a thread that has not been scheduled.
        if (p.can_hash()) {
          p.hash_oldest(lock);
        } else {
          p.space.wait(lock);
        }
      }
      if (!p.ended) {
        if (!p.spare.empty()) {
          replacement = std::move(p.spare.back());
          p.spare.pop_back();
        } else {
          ++p.buffers;  // made below, outside the lock
        }
        p.queue.push_back(Pipeline::Chunk{std::move(chunk), size});
        ++p.pending;
        handed = true;
        wake = !p.busy && p.queue.size() >= kWakeBatch;
      }
    }
    if (handed) {
      if (wake) p.work.notify_one();
      replacement.resize(capacity);
      chunk = std::move(replacement);
      return;
    }
    drain();  // drops the ended pipeline
  }
  hash_.update(chunk.data(), size);
}

release::Digest PackDigest::digest() {
  drain();
  return hash_.peek();
}

void PackDigest::restart() {
  drain();
  hash_.reset();
  fed_ = 0;
}

bool PackDigest::sync(const fs::path& part, std::uint64_t length) {
  drain();
  if (fed_ == length && hash_.length() == length) return true;
  hash_.reset();
  fed_ = 0;
  if (length == 0) return true;
  if (release::hash_file_into(hash_, part, length)) {
    fed_ = length;
    return true;
  }
  hash_.reset();
  return false;
}

Result<void, UpdateError> check_pack_digest(const PackEntry& entry, PackDigest* digest) {
  if (!entry.pack_sha256) return Ok{};
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(entry.part_path, ec);
  if (ec) return err(file_error(ec));
  PackDigest local;
  PackDigest& d = digest != nullptr ? *digest : local;
  if (!d.sync(entry.part_path, size)) return err(file_error(IoError::from_errno(EIO)));
  if (d.digest() != *entry.pack_sha256)
    return err(UpdateError(Permanent{entry.name + std::string(kPackHashMismatch)}));
  return Ok{};
}

void note_verified_staging(const PackEntry& entry) {
  if (!entry.pack_sha256) return;
  std::FILE* f = std::fopen(join_path(entry.pack_dir, kVerifiedNote).c_str(), "wb");
  if (f == nullptr) return;
  const std::string hex = release::to_hex(*entry.pack_sha256);
  const bool written = std::fwrite(hex.data(), 1, hex.size(), f) == hex.size();
  if (std::fclose(f) != 0 || !written) {
    std::error_code ec;
    fs::remove(join_path(entry.pack_dir, kVerifiedNote), ec);
  }
}

bool staging_verified(const PackEntry& entry) {
  if (!entry.pack_sha256) return true;
  std::FILE* f = std::fopen(join_path(entry.pack_dir, kVerifiedNote).c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return std::string_view(buf, n) == release::to_hex(*entry.pack_sha256);
}

}  // namespace launcher::updater
