// The launcher self-update on arbitrary update packages, served from a
// loopback server into a scratch game folder: whatever the package holds,
// nothing outside the game folder changes; a failed install leaves the
// running launcher's file as it was; a successful one leaves the old file as
// the backup and an executable new file in its place.
//
// Input: 9 header bytes (flags; the offered size and CRC-32, little endian),
// then the package bytes. Flag bit 0: the offer carries the CRC-32; bit 1:
// the offer carries the size.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_files.h"
#include "platform/os.h"
#include "platform/thread.h"
#include "self_update/install.h"
#include "support/loopback_server.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher;
using namespace launcher::fuzz;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::string_view kOldLauncher = "the running launcher";
constexpr std::string_view kSentinel = "untouched";

// The scratch folder and the package server, made once per process.
struct Scratch {
  Scratch() {
    fs::create_directories(game);
    write_bytes(root / "outside.txt", kSentinel);
    write_bytes(game / "keep.txt", kSentinel);
  }
  ~Scratch() {
    server.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path root = fresh_root("self-update-fuzz-");
  const fs::path game = root / "game";
  const fs::path exe = game / "Duskmoor";
  platform::Mutex<std::string> package;
  test::LoopbackServer server{[this](const test::RawRequest&, test::Connection& c) {
    // One write for the whole answer: a separate body write would wait for
    // the delayed acknowledgement of the headers.
    std::string body;
    if (auto p = package.lock()) body = **p;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }};
  updater::HttpClient client;
  NullSink sink;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  if (size < 9) return -1;  // not added to the corpus
  const std::uint8_t flags = data[0];
  if (auto p = scratch.package.lock()) **p = std::string(fuzz::as_text(data + 9, size - 9));

  write_bytes(scratch.exe, kOldLauncher);
  fs::permissions(scratch.exe, fs::perms(0755));

  self_update::UpdateOffer offer;
  offer.version_text = "9.0";
  offer.version = {9, 0};
  offer.url = scratch.server.url() + "/client.zip";
  if ((flags & 1) != 0) offer.crc32 = le32(data + 5);
  if ((flags & 2) != 0) offer.size = le32(data + 1);

  static const std::atomic<bool> kNotCancelled{false};
  auto installed =
      self_update::install_launcher_update(offer, scratch.client, scratch.exe, scratch.sink, kNotCancelled);
  std::error_code ec;
  if (installed) {
    FUZZ_CHECK(read_bytes(*installed) == kOldLauncher, "the backup is not the old launcher");
    FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(scratch.exe, ec)),
               "no regular file in the launcher's place");
    const fs::perms perms = fs::status(scratch.exe, ec).permissions();
    FUZZ_CHECK((perms & fs::perms::owner_exec) != fs::perms::none, "the new launcher cannot be run");
    if (offer.size > 0) FUZZ_CHECK(fs::file_size(scratch.exe, ec) == offer.size, "the new launcher's size");
  } else {
    FUZZ_CHECK(!installed.error().empty(), "a failure without a text");
    FUZZ_CHECK(read_bytes(scratch.exe) == kOldLauncher, "a failed install changed the launcher");
  }

  // Nothing outside the game folder's "_update" and the launcher's own file.
  const fs::path update_dir = scratch.game / "_update";
  for (auto it = fs::recursive_directory_iterator(scratch.root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    FUZZ_CHECK(!it->is_symlink(), "a symbolic link appeared");
    const fs::path rel = p.lexically_relative(update_dir);
    if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") continue;
    const bool known = p == scratch.root / "outside.txt" || p == scratch.game ||
                       p == scratch.game / "keep.txt" || p == update_dir || p == scratch.exe;
    if (!known) std::fprintf(stderr, "unexpected path: %s\n", p.c_str());
    FUZZ_CHECK(known, "the install wrote outside its folders");
  }
  FUZZ_CHECK(!ec, "cannot walk the scratch folder");
  FUZZ_CHECK(read_bytes(scratch.root / "outside.txt") == kSentinel, "a file outside was changed");
  FUZZ_CHECK(read_bytes(scratch.game / "keep.txt") == kSentinel, "a game file was changed");

  fs::remove_all(update_dir, ec);
  return 0;
}
