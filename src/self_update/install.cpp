// Self-update download, verification and swap (see install.h). Every step
// either succeeds or ends the installation with its failure text, leaving
// the disk as it stands; only a failed final move is repaired at once. The
// cancel flag stops the download and the unpacking at their next read and
// keeps a swap from starting; the swap itself is one rename.
#include "self_update/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/os.h"
#include "platform/text.h"
#include "self_update/tagged_text.h"
#include "shell/config/build_config.h"
#include "shell/dialogs.h"
#include "updater/no_follow.h"
#include "updater/zip_handle.h"

namespace launcher::self_update {
namespace fs = std::filesystem;
using updater::IoError;

namespace {

constexpr std::size_t kDownloadChunk = 256 * 1024;
constexpr std::size_t kUnpackChunk = 8 * 1024;
constexpr int kInterruptedReadRetries = 3;

std::string full_text(const std::error_code& ec) { return IoError::from_error_code(ec).description; }
std::string errno_full_text(int e) { return IoError::from_errno(e).description; }

// A file opened for writing; closed when it goes out of scope.
class OutFile {
 public:
  explicit OutFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~OutFile() { close(); }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  bool is_open() const { return fd_ >= 0; }
  // 0 or the error number; writes every byte.
  int write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

using platform::is_valid_utf8;
using updater::zip_code_text;
using updater::ZipCloser;
using updater::ZipFileCloser;

// Content-Length: trimmed, optional "+", decimal; anything else 0.
std::uint64_t content_length(const updater::Response& response) {
  const auto header = response.header("Content-Length");
  if (!header) return 0;
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return parse_size_field(v);
}

bool is_web_address(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = platform::ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

std::string cancelled_text() { return updater::UpdateError(updater::Cancelled{}).message(); }

// Steps 3 to 5: the package into `zip_path`.
Result<void, std::string> download_package(const UpdateOffer& offer, updater::HttpClient& client,
                                           const fs::path& zip_path, ui::ProgressSink& reporter,
                                           const std::atomic<bool>& cancel_flag) {
  // The address comes from the server: only web addresses are fetched.
  if (!is_web_address(offer.url))
    return err(std::string("indirme: desteklenmeyen adres (yalnızca http/https)"));
  updater::Request request;
  request.url = offer.url;
  request.headers = {
      {"User-Agent", std::string(offer.send_token ? config::kSelfUpdateToken : config::kDownloadUserAgent)}};
  request.origin_bound_user_agent = offer.send_token;
  request.cancelled = [&cancel_flag] { return cancel_flag.load(); };
  auto response = client.send(request);
  if (cancel_flag.load()) return err(cancelled_text());
  if (!response) return err("indirme: " + response.error().describe());

  const std::uint64_t expected = content_length(*response);
  OutFile out(zip_path);
  if (!out.is_open()) return err(errno_full_text(errno));
  std::vector<char> buf(kDownloadChunk);
  std::uint64_t written = 0;
  release::Sha256 hash;  // while the bytes arrive
  for (;;) {
    if (cancel_flag.load()) return err(cancelled_text());
    auto n = response->read(buf.data(), buf.size());
    if (cancel_flag.load()) return err(cancelled_text());
    if (!n) return err(n.error().description);
    if (*n == 0) break;
    if (written + *n > kMaxPackageBytes)
      return err("indirme: paket çok büyük (" + std::to_string(kMaxPackageBytes) + " bayttan fazla)");
    if (const int e = out.write_all(buf.data(), *n); e != 0) return err(errno_full_text(e));
    hash.update(buf.data(), *n);
    written += *n;
    if (expected != 0) {
      const double fraction = std::min(static_cast<double>(written) / static_cast<double>(expected), 1.0);
      reporter.report_fraction(static_cast<float>(fraction));
    }
  }
  if (const int e = out.close(); e != 0) return err(errno_full_text(e));
  if (offer.sha256 && hash.peek() != *offer.sha256) return err(std::string(kPackageHashMismatch));
  return Ok{};
}

// Steps 6 to 11: the "client" entry into `new_path`, checked.
Result<void, std::string> unpack_client(const UpdateOffer& offer, const fs::path& zip_path,
                                        const fs::path& new_path, const std::atomic<bool>& cancel_flag) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) return err("zip açılamadı: " + zip_code_text(code));

  // Exact, case-sensitive name without a folder part.
  std::optional<zip_uint64_t> index;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr && std::string_view(name) == kPackageEntryName) {
      index = static_cast<zip_uint64_t>(i);
      break;
    }
  }
  if (!index) return err("güncelleme paketinde " + std::string(kPackageEntryName) + " yok");

  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), *index, 0));
  if (!entry) return err(std::string(zip_strerror(archive.get())));

  zip_stat_t st;
  zip_stat_init(&st);
  if (offer.crc32) {
    if (zip_stat_index(archive.get(), *index, 0, &st) != 0 || (st.valid & ZIP_STAT_CRC) == 0 ||
        st.crc != *offer.crc32) {
      return err(std::string("indirilen başlatıcı beklenen imzayla uyuşmuyor"));
    }
  }

  // A hostile package must not fill the disk: never unpack past the offered
  // size (or the ceiling when none is given).
  const std::uint64_t limit = offer.size > 0 ? offer.size : kMaxLauncherBytes;
  OutFile out(new_path);
  if (!out.is_open()) return err(errno_full_text(errno));
  std::vector<char> buf(kUnpackChunk);
  std::uint64_t written = 0;
  int interrupted = 0;
  for (;;) {
    if (cancel_flag.load()) return err(cancelled_text());
    const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
    if (n < 0) {
      zip_error_t* e = zip_file_get_error(entry.get());
      if (zip_error_code_system(e) == EINTR && interrupted++ < kInterruptedReadRetries) {
        continue;
      }
      return err(std::string(zip_error_strerror(e)));
    }
    if (n == 0) break;
    if (const int e = out.write_all(buf.data(), static_cast<std::size_t>(n)); e != 0)
      return err(errno_full_text(e));
    written += static_cast<std::uint64_t>(n);
    if (written > limit) break;
  }
  if (const int e = out.close(); e != 0) return err(errno_full_text(e));

  if (offer.size > 0 && written != offer.size) {
    return err("başlatıcı boyutu uyuşmuyor (" + std::to_string(written) + "/" + std::to_string(offer.size) +
               ")");
  }
  if (written > limit) {
    return err("başlatıcı boyutu çok büyük (" + std::to_string(limit) + " bayttan fazla)");
  }
  return Ok{};
}

}  // namespace

