// The hashing sink of a pack download: the SHA-256 of a partial file kept
// up to date while its bytes arrive, so that a signed pack is checked
// against the file list without reading it again. A resumed part is caught
// up by hashing the bytes it already held (once, before the first appended
// byte); a reset part starts the digest over.
//
// The hashing itself runs on a thread of its own, pipelined with the
// receive: the worker hands over each chunk it has just written to the part
// (its buffer is swapped for a spare one, nothing is copied) and goes on
// receiving while the chunks before it are hashed, so the digest is ready a
// moment after the last byte instead of costing the worker a pass of its
// own. Spare buffers are made only as far as the hasher falls behind (it
// hashes faster than a worker receives and writes, but may be scheduled
// late on a busy machine), at most kDigestBuffers; the worker waits when
// all of them are queued. Without a thread (the platform refused one) the
// chunks are hashed on the worker's thread as they come.
//
// Owns: the digest, the hashing thread (started on the first chunk, joined
// by the destructor, which drops what is still queued) and the spare
// buffers. One PackDigest is used by one worker at a time and serves one
// pack after another (restart()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "updater/http/error.h"
#include "updater/pack_entry.h"
#include "updater/release/sha256.h"

namespace launcher::updater {

inline constexpr std::string_view kPackHashMismatch =
    ": indirilen paketin SHA-256 değeri imzalı listeyle uyuşmuyor";

// Buffers one digest may hold beyond the worker's own: 8 chunks of the
// download's 256 KiB, 2 MiB, several milliseconds of receiving.
inline constexpr std::size_t kDigestBuffers = 8;
// The hasher is woken once this many chunks wait (or when the digest is
// asked for), not for every chunk: waking a thread costs the worker a
// system call, and the hasher, once awake, hashes faster than chunks come.
inline constexpr std::size_t kWakeBatch = 4;

class PackDigest {
 public:
  PackDigest();
  ~PackDigest();
  PackDigest(const PackDigest&) = delete;
  PackDigest& operator=(const PackDigest&) = delete;
  PackDigest(PackDigest&&) = delete;
  PackDigest& operator=(PackDigest&&) = delete;

  // Makes the digest cover exactly the first `length` bytes of `part`:
  // nothing to do when it already does, otherwise starts over and reads
  // them. False when the file cannot be read that far.
  bool sync(const std::filesystem::path& part, std::uint64_t length);
  // Appends the first `size` bytes of `chunk`. The digest may take the
  // buffer itself and leave an unused one of the same size in its place:
  // the caller must not keep pointers into it.
  void update(std::vector<char>& chunk, std::size_t size);
  // Bytes appended since the last restart or sync (hashed or still queued).
  std::uint64_t length() const { return fed_; }
  // The digest of everything appended; waits for the queued chunks.
  release::Digest digest();
  // Starts over for another pack.
  void restart();

  // True while the hashing thread runs (tests).
  bool pipelined() const { return pipe_ != nullptr; }

 private:
  struct Pipeline;
  // Waits until every handed-over chunk is hashed; afterwards hash_ may be
  // read and changed here until the next update().
  void drain();

  release::Sha256 hash_;
  std::uint64_t fed_ = 0;
  bool no_thread_ = false;  // the platform refused the hashing thread: hash here
  std::unique_ptr<Pipeline> pipe_;
};

// Before a pack is unpacked: when the entry names a pack SHA-256, the
// complete partial file must have it ("{name}: indirilen paketin SHA-256
// değeri imzalı listeyle uyuşmuyor", Permanent, otherwise). `digest` may be
// null (no hashing happened while downloading): the file is read then.
Result<void, UpdateError> check_pack_digest(const PackEntry& entry, PackDigest* digest);

// A staging folder is reused on its marker and the primary file's size
// alone; for a pack with a listed SHA-256 it must also hold this note, left
// by the extraction that followed a verified download, naming that same
// digest. The ":" keeps it apart from anything an archive may unpack (such
// names are refused), and the commit deletes it with the folder.
inline constexpr std::string_view kVerifiedNote = "verified:sha256";
// Best effort: without the note the next run downloads the pack again.
void note_verified_staging(const PackEntry& entry);
// True without a listed SHA-256, or when the note names exactly it.
bool staging_verified(const PackEntry& entry);

}  // namespace launcher::updater
