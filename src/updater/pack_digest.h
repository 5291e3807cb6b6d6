// The hashing sink of a pack download: the SHA-256 of a partial file kept
// up to date while its bytes arrive, so that a signed pack is checked
// against the file list without reading it again. A resumed part is caught
// up by hashing the bytes it already held (once, before the first appended
// byte); a reset part starts the digest over. Owned by the one worker that
// owns the pack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.h"
#include "updater/http/error.h"
#include "updater/pack_entry.h"
#include "updater/release/sha256.h"

namespace launcher::updater {

inline constexpr std::string_view kPackHashMismatch =
    ": indirilen paketin SHA-256 değeri imzalı listeyle uyuşmuyor";

class PackDigest {
 public:
  // Makes the digest cover exactly the first `length` bytes of `part`:
  // nothing to do when it already does, otherwise starts over and reads
  // them. False when the file cannot be read that far.
  bool sync(const std::filesystem::path& part, std::uint64_t length);
  void update(const char* data, std::size_t size) { hash_.update(data, size); }
  std::uint64_t length() const { return hash_.length(); }
  release::Digest digest() const { return hash_.peek(); }

 private:
  release::Sha256 hash_;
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
