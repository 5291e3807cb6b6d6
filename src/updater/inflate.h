// EntryDecoder: the data of one ZIP entry as the archive holds it (stored or
// raw deflate), decoded with the CRC-32 of the decoded bytes computed in the
// same pass and checked against the recorded value when the data ends.
//
// Owns: its input buffer and the inflate state (ISA-L's igzip). Relies on:
// the caller's source for the raw bytes (libzip hands them over with
// ZIP_FL_COMPRESSED, so the archive's structure is still read by libzip).
// Knows nothing of archives, files or messages: failures are kinds, the
// caller words them.
//
// Stored data is read straight into the caller's buffer (no copy); deflated
// data is read into a 64 KiB input buffer and inflated into the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/result.h"

namespace launcher::updater {

enum class DecodeFailure {
  Source,    // the source itself failed
  Damaged,   // the deflate stream is invalid or ends early
  Checksum,  // the decoded data does not have the recorded CRC-32
};

class EntryDecoder {
 public:
  enum class Method { Stored, Deflated };
  // Fills up to `capacity` bytes at `dst` with raw entry data: the count, 0
  // at the end of the data, nothing on failure.
  using Source = std::function<std::optional<std::size_t>(unsigned char* dst, std::size_t capacity)>;

  static constexpr std::size_t kInputBufferSize = 65'536;

  EntryDecoder(Method method, std::optional<std::uint32_t> recorded_crc, Source source);
  ~EntryDecoder();
  EntryDecoder(const EntryDecoder&) = delete;
  EntryDecoder& operator=(const EntryDecoder&) = delete;

  // Up to `capacity` decoded bytes into `out`: the count, 0 once the data
  // has ended and its CRC-32 matched, or the failure. Fills `out` as far as
  // the data allows, so a short count is only ever followed by the end.
  Result<std::size_t, DecodeFailure> read(unsigned char* out, std::size_t capacity);

  // CRC-32 (ZIP polynomial) of the bytes handed out so far; for deflated
  // data complete once read has returned 0.
  std::uint32_t crc() const;

 private:
  Result<std::size_t, DecodeFailure> read_stored(unsigned char* out, std::size_t capacity);
  Result<std::size_t, DecodeFailure> read_deflated(unsigned char* out, std::size_t capacity);
  Result<std::size_t, DecodeFailure> finish();

  struct Inflater;
  Method method_;
  std::optional<std::uint32_t> recorded_crc_;
  Source source_;
  std::unique_ptr<Inflater> inflater_;  // deflated data only
  std::vector<unsigned char> input_;    // deflated data only
  std::uint32_t crc_ = 0;
  bool source_ended_ = false;
  bool ended_ = false;
};

}  // namespace launcher::updater
