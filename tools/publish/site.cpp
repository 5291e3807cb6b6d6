// Shared helpers of the publishing tool; see site.h.
#include "site.h"

#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "platform/text.h"

namespace publish {

// Turns a source file into a pack that can be checked later, and holds the file, name and text
// helpers needed around that step. The facts from a scan (size and CRC-32) go into write_pack,
// which closes the archive and then has pack_matches compare the stored entry with them.
// name_problem and normalize_name share split_name: one explains a refusal, the other yields a
// single spelling that can be compared. Failures come back as values, so a caller must test a
// result before using it. ProgressBar alone keeps state between calls, and scan_file can feed it
// through a callback and a context pointer.
std::string error_text(const std::error_code& ec) { return ec.message(); }

Res<std::string> read_whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return err("cannot open " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file is not an error: copying nothing sets the fail bit on ss, not on in, and the
  // result is an empty string.
  if (in.bad()) return err("cannot read " + p.string());
  return ss.str();
}

namespace {

std::string random_suffix() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> d(0, 0xFFFFFF);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06x", d(rd));
  return buf;
}

}  // namespace

// Until the final rename succeeds, the target is untouched, so every error return leaves its
// previous content in place.
Status write_file_atomic(const fs::path& p, std::string_view data) {
  std::error_code ec;
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return err("cannot create folder " + p.parent_path().string() + ": " + error_text(ec));
  }
  // The temporary file sits in the target's own folder, since a rename cannot cross file systems.
  // The random part keeps two runs writing the same target apart: "release" might go through
  // "release.tmp-00a3f1".
  const fs::path tmp = p.string() + ".tmp-" + random_suffix();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return err("cannot create " + tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a full disk may show up only here. The stream is therefore
    // tested after close, not after write.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return err("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, p, ec);
  if (ec) {
    // Cleanup gets its own error code, because ec still holds the rename failure that the message
    // reports.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return err("cannot move " + tmp.string() + " to " + p.string() + ": " + error_text(ec));
  }
  return Ok{};
}

Res<FileFacts> scan_file(const fs::path& p, void (*on_bytes)(void*, std::uint64_t), void* ctx) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return err("cannot open " + p.string());
  std::vector<char> buf(1 << 20);
  FileFacts facts;
  // With a null buffer zlib returns the CRC's starting value, which is also the result for an
  // empty file.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes are in the buffer.
    // Counting with gcount before the loop tests the stream again keeps that tail in both size and
    // CRC.
    const auto n = in.gcount();
    if (n <= 0) break;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    facts.size += static_cast<std::uint64_t>(n);
    if (on_bytes != nullptr) on_bytes(ctx, static_cast<std::uint64_t>(n));
  }
  if (in.bad()) return err("cannot read " + p.string());
  facts.crc32 = static_cast<std::uint32_t>(crc);
  return facts;
}

Res<std::uint64_t> mtime_seconds(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return err("cannot read the modification time of " + p.string() + ": " + error_text(ec));
  // The file clock's epoch is up to the library, so the time is converted to the system clock
  // before seconds are taken.
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : std::uint64_t{0};
}

namespace {

// Returns views into `name`, so the caller's text must outlive them. "Data//./a.txt" gives "Data"
// and "a.txt"; a ".." piece is kept so that both callers can refuse it.
std::vector<std::string_view> split_name(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece, which has no separator after it, is stored
  // as well.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      std::string_view piece = name.substr(start, i - start);
      if (!piece.empty() && piece != ".") out.push_back(piece);
      start = i + 1;
    }
  }
  return out;
}

using launcher::platform::ascii_iequals;

}  // namespace

std::optional<std::string> name_problem(std::string_view rel) {
  if (rel.empty()) return "empty name";
  for (const char c : rel) {
    if (c == '\\') return "a backslash in the name (the launcher reads it as a folder separator)";
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return "a control character in the name";
  }
  const auto pieces = split_name(rel);
  if (pieces.empty()) return "empty name";
  for (const auto piece : pieces) {
    if (piece == "..") return "a \"..\" piece";
    if (piece.find(':') != std::string_view::npos) return "a \":\" in the name";
  }
  // Only the first piece is compared, so a folder of this name deeper in the tree is accepted.
  if (ascii_iequals(pieces.front(), "_update")) return "\"_update\" is the launcher's staging folder";
  return std::nullopt;
}

