// Extraction, reuse and commit of staged packs (see staging.h).
//
// Archives are read through libzip from the partial file; each entry's
// bytes come out of libzip as stored (EntryBytes: without libzip's own
// CRC-32 pass over stored data) and are decoded by an EntryDecoder (ISA-L's
// inflate, CRC-32 in the same pass) into one 256 KiB buffer. Files
// are written with stdio so that write failures carry the system's error
// number. Before anything is created below the staging folder, every
// existing piece of the target path is looked at without following links: a
// symbolic link there fails the pack instead of being written through.
#include "updater/staging.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/text.h"
#include "updater/download.h"
#include "updater/file_ptr.h"
#include "updater/inflate.h"
#include "updater/local_errors.h"
#include "updater/no_follow.h"
#include "updater/plan.h"
#include "updater/zip_handle.h"

namespace launcher::updater {
namespace fs = std::filesystem;

namespace {

using platform::ascii_iequals;

UpdateError errno_error(int err) { return file_error(IoError::from_errno(err)); }

// Closes `f` (the file at `p`), reporting a failed flush as the write
// error it is.
Result<void, UpdateError> close_file(FilePtr f, const fs::path& p) {
  if (std::fclose(f.release()) != 0) return err(write_error(errno, p));
  return Ok{};
}

// Creates the directories of `rel` (a "/"-separated relative path) below
// `base`, refusing to pass through a symbolic link or a non-directory.
Result<void, UpdateError> make_dirs_below(const fs::path& base, const fs::path& rel) {
  fs::path cur = base;
  for (const auto& piece : rel) {
    cur /= piece;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(cur, ec);
    if (fs::is_symlink(st)) return err(errno_error(ELOOP));
    if (fs::is_directory(st)) continue;
    if (!fs::create_directory(cur, ec) && ec) return err(write_error(ec, cur));
  }
  return Ok{};
}

// Opens a new or emptied regular file; an existing link is never followed.
Result<FilePtr, UpdateError> create_file(const fs::path& p) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p, ec))) return err(errno_error(ELOOP));
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) return err(write_error(errno, p));
  std::setvbuf(f, nullptr, _IONBF, 0);  // we write whole buffers ourselves
  return FilePtr(f);
}

// The bytes of one entry as the archive stores them, read through libzip.
// Whenever a whole entry is read, libzip computes and checks the CRC-32 of
// stored data itself, which the decoder does anyway (and faster); a stored
// entry is therefore read as two windows of its data (all but the last
// byte, then that byte), which libzip hands over unchecked. Other entries,
// tiny ones and a stored entry whose two sizes disagree are read whole.
class EntryBytes {
 public:
  // Opens entry `index` (stat'ed as `st`); the reader's error text otherwise.
  Result<void, std::string> open(zip_t* archive, zip_uint64_t index, const zip_stat_t& st) {
    const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method == ZIP_CM_STORE;
    const bool sized = (st.valid & ZIP_STAT_SIZE) != 0 && (st.valid & ZIP_STAT_COMP_SIZE) != 0;
    if (!stored || !sized || st.size != st.comp_size || st.size < 2 ||
        st.size > static_cast<zip_uint64_t>(INT64_MAX)) {
      whole_.reset(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
      if (!whole_) return err(std::string(zip_strerror(archive)));
      return Ok{};
    }
    const std::pair<zip_uint64_t, zip_int64_t> spans[2] = {{0, static_cast<zip_int64_t>(st.size - 1)},
                                                           {st.size - 1, 1}};
    for (int i = 0; i < 2; ++i) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // newer libzip names it zip_source_zip_file
      windows_[i].reset(zip_source_zip(archive, archive, index, 0, spans[i].first, spans[i].second));
#pragma GCC diagnostic pop
      if (!windows_[i]) return err(std::string(zip_strerror(archive)));
      if (zip_source_open(windows_[i].get()) < 0) return err(source_error(windows_[i].get()));
    }
    return Ok{};
  }

  // Up to `capacity` bytes; 0 at the end, nothing on failure (see error_text).
  std::optional<std::size_t> read(unsigned char* dst, std::size_t capacity) {
    zip_int64_t n = 0;
    if (whole_) {
      n = zip_fread(whole_.get(), dst, capacity);
    } else {
      while (current_ < 2 && (n = zip_source_read(windows_[current_].get(), dst, capacity)) == 0) ++current_;
    }
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }

  std::string error_text() const {
    if (whole_) return zip_file_strerror(whole_.get());
    return source_error(windows_[std::min(current_, 1)].get());
  }

