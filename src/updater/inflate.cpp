// EntryDecoder (see inflate.h).
//
// ISA-L's stateful inflate on a raw deflate stream, asked to keep the
// gzip-style CRC-32 of its output (the ZIP polynomial); stored data goes
// through ISA-L's folding CRC-32. The inflate state (about 85 KiB of tables
// and history) lives on the heap for the length of one entry.
#include "updater/inflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace launcher::updater {

struct EntryDecoder::Inflater {
  inflate_state state;
};

EntryDecoder::EntryDecoder(Method method, std::optional<std::uint32_t> recorded_crc, Source source)
    : method_(method), recorded_crc_(recorded_crc), source_(std::move(source)) {
  if (method_ == Method::Deflated) {
    inflater_ = std::make_unique<Inflater>();
    isal_inflate_init(&inflater_->state);
    inflater_->state.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept
    input_.resize(kInputBufferSize);
  }
}

EntryDecoder::~EntryDecoder() = default;

std::uint32_t EntryDecoder::crc() const { return method_ == Method::Deflated ? inflater_->state.crc : crc_; }

Result<std::size_t, DecodeFailure> EntryDecoder::read(unsigned char* out, std::size_t capacity) {
  if (ended_ || capacity == 0) return std::size_t{0};
  return method_ == Method::Deflated ? read_deflated(out, capacity) : read_stored(out, capacity);
}

Result<std::size_t, DecodeFailure> EntryDecoder::finish() {
  ended_ = true;
  if (recorded_crc_ && crc() != *recorded_crc_) return err(DecodeFailure::Checksum);
  return std::size_t{0};
}

Result<std::size_t, DecodeFailure> EntryDecoder::read_stored(unsigned char* out, std::size_t capacity) {
  std::size_t filled = 0;
  while (filled < capacity && !source_ended_) {
    const std::optional<std::size_t> n = source_(out + filled, capacity - filled);
    if (!n) return err(DecodeFailure::Source);
    if (*n == 0) {
      source_ended_ = true;
      break;
    }
    crc_ = crc32_gzip_refl(crc_, out + filled, *n);
    filled += *n;
  }
  if (filled > 0) return filled;
  return finish();
}

Result<std::size_t, DecodeFailure> EntryDecoder::read_deflated(unsigned char* out, std::size_t capacity) {
  inflate_state& st = inflater_->state;
  // ISA-L counts output in 32 bits; a larger request is simply served in part.
  const auto room =
      static_cast<std::uint32_t>(std::min<std::size_t>(capacity, std::numeric_limits<std::uint32_t>::max()));
  st.next_out = out;
  st.avail_out = room;
  while (st.avail_out > 0 && st.block_state != ISAL_BLOCK_FINISH) {
    if (st.avail_in == 0 && !source_ended_) {
      const std::optional<std::size_t> n = source_(input_.data(), input_.size());
      if (!n) return err(DecodeFailure::Source);
      if (*n == 0) {
        source_ended_ = true;
      } else {
        st.next_in = input_.data();
        st.avail_in = static_cast<std::uint32_t>(*n);
      }
    }
    const std::uint32_t in_before = st.avail_in;
    const std::uint32_t out_before = st.avail_out;
    const int rc = isal_inflate(&st);
    if (rc < 0 || rc == ISAL_NEED_DICT) return err(DecodeFailure::Damaged);
    if (st.block_state == ISAL_BLOCK_FINISH) break;
    if (st.avail_in == in_before && st.avail_out == out_before) {
      // Nothing moved: either the input is used up before the stream's
      // final block, or the decoder cannot go on with what it has.
      if (source_ended_ || st.avail_in > 0) return err(DecodeFailure::Damaged);
    }
  }
  const std::size_t produced = room - st.avail_out;
  if (produced > 0) return produced;
  return finish();
}

}  // namespace launcher::updater
