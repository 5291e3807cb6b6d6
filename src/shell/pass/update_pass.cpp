// The update pass on the worker thread. Owns the pass's HttpClient (shared
// with the detached branding thread, which may outlive the pass), the
// fetched file list and its copy of the reporter. The file list is fetched on
// a scoped thread while the self-update check runs here; its result comes
// back through a Mutex slot, and a crashed fetch counts as a permanent
// failure. The cancel flag (the user closed the window) is looked at before
// every dialog and every phase: once it is set nothing new starts and the
// pass ends with Exit. Every path ends with exactly one reporter.finish().
//
// A build with release keys first fetches and verifies the signed release
// record; the file-list fetch and the self-update check then accept only the
// bodies it names, every pack must carry a listed SHA-256 and an offer its
// package's. A refusal is reported (history and telemetry) and ends like an
// unreachable server: the installed game may still start. A build without
// keys drops every digest it was sent and behaves as before.
#include "shell/pass/update_pass.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/thread.h"
#include "self_update/check.h"
#include "self_update/install.h"
#include "shell/config/build_config.h"
#include "shell/dialogs.h"
#include "shell/error_log.h"
#include "shell/game_launch.h"
#include "updater/file_list.h"
#include "updater/release_check.h"
#include "updater/update_run.h"

namespace launcher::shell {
namespace {

using ui::HistoryKind;
using ui::PassOutcome;

constexpr std::string_view kFileListCrashed = "dosya listesi alinamadi";
// Signed builds: what the pass reports when it refuses what the server sent.
constexpr std::string_view kReleaseRefused = "İmzalı sürüm doğrulanamadı, güncelleme reddedildi";
constexpr std::string_view kPackHashMissing = "Dosya listesinde paket SHA-256 değeri yok: ";
constexpr std::string_view kOfferHashMissing = "güncelleme bilgisinde paket SHA-256 değeri yok";

struct Pass {
  PassContext& context;
  ui::ProgressReporter reporter;
  std::shared_ptr<updater::HttpClient> client;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  PassSettings settings;
  std::vector<release::PublicKey> release_keys;  // empty: the unsigned path
  std::optional<release::ReleaseRecord> record;  // the verified record (signed path)

  bool cancelled() const { return cancel_flag->load(); }

  // Once the user has closed the window nothing new starts (no dialog, no
  // launcher download or swap, no game); the pass ends here with Exit.
  void finish_cancelled() {
    reporter.set_status("İşlem iptal edildi.");
    reporter.freeze_elapsed();
    reporter.finish(PassOutcome::exit());
  }

  void ready_sequence() {
    if (cancelled()) return finish_cancelled();
    reporter.set_status("Temizlik yapılıyor...");
    reporter.add_history("Kaynaklar temizleniyor...", HistoryKind::Info);
    reporter.set_status("Dosyalar doğrulanıyor...");
    reporter.set_status("Oyun başlatılıyor...");
    reporter.add_history("Tüm dosyalar hazır!", HistoryKind::Check);
    reporter.add_history("Oyun başlatılıyor...", HistoryKind::Info);
    reporter.finish(PassOutcome::launch_game());
  }

  void skip_update(const std::string& reason) {
    if (cancelled()) return finish_cancelled();
    reporter.add_history(reason, HistoryKind::Warning);
    reporter.add_history("Güncelleme atlandı, oyun mevcut dosyalarla açılıyor", HistoryKind::Warning);
    reporter.append_log_line("[UPDATE_SKIPPED] " + reason);
    reporter.set_warning_status(reason + "\nGüncelleme atlandı, oyun mevcut dosyalarla açılıyor...");

    const auto missing = missing_critical_files(context.game_dir);
    if (!missing.empty()) {
      std::string list;
      for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
      reporter.add_history("Kritik dosyalar eksik: " + list, HistoryKind::Error);
      if (cancelled()) return finish_cancelled();
      show_message(reason + ".\n\nOyunun çalışması için gerekli dosyalar eksik:\n" + list +
                       "\n\nLütfen internet bağlantınızı kontrol edip daha sonra tekrar deneyin.",
                   "Sunucuya Ulaşılamadı", kDialogWarning);
      reporter.freeze_elapsed();
      reporter.finish(PassOutcome::exit());
      return;
    }
    ready_sequence();
  }

