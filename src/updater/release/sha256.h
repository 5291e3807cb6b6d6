// SHA-256 on OpenSSL's libcrypto (EVP), and the hexadecimal form the release
// record and the file list use. Owns one digest context per Sha256 object
// (RAII); nothing here is shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::release {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed since construction or the last reset();
  // the object itself is left unchanged.
  Digest peek() const;
  void reset();
  std::uint64_t length() const { return length_; }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::uint64_t length_ = 0;
};

Digest sha256_of(std::string_view bytes);
// Feeds the first `length` bytes of a file (all of it when absent) into `h`.
// False when the file cannot be read or is shorter.
bool hash_file_into(Sha256& h, const std::filesystem::path& path, std::optional<std::uint64_t> length);
// The digest of the first `length` bytes of a file (all of it when absent);
// nothing when the file cannot be read or is shorter.
std::optional<Digest> sha256_of_file(const std::filesystem::path& path,
                                     std::optional<std::uint64_t> length = std::nullopt);

// 64 lower-case hexadecimal digits.
std::string to_hex(const Digest& d);
// Exactly 64 hexadecimal digits (either case), after trimming ASCII spaces;
// nothing otherwise.
std::optional<Digest> parse_digest_hex(std::string_view text);

}  // namespace launcher::release
