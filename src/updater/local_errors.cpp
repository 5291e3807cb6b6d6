// Local write errors and the free-space check (see local_errors.h).
#include "updater/local_errors.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "updater_ui/model/format.h"

namespace launcher::updater {

namespace fs = std::filesystem;

namespace {

// Tests against the room left above `a`, since a + b itself could wrap: with a = max - 5 and b =
// 10, 10 > 5 yields max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Caps at the int64 maximum, so a saturated sum from space_needed is shown as a huge size and not
// a negative one.
std::int64_t as_signed(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

}  // namespace

std::optional<std::string> local_write_error_text(int err, const fs::path& path) {
  const char* what = nullptr;
  switch (err) {
    case ENOSPC:
      what = "Diskte yer kalmadı: ";
      break;
#ifdef EDQUOT
    case EDQUOT:
      what = "Disk kotası doldu: ";
      break;
#endif
    case EROFS:
      what = "Disk salt okunur: ";
      break;
    case EACCES:
    case EPERM:
      what = "Yazma izni yok: ";
      break;
    default:
      return std::nullopt;
  }
  return std::string(what) + path.string();
}

UpdateError write_error(int err, const fs::path& path) {
  // Whether a text exists decides the kind of error, so a number added to that switch also becomes
  // permanent here.
  if (std::optional<std::string> text = local_write_error_text(err, path))
    return Permanent{std::move(*text), true};
  return file_error(IoError::from_errno(err));
}

UpdateError write_error(const std::error_code& ec, const fs::path& path) {
  // Only in these two categories is the value an errno on POSIX; in another one the same number
  // could mean something else.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return write_error(ec.value(), path);
  return file_error(ec);
}

bool is_local_write_error(const UpdateError& e) {
  const Permanent* p = e.permanent();
  // Being Permanent is not enough: a hash mismatch from check_pack_digest is Permanent too.
  return p != nullptr && p->local_write;
}

std::uint64_t space_needed(const std::vector<PackEntry>& plan) {
  std::uint64_t need = 0;
  for (const PackEntry& e : plan) {
    if (e.staged_complete) continue;
    // Read once, so that the comparison and the subtraction below use the same count.
    const std::uint64_t have = e.downloaded.load();
    // With 100 bytes expected, 30 present and an unpacked size of 250, the pack adds 70 + 250 =
    // 320. A count above the expected size adds 0 instead of wrapping.
    need = add_saturating(need, e.expected_download > have ? e.expected_download - have : 0);
    need = add_saturating(need, e.file_size);
  }
  return need;
}

std::optional<std::string> free_space_shortfall(const fs::path& dir, std::uint64_t needed) {
  // The game folder may not exist yet: ask for the nearest folder that does.
  fs::path probe = dir;
  std::error_code ec;
  // A failed lookup also counts as missing and climbs on; the last test ends the loop at the root,
  // which is its own parent.
  while (!fs::exists(probe, ec) && probe.has_parent_path() && probe.parent_path() != probe)
    probe = probe.parent_path();
  struct statvfs st {};
  if (::statvfs(probe.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes open to unprivileged users; widening first keeps the
  // product in 64 bits.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  if (free_bytes >= needed) return std::nullopt;
  return "Diskte yeterli boş alan yok: " + ui::byte_size_text(as_signed(needed)) + " gerekli, " +
         ui::byte_size_text(as_signed(free_bytes)) + " boş";
}

}  // namespace launcher::updater
