// The release record's text form, its Ed25519 check (libcrypto's EVP
// one-shot verification) and the stored release floor (see record.h).
#include "updater/release/record.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

namespace launcher::release {
namespace {

// Accepts plain decimal digits only, so a sign, a blank or a leading zero fails and each number
// has exactly one accepted text, the one std::to_string writes.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // UINT64_MAX has 20 digits, so longer text can never fit; text of exactly 20 digits still needs
  // the overflow test in the loop.
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;  // one spelling per number
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the product would wrap silently. With v =
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// N counts bytes, not digits: 32 for keys and digests, 64 for signatures. The exact length test
// comes first and keeps both index reads below inside the text.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex_bytes(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;  // lower case only: one spelling per key
    };
    const int hi = nib(text[2 * i]);
    const int lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

template <std::size_t N>
std::string hex_bytes(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Splits "name rest" at the first space.
bool split_field(std::string_view line, std::string_view name, std::string_view& rest) {
  // The length test must come first, since it makes line[name.size()] a valid read. The line
  // "tenant " still succeeds with an empty rest, so callers have to judge the value themselves.
  if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ' ')
    return false;
  rest = line.substr(name.size() + 1);
  return true;
}

// Only the first space splits; a second one would land in the digest part and fail its exact
// length of 64 digits.
std::optional<BodyFacts> parse_facts(std::string_view rest) {
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto size = parse_u64(rest.substr(0, space));
  const auto digest = parse_hex_bytes<32>(rest.substr(space + 1));
  if (!size || !digest) return std::nullopt;
  return BodyFacts{*size, *digest};
}

std::string facts_text(const BodyFacts& f) { return std::to_string(f.size) + " " + to_hex(f.sha256); }

}  // namespace

BodyFacts facts_of(std::string_view body) { return BodyFacts{body.size(), sha256_of(body)}; }

bool body_matches(const std::optional<BodyFacts>& facts, std::string_view body) {
  // Absent facts match no body, not even an empty one. Comparing sizes first skips the hash when
  // the lengths already differ.
  return facts && facts->size == body.size() && facts->sha256 == sha256_of(body);
}

// Writes the six lines parse_record expects at indices 0 to 5, in the same order and spelling. The
// final line end belongs to the signed bytes, so changing any character here changes what a
// signature covers.
std::string record_body(const ReleaseRecord& r) {
  std::string out;
  out += kRecordMagic;
  out += "\ntenant " + r.tenant;
  out += "\nrelease " + std::to_string(r.release);
  out += "\nexpires " + std::to_string(r.expires);
  out += "\nfilelist " + facts_text(r.filelist);
  out += "\nupdater " + (r.updater ? facts_text(*r.updater) : std::string("none"));
  out += "\n";
  return out;
}

std::string signed_message(std::string_view body) {
  // Built from the view with its explicit length, which keeps the NUL byte at the end of the
  // context; going through a C string would drop it and change the message.
  std::string out(kSignatureContext);
  out += body;
  return out;
}

std::string signature_line(const PublicKey& key, const Signature& sig) {
  return "signature " + hex_bytes(key) + " " + hex_bytes(sig) + "\n";
}