 private:
  static std::string source_error(zip_source_t* s) { return zip_error_strerror(zip_source_error(s)); }

  std::unique_ptr<zip_file_t, ZipFileCloser> whole_;
  std::unique_ptr<zip_source_t, ZipSourceCloser> windows_[2];
  int current_ = 0;
};

// The ZIP reader's own wording for a failure while reading an entry.
std::string decode_failure_text(DecodeFailure failure, const EntryBytes& bytes) {
  switch (failure) {
    case DecodeFailure::Source:
      return bytes.error_text();
    case DecodeFailure::Damaged:
      return zip_code_text(ZIP_ER_COMPRESSED_DATA);
    case DecodeFailure::Checksum:
      break;
  }
  return zip_code_text(ZIP_ER_CRC);
}

Result<void, UpdateError> set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  const auto sys = std::chrono::sys_seconds{std::chrono::seconds{unix_seconds}};
  std::error_code ec;
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys), ec);
  if (ec) return err(write_error(ec, p));
  return Ok{};
}

// The size field of a marker line: decimal digits only.
std::optional<std::uint64_t> parse_marker_size(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// What may stand where a staged file goes. A link among the folders of the
// path would move the file out of the game folder: refused. An empty folder
// in the file's own place is removed; one with something in it belongs to
// the player and ends the commit at once, naming the path.
Result<void, std::string> clear_way(const fs::path& game_dir, const fs::path& destination) {
  if (const fs::path link = first_link_below(game_dir, destination.parent_path()); !link.empty())
    return err(detail::concat("Klasörün yerinde bir bağlantı var: ", link.string()));
  std::error_code ec;
  if (fs::symlink_status(destination, ec).type() != fs::file_type::directory) return Ok{};
  if (::rmdir(destination.c_str()) != 0 && (errno == ENOTEMPTY || errno == EEXIST))
    return err(detail::concat("Dosyanın yerinde boş olmayan bir klasör var: ", destination.string()));
  return Ok{};  // removed, or left to the attempts below to report
}

}  // namespace

