// The hashing sink of a pack download: the SHA-256 of a partial file kept
// up to date while the file grows, so that a signed pack is checked against
// the file list a moment after its last byte is written, without a pass of
// the worker's own.
//
// The digest follows the part file itself. The worker says how long the
// part is when an attempt opens it (follow()) and after each write
// (grown()); a hashing thread of the digest's own reads the new bytes back
// through a descriptor of its own (from the page cache: they were just
// written) and hashes them. So the digest covers exactly the bytes on disk,
// those a resumed part already held included, holds one read buffer
// whatever the pack's size, and never makes the worker wait while it
// receives; finish() waits for whatever is left. While the download runs
// the thread keeps a distance behind the part's end: reading the pages the
// worker is writing at that moment slowed the worker (in the measurements,
// about as much as the hash itself), so a part's last bytes are hashed
// once it is complete. A part that was replaced
// or cut (another inode, or not the length the digest was following)
// starts the digest over. Without a thread (the platform refused one) the
// bytes are read and hashed by finish().
//
// Owns: the digest, the read descriptor, the read buffer and the hashing
// thread (started on the first follow(), joined by the destructor, which
// stops after the read in progress). One PackDigest is used by one worker
// and serves one pack after another (restart()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"
#include "updater/http/error.h"
#include "updater/pack_entry.h"
#include "updater/release/sha256.h"

namespace launcher::updater {

inline constexpr std::string_view kPackHashMismatch =
    ": indirilen paketin SHA-256 değeri imzalı listeyle uyuşmuyor";

// Bytes the hashing thread reads back at a time.
inline constexpr std::size_t kDigestReadSize = 131'072;
// While a part grows, the bytes this near its end are left to hash until
// it is complete (part_complete() or finish()).
inline constexpr std::uint64_t kDigestTrailBytes = 2'097'152;
// A sleeping hashing thread is woken once this many bytes wait beyond that
// distance (or when the part is complete), not for every write: waking
// a thread costs the writer a system call, and on a virtual machine often
// an interrupt to another processor, while the hasher, once awake, reads
// and hashes faster than a worker receives.
inline constexpr std::uint64_t kDigestWakeBytes = 1'048'576;

class PackDigest {
 public:
  PackDigest();
  ~PackDigest();
  PackDigest(const PackDigest&) = delete;
  PackDigest& operator=(const PackDigest&) = delete;
  PackDigest(PackDigest&&) = delete;
  PackDigest& operator=(PackDigest&&) = delete;

  // `part` now holds `length` bytes, all of which the digest is to cover.
  // Goes on when the digest already follows this very file at exactly that
  // length; otherwise starts over on it (the bytes already there are read
  // in the background). False when the file cannot be opened.
  bool follow(const std::string& part, std::uint64_t length);
  // The followed part has grown to `length` bytes.
  void grown(std::uint64_t length);
  // The followed part will not grow any more: its last bytes are hashed now.
  void part_complete();
  // Bytes the digest is to cover (hashed or still to be read).
  std::uint64_t length() const;
  // Waits until every byte is hashed; nothing when the part could not be
  // read that far (cut short or unreadable since), or when `stop` (asked
  // now and then while waiting) says so.
  std::optional<release::Digest> finish(const std::function<bool()>& stop = {});
  // Stops following: the next follow() starts from nothing.
  void restart();

  // True while the hashing thread runs (tests).
  bool pipelined() const;

 private:
  struct Follower;
  std::unique_ptr<Follower> f_;
};

// Before a pack is unpacked: when the entry names a pack SHA-256, the
// complete partial file must have it ("{name}: indirilen paketin SHA-256
// değeri imzalı listeyle uyuşmuyor", Permanent, otherwise). `digest` may be
// null (no hashing happened while downloading): the file is read then.
// Cancelled when `stop` says so while the digest is being completed.
Result<void, UpdateError> check_pack_digest(const PackEntry& entry, PackDigest* digest,
                                            const std::function<bool()>& stop = {});

}  // namespace launcher::updater