Result<fs::path, std::string> install_launcher_update(const UpdateOffer& offer, updater::HttpClient& client,
                                                      const fs::path& executable_path,
                                                      ui::ProgressSink& reporter,
                                                      const std::atomic<bool>& cancel_flag) {
  if (cancel_flag.load()) return err(cancelled_text());
  // The staging folders sit in the launcher's folder, outside the bundle
  // when the executable runs inside one.
  const fs::path exe_dir = platform::launcher_folder(executable_path);
  if (exe_dir.empty()) return err(std::string("çalışan exe dizini bulunamadı"));

  const fs::path update_dir = exe_dir / "_update";
  const fs::path self_dir = update_dir / "_self";
  std::error_code ec;
  // Links in place of the launcher's own folders are removed as links, so
  // nothing below is ever deleted or written through one.
  updater::drop_link(update_dir);
  (void)updater::remove_no_follow(self_dir);
  fs::create_directories(self_dir, ec);
  if (ec) return err(full_text(ec));

  const fs::path zip_path = self_dir / "client.zip";
  const fs::path new_path = self_dir / "client.exe.new";
  if (auto r = download_package(offer, client, zip_path, reporter, cancel_flag); !r)
    return err(std::move(r).error());
  if (auto r = unpack_client(offer, zip_path, new_path, cancel_flag); !r) return err(std::move(r).error());

  fs::permissions(new_path, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return err(full_text(ec));
  // On the disk before it takes the executable's name: a power loss after
  // the swap must not leave a short or empty launcher behind.
  if (const int e = updater::sync_file_and_folder(new_path); e != 0) return err(errno_full_text(e));
  fs::remove(zip_path, ec);

  const fs::path old_dir = update_dir / "_old";
  updater::drop_link(old_dir);
  fs::create_directories(old_dir, ec);
  if (ec) return err(full_text(ec));

  std::string exe_name = executable_path.filename().string();
  if (exe_name.empty() || !is_valid_utf8(exe_name)) exe_name = "client.exe";
  // Two swaps within one millisecond must not share a backup: the rename
  // would replace the earlier one. The stamp moves on to a free one.
  auto stamp = updater::now_unix_ms();
  fs::path backup_path = old_dir / (exe_name + "." + std::to_string(stamp));
  while (fs::symlink_status(backup_path, ec).type() != fs::file_type::not_found) {
    backup_path = old_dir / (exe_name + "." + std::to_string(++stamp));
  }

  // The last point where a cancel stops the installation: a swap once begun
  // is finished (or rolled back) before anything else happens.
  if (cancel_flag.load()) return err(cancelled_text());
  if (auto r = swap_executable(new_path, executable_path, backup_path); !r) return err(std::move(r).error());
  (void)updater::remove_no_follow(self_dir);
  return backup_path;
}

Result<void, std::string> swap_executable(const fs::path& new_file, const fs::path& executable_path,
                                          const fs::path& backup_path) {
  std::error_code ec;
  constexpr auto kWriteBits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const auto status = fs::status(executable_path, ec);
  if (!ec && (status.permissions() & kWriteBits) == fs::perms::none) {
    fs::permissions(executable_path, kWriteBits, fs::perm_options::add, ec);
  }

  // The backup is a second name for the old file (a copy where the volume
  // has no hard links), so the executable's own name never goes away: one
  // rename then puts the new file in its place. A process that ends at any
  // moment leaves the old or the new launcher there, never neither.
  // (`backup_path` is a free name: the caller's stamp skips taken ones.)
  std::error_code ignored;
  fs::create_hard_link(executable_path, backup_path, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(executable_path, backup_path, ec);
    if (ec) {
      fs::remove(backup_path, ignored);
      return err("çalışan sürüm kenara alınamadı: " + full_text(ec));
    }
  }
  fs::rename(new_file, executable_path, ec);
  if (ec) {
    // Nothing was replaced: the old file is still in place.
    fs::remove(backup_path, ignored);
    return err("yeni sürüm yerine konamadı: " + full_text(ec));
  }
  return Ok{};
}

fs::path failed_executable_path(const fs::path& executable_path) {
  fs::path failed = executable_path;
  failed.replace_extension("exe.failed");
  return failed;
}

Result<void, std::string> restart_after_self_update(const fs::path& backup_path,
                                                    const fs::path& executable_path,
                                                    const std::vector<std::string>& args) {
  const int start_error = platform::spawn_process(executable_path, args);
  if (start_error == 0) return Ok{};

  std::error_code ec;
  const fs::path failed = failed_executable_path(executable_path);
  fs::rename(executable_path, failed, ec);
  fs::rename(backup_path, executable_path, ec);
  if (!ec) fs::remove(failed, ec);

  const std::string text =
      "Yeni sürüm başlatılamadı: " + updater::io_error_text(IoError::from_errno(start_error));
  shell::show_message(text, "Hata", 16);
  return err(text);
}

}  // namespace launcher::self_update