Result<StagedPack, UpdateError> extract_pack(DownloadContext& ctx, PackEntry& entry,
                                             const release::Digest* verified) {
  const CancelToken& cancel = ctx.cancel;
  remove_dir_with_retry(entry.pack_dir, ctx.timings.fs_retry);
  {
    std::error_code ec;
    fs::create_directories(entry.pack_dir, ec);
    if (ec) return err(write_error(ec, entry.pack_dir));
  }

  {
    // Readable at all? (a missing or unreadable file is a file error, not a ZIP one)
    std::FILE* probe = std::fopen(entry.part_path.c_str(), "rb");
    if (probe == nullptr) return err(errno_error(errno));
    std::fclose(probe);
  }
  int zip_code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(entry.part_path.c_str(), ZIP_RDONLY, &zip_code));
  if (!archive) return err(Permanent{zip_code_text(zip_code)});

  std::vector<unsigned char> buf(kCopyBufferSize);
  std::vector<std::string> files;
  std::vector<std::uint64_t> sizes;  // bytes unpacked, per file
  std::optional<std::size_t> primary_index;

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    if (cancel.stop_requested()) return err(Cancelled{});

    // Opening the entry: only stored and deflated data, never encrypted.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, 0, &st) != 0) return err(Permanent{zip_strerror(archive.get())});
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return err(Permanent{zip_code_text(ZIP_ER_NOPASSWD)});
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 ||
        (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
      return err(Permanent{zip_code_text(ZIP_ER_COMPNOTSUPP)});
    }
    // libzip reads the archive's structure and hands over the entry's bytes
    // as stored; the decoder inflates them and checks the recorded CRC-32.
    EntryBytes bytes;
    if (auto opened = bytes.open(archive.get(), index, st); !opened)
      return err(Permanent{std::move(opened).error()});

    const std::string stored_name = (st.valid & ZIP_STAT_NAME) != 0 ? st.name : "";
    if (!stored_name.empty() && (stored_name.back() == '/' || stored_name.back() == '\\')) continue;

    const std::string bad_path = detail::concat("Zip içinde geçersiz dosya yolu: ", stored_name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000u) == 0120000u) {
      return err(Permanent{bad_path});  // a symbolic link
    }
    const std::optional<EntryPath> checked = check_entry_path(ctx.game_dir, stored_name);
    if (!checked) return err(Permanent{bad_path});
    const std::string& rel = checked->rel_path;
    // The marker's own name cannot also be a file of the pack.
    if (ascii_iequals(rel, kCompleteMarker)) return err(Permanent{bad_path});
    for (const std::string& seen : files) {
      // Two entries for one file would leave the commit a missing source.
      if (ascii_iequals(seen, rel)) return err(Permanent{bad_path});
    }

    const bool primary = ascii_iequals(rel, entry.rel_path);
    if (primary && entry.crc32 && (st.valid & ZIP_STAT_CRC) != 0 && st.crc != *entry.crc32) {
      return err(Permanent{detail::concat(entry.name, ": indirilen dosya listedeki sürümle uyuşmuyor")});
    }

    const fs::path rel_fs(rel);
    const fs::path target = join_path(entry.pack_dir, rel);
    if (rel_fs.has_parent_path()) {
      if (auto r = make_dirs_below(entry.pack_dir, rel_fs.parent_path()); !r)
        return err(std::move(r).error());
    }
    auto out = create_file(target);
    if (!out) return err(std::move(out).error());

    // Never more than one byte past the recorded size: a lying archive
    // cannot fill the disk.
    const std::uint64_t recorded = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    // The pack's own file is also never written more than one byte past its
    // listed size: an archive that honestly records a huge size fails the
    // size check anyway, so there is no point unpacking all of it first.
    const bool capped_by_list = primary && entry.file_size < recorded;
    const std::uint64_t limit = (capped_by_list ? entry.file_size : recorded) + 1;
    EntryDecoder decoder(
        st.comp_method == ZIP_CM_DEFLATE ? EntryDecoder::Method::Deflated : EntryDecoder::Method::Stored,
        (st.valid & ZIP_STAT_CRC) != 0 ? std::optional<std::uint32_t>(st.crc) : std::nullopt,
        [&bytes](unsigned char* dst, std::size_t capacity) { return bytes.read(dst, capacity); });
    std::uint64_t written = 0;
    while (written < limit) {
      if (cancel.stop_requested()) return err(Cancelled{});
      const std::uint64_t want = std::min<std::uint64_t>(buf.size(), limit - written);
      const auto n = decoder.read(buf.data(), static_cast<std::size_t>(want));
      if (!n) return err(Permanent{decode_failure_text(n.error(), bytes)});
      if (*n == 0) break;
      const std::size_t len = *n;
      if (std::fwrite(buf.data(), 1, len, out->get()) != len) return err(write_error(errno, target));
      written += len;
      if (primary) {
        entry.extracted.fetch_add(len);
        ctx.counters.unpack_done.fetch_add(static_cast<std::int64_t>(len));
      }
    }
    if (auto r = close_file(std::move(*out), target); !r) return err(std::move(r).error());

    if (capped_by_list && written > entry.file_size) {
      return err(Permanent{
          detail::concat(entry.name, " boyut uyuşmuyor (", written, "/", entry.file_size, " bayt)")});
    }
    if (written != recorded) {
      return err(Permanent{detail::concat(stored_name, " eksik açıldı (", written, "/", recorded, " bayt)")});
    }
    if (primary) {
      if (written != entry.file_size) {
        return err(Permanent{
            detail::concat(entry.name, " boyut uyuşmuyor (", written, "/", entry.file_size, " bayt)")});
      }
    }
    if (primary && entry.last_modified > 0) {
      if (auto r = set_mtime(target, static_cast<std::int64_t>(entry.last_modified)); !r) {
        return err(std::move(r).error());
      }
    } else if ((st.valid & ZIP_STAT_MTIME) != 0 && st.mtime >= 0) {
      // libzip reads the entry's DOS date and time as local time, daylight
      // saving decided by the system.
      if (auto r = set_mtime(target, static_cast<std::int64_t>(st.mtime)); !r)
        return err(std::move(r).error());
    }

    if (primary) primary_index = files.size();
    files.push_back(rel);
    sizes.push_back(written);
  }
  archive.reset();

  if (!primary_index) return err(Permanent{detail::concat(entry.name, " zip içinde bulunamadı")});

  {
    // Each line records the file's unpacked size, so a later run trusts the
    // folder only while every file still has it: a power loss that cut a
    // staged file short behind its marker costs a fresh download, never a
    // short file in the game folder.
    const fs::path marker_path = join_path(entry.pack_dir, kCompleteMarker);
    auto marker = create_file(marker_path);
    if (!marker) return err(std::move(marker).error());
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) {
      text += files[i];
      text += '\t';
      text += std::to_string(sizes[i]);
      text += "\r\n";
    }
    if (verified != nullptr) {
      text += kMarkerDigestPrefix;
      text += release::to_hex(*verified);
      text += "\r\n";
    }
    if (std::fwrite(text.data(), 1, text.size(), marker->get()) != text.size())
      return err(write_error(errno, marker_path));
    if (auto r = close_file(std::move(*marker), marker_path); !r) return err(std::move(r).error());
  }
  remove_file_with_retry(entry.part_path, ctx.timings.fs_retry);
  return StagedPack{entry.name, std::move(files), entry.pack_dir, primary_index};
}

