// A small program that does what the launcher's worker does for the game
// files: fetch the file list from <web_url>, run the update on <game_dir>,
// and print every status line and the result to standard output (flushed
// at once, so a test can act on them and kill the process at chosen points).
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/file_list.h"
#include "updater/http/http_client.h"
#include "updater/update_run.h"
#include "updater_ui/model/progress.h"

namespace {

class PrintingSink : public launcher::ui::ProgressSink {
 public:
  void report_status(std::string_view text) override { print("STATUS", text); }
  void report_counts(std::uint64_t done, std::uint64_t total) override {
    print("COUNTS", std::to_string(done) + "/" + std::to_string(total));
  }
  void report_error(std::string_view code, std::string_view detail) override {
    print("ERROR", std::string(code) + " " + std::string(detail));
  }
  void report_fraction(float) override {}

 private:
  static void print(std::string_view kind, std::string_view text) {
    std::printf("%.*s %.*s\n", static_cast<int>(kind.size()), kind.data(), static_cast<int>(text.size()),
                text.data());
    std::fflush(stdout);
  }
};

const char* kind_name(launcher::updater::UpdateRunResult::Kind k) {
  using K = launcher::updater::UpdateRunResult::Kind;
  switch (k) {
    case K::Completed:
      return "completed";
    case K::Skipped:
      return "skipped";
    case K::Failed:
      return "failed";
    case K::Cancelled:
      return "cancelled";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_run_driver <web_url> <game_dir>\n");
    return 2;
  }
  launcher::updater::HttpClient client;
  PrintingSink sink;
  launcher::ui::TransferCounters counters;
  std::atomic<bool> cancel{false};
  auto list = launcher::updater::fetch_file_list(client, argv[1]);
  const auto result = launcher::updater::run_update(std::move(list), client, argv[1],
                                                    std::filesystem::path(argv[2]), sink, counters, cancel);
  std::printf("RESULT %s %s\n", kind_name(result.kind), result.reason.c_str());
  std::fflush(stdout);
  return 0;
}
