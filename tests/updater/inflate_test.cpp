// EntryDecoder on raw deflate streams made by zlib and on stored data: the
// decoded bytes, the CRC-32 computed in the same pass, and refusal of
// damaged, truncated and mislabelled data.
#include "updater/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace launcher::updater {
namespace {

std::uint32_t zlib_crc(const std::string& s) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// A raw deflate stream (no zlib or gzip wrapper), as a ZIP entry holds it.
std::string raw_deflate(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string text_like(std::size_t n) {
  std::string s;
  std::uint32_t r = 7;
  while (s.size() < n) {
    r = r * 1664525u + 1013904223u;
    s += "word" + std::to_string(r % 97) + ((r >> 8) % 5 == 0 ? "\n" : " ");
  }
  s.resize(n);
  return s;
}
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t r = 11;
  for (char& c : s) {
    r = r * 1664525u + 1013904223u;
    c = static_cast<char>(r >> 24);
  }
  return s;
}

// A source over `raw` that hands out at most `chunk` bytes a call; fails
// once it has handed out `fail_after` bytes, when set.
EntryDecoder::Source source_over(const std::string& raw, std::size_t chunk,
                                 std::size_t fail_after = std::string::npos) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&raw, chunk, fail_after, pos](unsigned char* dst, std::size_t cap) -> std::optional<std::size_t> {
    if (*pos >= fail_after) return std::nullopt;
    const std::size_t n = std::min({cap, chunk, raw.size() - *pos});
    std::memcpy(dst, raw.data() + *pos, n);
    *pos += n;
    return n;
  };
}