// Joins the pieces with "/", so different spellings of one path become equal: "Data\\x.bin" and
// "Data//x.bin" both give "Data/x.bin". The checks work on whole pieces, which lets a name such as
// "a..b" through while ".." is refused.
std::optional<std::string> normalize_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  const auto pieces = split_name(name);
  if (pieces.empty()) return std::nullopt;
  std::string out;
  for (const auto piece : pieces) {
    if (piece == ".." || piece.find(':') != std::string_view::npos) return std::nullopt;
    if (!out.empty()) out += '/';
    out += piece;
  }
  if (ascii_iequals(pieces.front(), "_update")) return std::nullopt;
  return out;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

namespace {

// zlib's default level: level 9 costs several times the time for about one
// percent less on game data.
constexpr zip_uint32_t kDeflateLevel = 6;

// Discards an archive that was not closed, dropping its pending changes. This cleans up after
// every early error return in write_pack and closes the read-only archive in pack_matches.
struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z != nullptr) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

std::string zip_error_text(zip_t* z) { return z != nullptr ? zip_strerror(z) : "unknown ZIP error"; }

// DOS date and time of a Unix time, in local time as ZIP readers expect;
// times before 1980 become 1980-01-01 00:00.
void dos_time_of(std::uint64_t mtime, zip_uint16_t& dtime, zip_uint16_t& ddate) {
  std::time_t t = static_cast<std::time_t>(mtime);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    dtime = 0;
    // Year 0 (1980), month 1 and day 1 pack into 33. A zero date would mean month 0 and day 0,
    // which do not exist.
    ddate = static_cast<zip_uint16_t>((0 << 9) | (1 << 5) | 1);
    return;
  }
  // The DOS year field has seven bits counted from 1980, so 2107 (tm_year 207) is the last year
  // that fits.
  if (tm.tm_year > 207) tm.tm_year = 207;
  // Seconds are stored in steps of two: 13:45:31 becomes 13, 45 and 15, which reads back as
  // 13:45:30.
  dtime = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  ddate = static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace

Status write_pack(const fs::path& zip_path, const PackSpec& spec, const FileFacts& expect) {
  std::error_code ec;
  fs::create_directories(zip_path.parent_path(), ec);
  if (ec) return err("cannot create folder " + zip_path.parent_path().string() + ": " + error_text(ec));
  // libzip writes a temporary file next to the archive and renames it on close.
  int zerr = 0;
  // Truncating starts from an empty archive, so entries of an older pack at this path are not
  // carried over. That older pack stays on disk until zip_close succeeds.
  ZipPtr z(zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
  if (!z) {
    // A failed open leaves no archive to ask for its error, so the message is built from the bare
    // code.
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string msg = "cannot create " + zip_path.string() + ": " + zip_error_strerror(&e);
    zip_error_fini(&e);
    return err(msg);
  }
  zip_source_t* src = zip_source_file(z.get(), spec.source.c_str(), 0, 0);
  if (src == nullptr) return err("cannot read " + spec.source.string() + ": " + zip_error_text(z.get()));
  const zip_int64_t idx = zip_file_add(z.get(), spec.entry_name.c_str(), src, ZIP_FL_ENC_UTF_8);
  // The archive takes over the source only when the add succeeds; after a failure it must be freed
  // here.
  if (idx < 0) {
    zip_source_free(src);
    return err("cannot add " + spec.entry_name + ": " + zip_error_text(z.get()));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  zip_uint16_t dtime = 0, ddate = 0;
  dos_time_of(spec.mtime, dtime, ddate);
  // The Unix mode belongs in the upper 16 bits of the attributes: 0100644 (0x81A4) becomes
  // 0x81A40000.
  if (zip_set_file_compression(z.get(), i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_dostime(z.get(), i, dtime, ddate, 0) != 0 ||
      zip_file_set_external_attributes(z.get(), i, 0, ZIP_OPSYS_UNIX, spec.unix_mode << 16) != 0) {
    return err("cannot set up " + spec.entry_name + ": " + zip_error_text(z.get()));
  }
  // The source's content is read and compressed here, not when it was added, so read errors can
  // surface at this point. A failed close leaves the archive open, and ZipPtr then discards it.
  if (zip_close(z.get()) != 0)
    return err("cannot write " + zip_path.string() + ": " + zip_error_text(z.get()));
  // A successful close has already freed the archive, so ZipPtr must give it up or it would be
  // freed twice.
  static_cast<void>(z.release());  // closed
  // The file may have changed between the scan and the packing.
  if (!pack_matches(zip_path, spec.entry_name, expect)) {
    // The new pack has already replaced any older one, so after this removal no pack is left at
    // the path.
    fs::remove(zip_path, ec);
    return err(spec.source.string() + " changed while it was being published; run again");
  }
  return Ok{};
}

// Compares the directory entry's recorded name, CRC-32 and size without unpacking the data. An
// archive that cannot be opened, or that has more or fewer than one entry, counts as no match, not
// as an error.
bool pack_matches(const fs::path& zip_path, std::string_view entry_name, const FileFacts& expect) {
  int zerr = 0;
  ZipPtr z(zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!z || zip_get_num_entries(z.get(), 0) != 1) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z.get(), 0, 0, &st) != 0) return false;
  // libzip marks in `valid` which fields it filled in, so each is tested before its value is used.
  const bool ok = (st.valid & ZIP_STAT_NAME) && (st.valid & ZIP_STAT_CRC) && (st.valid & ZIP_STAT_SIZE) &&
                  std::string_view(st.name) == entry_name && st.crc == expect.crc32 && st.size == expect.size;
  return ok;
}

std::string url_path_encode(std::string_view rel) { return launcher::platform::percent_encode(rel, "/"); }

std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Res<std::string> check_base_url(std::string_view url) {
  std::string u(url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  constexpr std::string_view kScheme = "https://";
  if (u.compare(0, kScheme.size(), kScheme) != 0 || u.size() == kScheme.size()) {
    return err("--base-url must be an https:// address such as https://cdn.example.com (got \"" +
               std::string(url) + "\"); the launcher only talks HTTPS");
  }
  for (const char c : u) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '?' ||
        c == '#') {
      return err("--base-url holds a character that does not belong in a base address: \"" +
                 std::string(url) + "\"");
    }
  }
  return u;
}