  void update_and_finish(updater::FileListResult file_list, const std::optional<std::string>& skip_reason) {
    if (cancelled()) return finish_cancelled();
    if (skip_reason) {
      skip_update(*skip_reason);
      return;
    }
    reporter.add_history("Oyun dosyaları kontrol ediliyor...", HistoryKind::Info);
    reporter.set_status("Oyun dosyaları kontrol ediliyor...");
    reporter.reset_progress();
    const auto result = updater::run_update(std::move(file_list), *client, context.web_url, context.game_dir,
                                            reporter, reporter.counters(), *cancel_flag);
    switch (result.kind) {
      case updater::UpdateRunResult::Kind::Completed:
        ready_sequence();
        return;
      case updater::UpdateRunResult::Kind::Skipped:
        skip_update(result.reason);
        return;
      case updater::UpdateRunResult::Kind::Failed:
        reporter.set_status("Dosya güncellemesi başarısız.");
        reporter.add_history("Dosya güncellemesi başarısız!", HistoryKind::Error);
        if (cancelled()) return finish_cancelled();
        if (ask_yes_no("Bazı dosyalar güncellenemedi.\n\nHata logunu görmek ister misiniz?",
                       "Güncelleme Başarısız", kDialogWarning)) {
          save_and_offer_error_log(reporter);
        }
        reporter.freeze_elapsed();
        reporter.finish(PassOutcome::failed());
        return;
      case updater::UpdateRunResult::Kind::Cancelled:
        reporter.set_status("İşlem iptal edildi.");
        reporter.freeze_elapsed();
        reporter.finish(PassOutcome::exit());
        return;
    }
  }

  // Phase 4: the file list on a scoped thread beside the self-update check.
  std::pair<updater::FileListResult, self_update::SelfUpdateCheck> fetch_both() {
    platform::Mutex<std::optional<updater::FileListResult>> slot;
    std::optional<self_update::SelfUpdateCheck> check;
    bool fetched_here = false;
    {
      platform::ThreadScope scope;
      std::function<void()> body = [this, &slot] {
        auto list = updater::fetch_file_list(*client, context.web_url, list_options());
        if (auto guard = slot.lock()) **guard = std::move(list);
      };
      auto fetcher = settings.spawn_file_list ? settings.spawn_file_list(scope, std::move(body))
                                              : scope.spawn(std::move(body));
      check = self_update::check_for_launcher_update(*client, context.web_url, settings.self_update_deadline,
                                                     answer_check(),
                                                     [flag = cancel_flag] { return flag->load(); });
      if (fetcher) {
        if (!scope.join(*fetcher)) {
          if (auto guard = slot.lock()) (*guard)->reset();
        }
      } else {
        // No thread to be had: fetch here, after the check.
        fetched_here = true;
      }
    }
    std::optional<updater::FileListResult> list;
    if (fetched_here) {
      list.emplace(updater::fetch_file_list(*client, context.web_url, list_options()));
    } else if (auto guard = slot.lock()) {
      list = std::move(**guard);
    }
    if (!list) list.emplace(err(updater::UpdateError(updater::Permanent{std::string(kFileListCrashed)})));
    return {std::move(*list), std::move(*check)};
  }

  // The file list's fetch ends early on the user's cancel, and is not
  // repeated. Signed path: the body must be the one the record names.
  updater::FileListFetchOptions list_options() const {
    updater::FileListFetchOptions options;
    options.cancelled = [flag = cancel_flag] { return flag->load(); };
    if (!record) return options;
    const release::BodyFacts facts = record->filelist;
    options.check_body = [facts](std::string_view body) -> std::optional<updater::UpdateError> {
      if (release::body_matches(facts, body)) return std::nullopt;
      return updater::UpdateError(updater::Permanent{std::string(release::kFileListMismatch)});
    };
    return options;
  }

  // Signed path: the updater answer must be the one the record names.
  self_update::AnswerCheck answer_check() const {
    if (!record) return {};
    const std::optional<release::BodyFacts> facts = record->updater;
    return [facts](std::string_view body) -> std::optional<std::string> {
      if (release::body_matches(facts, body)) return std::nullopt;
      return std::string(release::kUpdaterMismatch);
    };
  }

  // The signed path's demands on what arrived, and the unsigned path's
  // indifference to the digests: a build without keys ignores them.
  void apply_release_policy(updater::FileListResult& file_list, self_update::SelfUpdateCheck& check) {
    using Kind = self_update::SelfUpdateCheck::Kind;
    if (!record) {
      if (file_list) {
        for (auto& e : *file_list) {
          e.pack_sha256.reset();
          e.file_sha256.reset();
        }
      }
      check.offer.sha256.reset();
      return;
    }
    if (file_list) {
      for (const auto& e : *file_list) {
        if (e.pack_sha256) continue;
        const std::string message = std::string(kPackHashMissing) + e.name;
        reporter.report_error("FILELIST_REJECTED", message);
        file_list = err(updater::UpdateError(updater::Permanent{message}));
        break;
      }
    } else if (file_list.error().message() == release::kFileListMismatch) {
      reporter.report_error("FILELIST_REJECTED", release::kFileListMismatch);
    }
    if (check.kind == Kind::Failed && check.message == release::kUpdaterMismatch) {
      reporter.report_error("UPDATER_REJECTED", check.message);
    } else if (check.kind == Kind::Available && !check.offer.sha256) {
      reporter.report_error("UPDATER_REJECTED", kOfferHashMissing);
      check = self_update::SelfUpdateCheck::failed(std::string(kOfferHashMissing));
    }
  }

