// The pack hashing sink and the check before extraction (see pack_digest.h).
#include "updater/pack_digest.h"

#include <cstdio>
#include <system_error>

namespace launcher::updater {

namespace fs = std::filesystem;

bool PackDigest::sync(const fs::path& part, std::uint64_t length) {
  if (hash_.length() == length) return true;
  hash_.reset();
  if (length == 0) return true;
  if (release::hash_file_into(hash_, part, length)) return true;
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