std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Units are powers of 1024: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
std::string human_bytes(std::uint64_t n) {
  char buf[32];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1024ull * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024.0);
  } else if (n < 1024ull * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1024.0 * 1024.0));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(n) / (1024.0 * 1024.0 * 1024.0));
  }
  return buf;
}

// Whether to draw is decided once, here; with standard error redirected, the later calls only
// update counters and text.
ProgressBar::ProgressBar(std::string label, std::uint64_t total)
    : label_(std::move(label)), total_(total), enabled_(::isatty(2) == 1) {
  draw(true);
}

ProgressBar::~ProgressBar() {
  if (!enabled_) return;
  // The bar is filled before the line ends, even if fewer bytes were reported, for example when a
  // scan stopped early.
  done_ = total_;
  draw(true);
  std::fputc('\n', stderr);
}

void ProgressBar::advance(std::uint64_t bytes) {
  done_ += bytes;
  draw(false);
}

// Draws even when progress has not moved, as the new note would otherwise wait for the next
// visible step.
void ProgressBar::set_note(std::string note) {
  note_ = std::move(note);
  draw(true);
}

void ProgressBar::draw(bool force) {
  if (!enabled_) return;
  // Progress counts in thousandths: 512 of 2048 bytes is 250, shown as 25.0% with 7 of 30 cells
  // filled. An empty total counts as complete, which avoids dividing by zero, and extra bytes are
  // capped at the total.
  const int permille =
      total_ == 0 ? 1000 : static_cast<int>(std::min<std::uint64_t>(done_, total_) * 1000 / total_);
  // scan_file reports up to 1 MiB at a time, so unforced calls that would show the same tenth of a
  // percent are dropped.
  if (!force && permille == last_permille_) return;
  last_permille_ = permille;
  constexpr int kWidth = 30;
  const int filled = permille * kWidth / 1000;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  std::string note = note_;
  // Keeps the end of a long path, where the file name is: "..." and the last 37 bytes make 40.
  if (note.size() > 40) note = "..." + note.substr(note.size() - 37);
  // Returns to the start of the line and erases it first, so a shorter note leaves no remains of a
  // longer one.
  std::fprintf(stderr, "\r\033[K%s [%s] %3d.%d%%  %s / %s  %s", label_.c_str(), bar.c_str(), permille / 10,
               permille % 10, human_bytes(done_).c_str(), human_bytes(total_).c_str(), note.c_str());
  std::fflush(stderr);
}

}  // namespace publish
