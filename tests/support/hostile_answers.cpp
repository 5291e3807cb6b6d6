#include "support/hostile_answers.h"

#include <zlib.h>

#include <vector>

namespace launcher::test {

// Status line and headers, then one body byte every `gap` while the server runs.
void slowloris_body(Connection& c, std::chrono::milliseconds gap) {
  if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
  while (c.write("x") && c.sleep_for(gap)) {
  }
}
// The status line itself, one byte every `gap`.
void slowloris_head(Connection& c, std::chrono::milliseconds gap) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  for (char ch : head) {
    if (!c.write(std::string(1, ch)) || !c.sleep_for(gap)) return;
  }
}
// A chunked body that never ends, as fast as the client takes it.
void endless_body(Connection& c, char fill) {
  if (!c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  const std::string chunk = "10000\r\n" + std::string(0x10000, fill) + "\r\n";
  while (!c.stopping() && c.write(chunk)) {
  }
}
// Announces 5 GB, sends `body`, closes.
void five_gigabytes(Connection& c, std::string_view body) {
  c.write("HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n");
  c.write(body);
  c.close_now();
}
void redirect_to_self(const RawRequest& r, Connection& c) { c.respond(302, {{"Location", r.target}}); }

// A ZIP archive written by hand so that its directory may lie: one deflated
// entry `name` whose real data is `data`, recorded with `claimed_size` and
// `claimed_crc`.
std::string lying_zip(const std::string& name, const std::string& data, std::uint64_t claimed_size,
                      std::uint32_t claimed_crc) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string deflated(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(deflated.data());
  z.avail_out = static_cast<uInt>(deflated.size());
  deflate(&z, Z_FINISH);
  deflated.resize(z.total_out);
  deflateEnd(&z);

  auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const bool zip64 = claimed_size >= 0xffffffffull;
  const std::uint32_t size32 = zip64 ? 0xffffffffu : static_cast<std::uint32_t>(claimed_size);
  std::string extra;
  if (zip64) {  // ZIP64 extended information: the real sizes
    le(extra, 0x0001, 2);
    le(extra, 16, 2);
    le(extra, claimed_size, 8);
    le(extra, deflated.size(), 8);
  }
  const std::uint32_t comp32 = zip64 ? 0xffffffffu : static_cast<std::uint32_t>(deflated.size());
  std::string out;
  le(out, 0x04034b50, 4);
  le(out, zip64 ? 45 : 20, 2);
  le(out, 0, 2);
  le(out, 8, 2);  // deflate
  le(out, 0, 2);
  le(out, 0x21, 2);
  le(out, claimed_crc, 4);
  le(out, comp32, 4);
  le(out, size32, 4);
  le(out, name.size(), 2);
  le(out, extra.size(), 2);
  out += name + extra;
  out += deflated;
  const std::size_t cd_offset = out.size();
  le(out, 0x02014b50, 4);
  le(out, zip64 ? 45 : 20, 2);
  le(out, zip64 ? 45 : 20, 2);
  le(out, 0, 2);
  le(out, 8, 2);
  le(out, 0, 2);
  le(out, 0x21, 2);
  le(out, claimed_crc, 4);
  le(out, comp32, 4);
  le(out, size32, 4);
  le(out, name.size(), 2);
  le(out, extra.size(), 2);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, 0, 4);
  le(out, 0, 4);
  out += name + extra;
  const std::size_t cd_size = out.size() - cd_offset;
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, cd_size, 4);
  le(out, cd_offset, 4);
  le(out, 0, 2);
  return out;
}

}  // namespace launcher::test