std::optional<StagedPack> reuse_staged_pack(const PackEntry& entry) {
  const std::string marker_path = join_path(entry.pack_dir, kCompleteMarker);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(marker_path, ec))) return std::nullopt;
  std::string text;
  {
    std::FILE* f = std::fopen(marker_path.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    FilePtr guard(f);
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      text.append(chunk, n);
      if (text.size() > kMaxMarkerBytes) return std::nullopt;  // not one an extraction wrote
    }
    if (std::ferror(f) != 0) return std::nullopt;
  }

  StagedPack pack{entry.name, {}, entry.pack_dir, std::nullopt};
  std::optional<std::string> primary;
  std::optional<std::string_view> digest;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // "{path}\t{size}": the size after the last tab (a path may hold one).
    const std::size_t tab = line.rfind('\t');
    if (tab == std::string_view::npos) {
      // The digest of a verified download: one at most.
      if (!line.starts_with(kMarkerDigestPrefix) || digest) return std::nullopt;
      digest = line.substr(kMarkerDigestPrefix.size());
      continue;
    }
    const std::optional<std::uint64_t> recorded = parse_marker_size(line.substr(tab + 1));
    if (!recorded) return std::nullopt;
    line = line.substr(0, tab);
    const std::optional<std::string> rel = normalize_rel_path(line);
    if (!rel) return std::nullopt;
    // Trust nothing the extraction itself would have refused: the marker's
    // own name, or a name the commit must never place ("_update", ...).
    if (ascii_iequals(*rel, kCompleteMarker) || !check_entry_path(entry.pack_dir, line)) return std::nullopt;
    const std::string staged = join_path(entry.pack_dir, *rel);
    if (!fs::is_regular_file(fs::symlink_status(staged, ec))) return std::nullopt;
    const std::uintmax_t staged_size = fs::file_size(staged, ec);
    if (ec || staged_size != *recorded) return std::nullopt;
    // The staged copy carries the archive's letter case, which may differ
    // from the list's; its own path is the one to measure.
    if (ascii_iequals(*rel, entry.rel_path)) {
      primary = staged;
      pack.primary = pack.files.size();
    }
    pack.files.push_back(*rel);
  }
  if (!primary) return std::nullopt;
  // A signed pack's staging counts only after a download verified against
  // this same listed digest (not one staged by a build that did not verify).
  if (entry.pack_sha256 && digest != release::to_hex(*entry.pack_sha256)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(*primary, ec);
  if (ec || size != entry.file_size) return std::nullopt;
  return pack;
}

Result<void, std::string> commit_staged_pack(const fs::path& game_dir, const StagedPack& pack,
                                             const RetryPolicy& policy) {
  if (auto placed = place_staged_files(game_dir, pack, policy); !placed) return placed;
  remove_dir_with_retry(pack.pack_dir, policy);
  return Ok{};
}

Result<void, std::string> place_staged_files(const fs::path& game_dir, const StagedPack& pack,
                                             const RetryPolicy& policy) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < pack.files.size(); ++i) {
    if (i != pack.primary) order.push_back(i);
  }
  if (pack.primary && *pack.primary < pack.files.size()) order.push_back(*pack.primary);
  for (const std::size_t index : order) {
    const std::string& rel = pack.files[index];
    const fs::path source = join_path(pack.pack_dir, rel);
    const fs::path destination = game_dir / fs::path(rel);
    if (auto way = clear_way(game_dir, destination); !way) return way;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return err(io_error_text(IoError::from_error_code(ec)));

    std::error_code last;
    bool placed = false;
    const int attempts = policy.attempts < 1 ? 1 : policy.attempts;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      if (auto w = make_writable(destination); !w) {
        last = w.error();
      } else {
        fs::rename(source, destination, last);
        if (!last) {
          placed = true;
          break;
        }
      }
      if (attempt < attempts) std::this_thread::sleep_for(policy.pause);
    }
    if (!placed) return err(io_error_text(IoError::from_error_code(last)));
  }
  return Ok{};
}

}  // namespace launcher::updater