Result<ParsedRecord, std::string> parse_record(std::string_view text) {
  if (text.size() > kMaxRecordBytes) return err(std::string("release record: longer than the limit"));
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Text that ends in a line end leaves pos at the end and adds no empty line. An extra blank
    // line does become an entry and is refused by a later check.
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return err(std::string("release record: last line has no line end"));
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Six body lines plus at least one signature; this also makes the fixed indices below valid.
  if (lines.size() < 7) return err(std::string("release record: too few lines"));

  ParsedRecord out;
  ReleaseRecord& r = out.record;
  std::string_view rest;
  if (lines[0] != kRecordMagic) return err(std::string("release record: unknown format line"));
  if (!split_field(lines[1], "tenant", rest) || rest.empty() || rest.find(' ') != std::string_view::npos)
    return err(std::string("release record: bad tenant line"));
  r.tenant = std::string(rest);
  if (!split_field(lines[2], "release", rest)) return err(std::string("release record: bad release line"));
  const auto release = parse_u64(rest);
  // Zero is kept out because load_release_floor returns it when no number is stored.
  if (!release || *release == 0) return err(std::string("release record: bad release number"));
  r.release = *release;
  if (!split_field(lines[3], "expires", rest)) return err(std::string("release record: bad expires line"));
  const auto expires = parse_u64(rest);
  if (!expires) return err(std::string("release record: bad expiry time"));
  r.expires = *expires;
  if (!split_field(lines[4], "filelist", rest)) return err(std::string("release record: bad filelist line"));
  const auto filelist = parse_facts(rest);
  if (!filelist) return err(std::string("release record: bad filelist size or digest"));
  r.filelist = *filelist;
  if (!split_field(lines[5], "updater", rest)) return err(std::string("release record: bad updater line"));
  if (rest != "none") {
    const auto updater = parse_facts(rest);
    if (!updater) return err(std::string("release record: bad updater size or digest"));
    r.updater = *updater;
  }
  std::size_t body_len = 0;
  // The added 1 restores the line end that splitting removed: lines of 3 and 5 characters take 4 +
  // 6 = 10 bytes. The body is cut from the received text, not rebuilt from the parsed fields, so
  // the signature is checked over the bytes that arrived.
  for (std::size_t i = 0; i < 6; ++i) body_len += lines[i].size() + 1;
  out.body = std::string(text.substr(0, body_len));

  if (lines.size() > 8) return err(std::string("release record: more than two signatures"));
  for (std::size_t i = 6; i < lines.size(); ++i) {
    if (!split_field(lines[i], "signature", rest))
      return err(std::string("release record: bad signature line"));
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return err(std::string("release record: bad signature line"));
    const auto key = parse_hex_bytes<32>(rest.substr(0, space));
    const auto sig = parse_hex_bytes<64>(rest.substr(space + 1));
    if (!key || !sig) return err(std::string("release record: bad signature line"));
    out.signatures.push_back(SignatureLine{*key, *sig});
  }
  return out;
}

bool ed25519_verify(const PublicKey& key, std::string_view message, const Signature& sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  // Ed25519 does its own hashing, so no digest is named here and the message must go through the
  // one-shot call in a single piece.
  if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
    // Compared with 1 because the call can also return a negative value on errors, which would
    // count as true in a plain test.
    ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<PublicKey> parse_public_key_hex(std::string_view text) { return parse_hex_bytes<32>(text); }
std::string key_hex(const PublicKey& key) { return hex_bytes(key); }

Result<ReleaseRecord, RecordRefusal> verify_record(std::string_view text, const VerifyPolicy& policy) {
  auto parsed = parse_record(text);
  if (!parsed) return err(RecordRefusal{Refusal::Malformed, std::string(kRecordMalformed)});
  const std::string message = signed_message(parsed->body);
  bool signed_by_us = false;
  for (const SignatureLine& line : parsed->signatures) {
    for (const PublicKey& key : policy.keys) {
      // The key in the record only selects a candidate; it counts only when policy.keys holds it
      // too. One good signature is enough, and an empty key list refuses every record.
      if (line.key == key && ed25519_verify(key, message, line.signature)) signed_by_us = true;
    }
  }
  if (!signed_by_us) return err(RecordRefusal{Refusal::BadSignature, std::string(kRecordBadSignature)});
  ReleaseRecord& r = parsed->record;
  if (r.tenant != policy.tenant)
    return err(RecordRefusal{Refusal::Tenant, std::string(kRecordOtherTenant) + r.tenant});
  // The first comparison keeps the unsigned subtraction from wrapping, and subtracting avoids an
  // overflow for a huge expiry time. With expires = 1000, a clock at 4600 still passes and 4601 is
  // refused.
  if (policy.now > r.expires && policy.now - r.expires > kClockSkewSeconds)
    return err(RecordRefusal{Refusal::Expired, std::string(kRecordExpired)});
  // A release equal to the floor passes, so the current record can be read again: with floor 7, 7
  // is accepted and 6 refused.
  if (r.release < policy.floor) {
    return err(RecordRefusal{Refusal::Rollback, std::string(kRecordRollback) + "(" +
                                                    std::to_string(r.release) + " < " +
                                                    std::to_string(policy.floor) + ")"});
  }
  // r refers into parsed, so without the move its strings would be copied.
  return std::move(r);
}

std::uint64_t load_release_floor(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return 0;
  char buf[32] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  // Uses the count read, since a full buffer has no terminating NUL.
  std::string_view text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return parse_u64(text).value_or(0);
}

bool store_release_floor(const std::filesystem::path& file, std::uint64_t release) {
  std::error_code ec;
  // A failure here is not tested separately: without the folder, opening the temporary file fails,
  // and ec is set anew by the rename.
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << release << "\n";
    // Flushed before the second test so that a write error, such as a full disk, shows up while
    // the old file is still in place. The block then closes the stream before the rename.
    out.flush();
    if (!out) return false;
  }
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

}  // namespace launcher::release
