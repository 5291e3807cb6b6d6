// SHA-256 through libcrypto's EVP interface (see sha256.h).
#include "updater/release/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <vector>

namespace launcher::release {

// Feeds bytes into a libcrypto digest context and turns the result into 32 raw bytes or
// hexadecimal text and back. Memory and file input both pass through update(), which also keeps
// the running length_ that the file reader uses to detect a short file. Each object owns its
// context through Ctx, so destroying the object frees it.
struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(EVP_MD_CTX_new()) {}
  ~Ctx() { EVP_MD_CTX_free(md); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { reset(); }
// Defaulted here because unique_ptr needs the complete Ctx to delete it; the header only declares
// that type.
Sha256::~Sha256() = default;
// A moved-from object holds a null ctx_: assign to it or destroy it, since reset() and peek()
// would dereference null.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
  // EVP_DigestInit_ex fails only when the context could not be allocated;
  // the digest then reads as all zeros, which matches nothing published.
  if (ctx_->md != nullptr) EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
  length_ = 0;
}

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (ctx_->md != nullptr) EVP_DigestUpdate(ctx_->md, data, size);
  length_ += size;
}

Digest Sha256::peek() const {
  Digest out{};
  if (ctx_->md == nullptr) return out;
  // Finalising ends a context's use for further updates, so a copy is finalised and feeding can
  // continue on the original.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) return out;
  unsigned int len = 0;
  if (EVP_MD_CTX_copy_ex(copy, ctx_->md) == 1) EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  return out;
}

Digest sha256_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.peek();
}

bool hash_file_into(Sha256& h, const std::filesystem::path& path, std::optional<std::uint64_t> length) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  // `h` may already hold earlier input, so only the growth from here is compared with `length`. On
  // failure, bytes already fed stay in `h`.
  const std::uint64_t start = h.length();
  std::vector<char> buf(256 * 1024);
  std::uint64_t left = length.value_or(UINT64_MAX);
  while (left > 0) {
    // With `length` 300000, the reads ask for 262144 bytes, then 37856.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const std::size_t n = std::fread(buf.data(), 1, want, f);
    if (n == 0) break;
    h.update(buf.data(), n);
    left -= n;
  }
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(f) != 0) return false;
  return !length || h.length() - start == *length;
}

std::optional<Digest> sha256_of_file(const std::filesystem::path& path, std::optional<std::uint64_t> length) {
  Sha256 h;
  if (!hash_file_into(h, path, length)) return std::nullopt;
  return h.peek();
}

std::string to_hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Digest> parse_digest_hex(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() != 64) return std::nullopt;
  Digest out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace launcher::release
