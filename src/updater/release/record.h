// The signed release record: one small text document per tenant that names
// the tenant, a release number that only grows, an expiry time and the size
// and SHA-256 of the file-list body and of the updater-answer body. The
// operator signs its exact bytes (after a fixed context string) with
// Ed25519; a launcher built with release keys accepts the file list and the
// updater answer only when they match a record that one of its keys signed.
//
// Text form (UTF-8, every line ends in "\n", fields in this order):
//   duskmoor-release-record 1
//   tenant <slug>
//   release <decimal, 1 or more>
//   expires <Unix seconds, decimal>
//   filelist <size> <sha256 hex>
//   updater <size> <sha256 hex>          or   updater none
//   signature <public key hex> <signature hex>   (one or two lines)
// The signed message is kSignatureContext followed by every byte before the
// first "signature" line.
//
// Owns parsing, the signature check (libcrypto's Ed25519) and the stored
// release floor file. Pure functions; nothing here touches the network.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "updater/release/sha256.h"

namespace launcher::release {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view kRecordMagic = "duskmoor-release-record 1";
// Prefixed to the signed bytes so that a signature over a record can never
// be replayed as a signature over anything else.
inline constexpr std::string_view kSignatureContext{"duskmoor launcher release record v1\0", 36};
// Path of the record below the tenant's web address.
inline constexpr std::string_view kRecordPath = "api/client/v3/release";
// Longest record read; a real one is under 500 bytes.
inline constexpr std::size_t kMaxRecordBytes = 4096;
// A record stays valid this long after its expiry time, for players whose
// clock runs behind.
inline constexpr std::uint64_t kClockSkewSeconds = 3600;

// Texts the launcher shows (history, telemetry) when it refuses a record.
inline constexpr std::string_view kRecordMalformed = "Sürüm kaydı okunamadı veya bozuk";
inline constexpr std::string_view kRecordBadSignature =
    "Sürüm kaydının imzası geçersiz (bilinmeyen anahtar veya değiştirilmiş kayıt)";
inline constexpr std::string_view kRecordOtherTenant = "Sürüm kaydı başka bir sunucuya ait: ";
inline constexpr std::string_view kRecordExpired = "Sürüm kaydının süresi dolmuş (eski bir yayın sunuluyor)";
inline constexpr std::string_view kRecordRollback = "Sürüm kaydı daha eski bir yayına ait ";
inline constexpr std::string_view kFileListMismatch = "Dosya listesi imzalı sürüm kaydıyla uyuşmuyor";
inline constexpr std::string_view kUpdaterMismatch = "Güncelleme bilgisi imzalı sürüm kaydıyla uyuşmuyor";

struct BodyFacts {
  std::uint64_t size = 0;
  Digest sha256{};
  bool operator==(const BodyFacts&) const = default;
};

struct ReleaseRecord {
  std::string tenant;
  std::uint64_t release = 0;
  std::uint64_t expires = 0;  // Unix seconds
  BodyFacts filelist;
  std::optional<BodyFacts> updater;  // none: the site offers no launcher update
};

struct SignatureLine {
  PublicKey key{};
  Signature signature{};
};

struct ParsedRecord {
  ReleaseRecord record;
  std::string body;  // the signed part, byte for byte
  std::vector<SignatureLine> signatures;
};

BodyFacts facts_of(std::string_view body);
bool body_matches(const std::optional<BodyFacts>& facts, std::string_view body);

// The signed part for `record` (what the publishing tool signs).
std::string record_body(const ReleaseRecord& record);
// kSignatureContext followed by `body`.
std::string signed_message(std::string_view body);
std::string signature_line(const PublicKey& key, const Signature& sig);

// Strict reader of the text form; a message (English, for the operator)
// when anything deviates.
Result<ParsedRecord, std::string> parse_record(std::string_view text);

bool ed25519_verify(const PublicKey& key, std::string_view message, const Signature& sig);
std::optional<PublicKey> parse_public_key_hex(std::string_view text);
std::string key_hex(const PublicKey& key);

enum class Refusal { Malformed, BadSignature, Tenant, Expired, Rollback };
struct RecordRefusal {
  Refusal kind = Refusal::Malformed;
  std::string message;  // Turkish, for the history
};

struct VerifyPolicy {
  std::vector<PublicKey> keys;  // one or two
  std::string_view tenant;
  std::uint64_t now = 0;    // Unix seconds
  std::uint64_t floor = 0;  // highest release number accepted before
};

// Signature (against one of the keys), tenant, expiry (with
// kClockSkewSeconds) and release floor, in that order.
Result<ReleaseRecord, RecordRefusal> verify_record(std::string_view text, const VerifyPolicy& policy);

// The highest release number stored in `file`; 0 when there is none or it
// cannot be read.
std::uint64_t load_release_floor(const std::filesystem::path& file);
// Writes `release` to `file` through a temporary file and a rename.
bool store_release_floor(const std::filesystem::path& file, std::uint64_t release);

}  // namespace launcher::release