  // Signed path, before anything else: the release record. False when the
  // pass already ended (refused or unreachable record).
  bool verify_release() {
    if (release_keys.empty()) return true;
    release::VerifyPolicy policy;
    policy.keys = release_keys;
    policy.tenant = config::kBuildTenantSlug;
    policy.now = updater::now_unix_ms() / 1000;
    updater::ReleaseCheck rc = updater::fetch_release_record(*client, context.web_url, policy,
                                                             updater::release_floor_file(context.game_dir));
    switch (rc.kind) {
      case updater::ReleaseCheck::Kind::Verified:
        record = std::move(rc.record);
        return true;
      case updater::ReleaseCheck::Kind::Unreachable:
        skip_update(rc.timed_out ? std::string("Güncelleme sunucusu 10 sn içinde yanıt vermedi")
                                 : "Güncelleme sunucusuna ulaşılamadı (" + rc.message + ")");
        return false;
      case updater::ReleaseCheck::Kind::Refused:
        reporter.report_error("RELEASE_REJECTED", rc.message);
        skip_update(std::string(kReleaseRefused));
        return false;
    }
    return false;
  }

  void run() {
    if (context.branding) {
      branding::CachedAppearance cached = std::move(*context.branding);
      context.branding.reset();
      // Without the thread the pass simply goes on unbranded.
      static_cast<void>(branding::start_branding_refresh(context.web_url, context.game_dir, std::move(cached),
                                                         reporter, client, context.logo_slot));
    }

    if (!verify_release()) return;
    auto [file_list, check] = fetch_both();
    if (cancelled()) return finish_cancelled();
    apply_release_policy(file_list, check);

    using Kind = self_update::SelfUpdateCheck::Kind;
    switch (check.kind) {
      case Kind::UpToDate:
        reporter.add_history("Uygulama güncel.", HistoryKind::Check);
        update_and_finish(std::move(file_list), std::nullopt);
        return;
      case Kind::Available: {
        reporter.add_history("Uygulama güncellemesi mevcut: v" + check.offer.version_text,
                             HistoryKind::Update);
        const bool accepted = self_update::ask_about_update(check.offer);
        // The window may have been closed while the dialog was up.
        if (cancelled()) return finish_cancelled();
        if (!accepted) {
          reporter.add_history("Güncelleme reddedildi", HistoryKind::Warning);
          reporter.finish(PassOutcome::exit());
          return;
        }
        reporter.add_history("Uygulama indiriliyor...", HistoryKind::Download);
        auto installed = self_update::install_launcher_update(check.offer, *client, context.executable_path,
                                                              reporter, *cancel_flag);
        // A swap under way when the window closed has been finished; the new
        // launcher simply starts next time.
        if (cancelled()) return finish_cancelled();
        if (installed) {
          reporter.finish(PassOutcome::restart(installed->string()));
          return;
        }
        const std::string& message = installed.error();
        if (message == self_update::kPackageHashMismatch)
          reporter.report_error("SELF_UPDATE_REJECTED", message);
        reporter.add_history("Uygulama güncellemesi başarısız, mevcut sürümle devam ediliyor: " + message,
                             HistoryKind::Warning);
        reporter.append_log_line("[SELF_UPDATE_DOWNLOAD] " + message);
        update_and_finish(std::move(file_list), std::nullopt);
        return;
      }
      case Kind::Unreachable:
        if (check.timed_out) {
          reporter.add_history("Uygulama güncelleme kontrolü zaman aşımına uğradı", HistoryKind::Warning);
          update_and_finish(std::move(file_list), "Güncelleme sunucusu 10 sn içinde yanıt vermedi");
          return;
        }
        report_check_failure(check.message);
        update_and_finish(std::move(file_list), "Güncelleme sunucusuna ulaşılamadı (" + check.message + ")");
        return;
      case Kind::Failed:
        report_check_failure(check.message);
        update_and_finish(std::move(file_list), std::nullopt);
        return;
    }
  }

  void report_check_failure(const std::string& message) {
    reporter.add_history("Uygulama güncelleme kontrolü başarısız: " + message, HistoryKind::Warning);
    reporter.append_log_line("[SELF_UPDATE_CHECK] " + message);
  }
};

}  // namespace

void run_update_pass(PassContext context) { run_update_pass(std::move(context), PassSettings{}); }

void run_update_pass(PassContext context, const PassSettings& settings) {
  ui::ProgressReporter reporter = context.reporter;
  auto client = std::make_shared<updater::HttpClient>();
  auto cancel_flag = context.cancel_flag ? context.cancel_flag : std::make_shared<std::atomic<bool>>(false);
  Pass pass{context, std::move(reporter), std::move(client), std::move(cancel_flag), settings,
            {},      std::nullopt};
  if (settings.release_keys) {
    pass.release_keys =
        updater::parse_release_keys({settings.release_keys->begin(), settings.release_keys->end()});
  } else {
    pass.release_keys =
        updater::parse_release_keys({config::kReleaseKeys.begin(), config::kReleaseKeys.end()});
  }
  pass.run();
}

}  // namespace launcher::shell
