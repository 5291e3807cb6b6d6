// Answers of a hostile server for the loopback server: bodies trickled one
// byte at a time, bodies that never end, a 5 GB Content-Length on a few
// bytes, a redirect back to the same address; and a ZIP archive whose
// directory lies about its entry's size and checksum (a ZIP bomb when the
// real data is far larger than claimed).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/loopback_server.h"

namespace launcher::test {

// Status line and headers (Content-Length 100000), then one body byte every
// `gap` while the server runs.
void slowloris_body(Connection& c, std::chrono::milliseconds gap);
// The status line and headers themselves, one byte every `gap`.
void slowloris_head(Connection& c, std::chrono::milliseconds gap);
// A chunked body of `fill` bytes that never ends, as fast as the client takes it.
void endless_body(Connection& c, char fill = ' ');
// Announces 5 GB, sends `body`, closes.
void five_gigabytes(Connection& c, std::string_view body);
// 302 to the very address asked for.
void redirect_to_self(const RawRequest& r, Connection& c);

// One deflated entry `name` holding `data`, recorded in both headers with
// `claimed_size` (ZIP64 fields when it needs them) and `claimed_crc`.
std::string lying_zip(const std::string& name, const std::string& data, std::uint64_t claimed_size,
                      std::uint32_t claimed_crc);

}  // namespace launcher::test