struct Decoded {
  std::string data;
  std::optional<DecodeFailure> failure;
  std::uint32_t crc = 0;
};
Decoded decode_all(EntryDecoder& d, std::size_t capacity) {
  Decoded out;
  std::vector<unsigned char> buf(capacity);
  for (;;) {
    auto n = d.read(buf.data(), buf.size());
    if (!n) {
      out.failure = n.error();
      break;
    }
    if (*n == 0) break;
    out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  out.crc = d.crc();
  return out;
}

TEST(EntryDecoder, DecodesStoredAndDeflatedDataWithTheCrcOfTheSamePass) {
  struct Case {
    const char* what;
    std::string data;
    int level;
  };
  const std::vector<Case> cases = {
      {"empty", "", Z_DEFAULT_COMPRESSION},
      {"one byte", "x", Z_DEFAULT_COMPRESSION},
      {"text, several deflate blocks", text_like(3 << 20), Z_DEFAULT_COMPRESSION},
      {"noise (stored deflate blocks)", noise(700'000), Z_DEFAULT_COMPRESSION},
      {"long runs (long back-references)", std::string(1 << 20, 'z') + text_like(5000), Z_BEST_COMPRESSION},
      {"level 0 (stored blocks inside the deflate stream)", text_like(200'000), Z_NO_COMPRESSION},
  };
  // Read sizes and source pieces at awkward and at production sizes.
  const std::vector<std::pair<std::size_t, std::size_t>> shapes = {
      {1, 1}, {7, 13}, {4096, 1}, {262'144, 65'536}};
  for (const Case& c : cases) {
    const std::string deflated = raw_deflate(c.data, c.level);
    for (const auto& [capacity, chunk] : shapes) {
      if (c.data.size() > 100'000 && (capacity < 4096 || chunk == 1)) continue;  // slow, nothing new
      SCOPED_TRACE(std::string(c.what) + ", read " + std::to_string(capacity) + ", source piece " +
                   std::to_string(chunk));
      EntryDecoder inflating(EntryDecoder::Method::Deflated, zlib_crc(c.data), source_over(deflated, chunk));
      const Decoded a = decode_all(inflating, capacity);
      EXPECT_FALSE(a.failure);
      EXPECT_TRUE(a.data == c.data);
      EXPECT_EQ(a.crc, zlib_crc(c.data));

      EntryDecoder copying(EntryDecoder::Method::Stored, zlib_crc(c.data), source_over(c.data, chunk));
      const Decoded b = decode_all(copying, capacity);
      EXPECT_FALSE(b.failure);
      EXPECT_TRUE(b.data == c.data);
      EXPECT_EQ(b.crc, zlib_crc(c.data));
    }
  }
}

TEST(EntryDecoder, FillsTheCallersBufferSoOnlyTheEndIsShort) {
  const std::string data = text_like(1 << 20);
  const std::string deflated = raw_deflate(data);
  EntryDecoder d(EntryDecoder::Method::Deflated, std::nullopt, source_over(deflated, 1000));
  std::vector<unsigned char> buf(100'000);
  std::size_t total = 0;
  for (;;) {
    auto n = d.read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
    if (total < data.size()) {
      EXPECT_EQ(*n, buf.size());
    }
  }
  EXPECT_EQ(total, data.size());
}

TEST(EntryDecoder, RecordedCrcThatDoesNotMatchFailsAtTheEnd) {
  const std::string data = text_like(300'000);
  const std::string deflated = raw_deflate(data);
  for (const auto method : {EntryDecoder::Method::Deflated, EntryDecoder::Method::Stored}) {
    SCOPED_TRACE(method == EntryDecoder::Method::Deflated ? "deflated" : "stored");
    const std::string& raw = method == EntryDecoder::Method::Deflated ? deflated : data;
    EntryDecoder d(method, zlib_crc(data) ^ 0x100u, source_over(raw, 65'536));
    const Decoded out = decode_all(d, 262'144);
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(*out.failure, DecodeFailure::Checksum);
    EXPECT_TRUE(out.data == data);  // the data itself came out whole
  }
}

TEST(EntryDecoder, DamagedOrTruncatedDeflateStreamsAreRefused) {
  const std::string data = text_like(400'000);
  const std::string good = raw_deflate(data);
  struct Stream {
    std::string what;
    std::string bytes;
    bool structurally_bad;  // must fail as damaged, not only by its CRC
  };
  std::vector<Stream> streams = {
      {"truncated to half", good.substr(0, good.size() / 2), true},
      {"last byte missing", good.substr(0, good.size() - 1), true},
      {"nothing at all", "", true},
      {"reserved block type 3", std::string("\x07\x00\x00\x00", 4), true},
      {"stored block whose length check fails", std::string("\x01\x05\x00\x00\x00hello", 10), true},
  };
  for (const std::size_t at : {std::size_t{0}, std::size_t{3}, good.size() / 3, good.size() / 2}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    // A flipped bit may still decode to some stream; the CRC then refuses it.
    streams.push_back({"bits flipped at " + std::to_string(at), flipped, false});
  }
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.what);
    EntryDecoder d(EntryDecoder::Method::Deflated, zlib_crc(data), source_over(s.bytes, 65'536));
    const Decoded out = decode_all(d, 262'144);
    ASSERT_TRUE(out.failure);
    if (s.structurally_bad) {
      EXPECT_EQ(*out.failure, DecodeFailure::Damaged);
    } else {
      EXPECT_TRUE(*out.failure == DecodeFailure::Damaged || *out.failure == DecodeFailure::Checksum);
    }
  }
}

TEST(EntryDecoder, SourceFailureIsReportedAsSuch) {
  const std::string data = noise(200'000);
  const std::string deflated = raw_deflate(data);
  EntryDecoder inflating(EntryDecoder::Method::Deflated, zlib_crc(data), source_over(deflated, 4096, 50'000));
  const Decoded a = decode_all(inflating, 262'144);
  ASSERT_TRUE(a.failure);
  EXPECT_EQ(*a.failure, DecodeFailure::Source);

  EntryDecoder copying(EntryDecoder::Method::Stored, zlib_crc(data), source_over(data, 4096, 50'000));
  const Decoded b = decode_all(copying, 262'144);
  ASSERT_TRUE(b.failure);
  EXPECT_EQ(*b.failure, DecodeFailure::Source);
}

TEST(EntryDecoder, DataAfterTheFinalBlockIsNotDecoded) {
  // Bytes after the end of the deflate stream are not part of the entry's
  // data (the archive's recorded sizes are checked by the caller).
  const std::string data = text_like(10'000);
  const std::string stream = raw_deflate(data) + "trailing bytes";
  EntryDecoder d(EntryDecoder::Method::Deflated, zlib_crc(data), source_over(stream, 65'536));
  const Decoded out = decode_all(d, 262'144);
  EXPECT_FALSE(out.failure);
  EXPECT_TRUE(out.data == data);
}

}  // namespace
}  // namespace launcher::updater
