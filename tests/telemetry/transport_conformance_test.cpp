// The offline queue as the replay sees it: which names belong to it and which
// files are taken as text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/scratch.h"
#include "telemetry/context.h"
#include "telemetry/transport.h"

namespace launcher::telemetry {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Moves the modification time into the past, so a larger value means an older file and the queue
// order does not depend on how quickly the files were written.
void set_age(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// The match is on the ending ".event.json" with its leading dot: a bare ".event.json" counts,
// while "event.json" and "a.event.json.tmp" do not. The two ages also pin the order of the list,
// oldest first.
TEST(QueueConformance, EveryNameEndingInTheSuffixBelongsToTheQueue) {
  test::ScratchDir dir;
  test::write_file(dir / ".event.json", "{}");
  test::write_file(dir / "a.event.json", "{}");
  test::write_file(dir / "a.event.json.tmp", "{}");
  test::write_file(dir / "event.json", "{}");
  set_age(dir / ".event.json", 20);
  set_age(dir / "a.event.json", 10);
  std::vector<std::string> names;
  for (const fs::path& p : list_queue_files(dir.path())) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{".event.json", "a.event.json"}));
}

TEST(QueueConformance, ReplaySkipsAFileThatIsNotValidUtf8Text) {
  test::LoopbackServer server([](const test::RawRequest&, test::Connection& conn) { conn.respond(200); });
  test::ScratchDir dir;
  const fs::path bad = dir / "bad.event.json";
  const fs::path good = dir / "good.event.json";
  test::write_file(bad, "{\"m\":\"\xC3\"}");
  test::write_file(good, "{\"m\":\"\xC3\xA7\"}");
  // The bad file is the older one, so the replay meets it first. The good one still arriving shows
  // that a bad file is passed over and does not end the replay.
  set_age(bad, 20);
  set_age(good, 10);
  TelemetryConfig cfg;
  cfg.store_url = server.url() + "/api/1/store/";
  cfg.envelope_url = server.url() + "/api/1/envelope/";
  cfg.public_key = "0123456789abcdef0123456789abcdef";
  cfg.queue_dir = dir.path();
  auto ctx = TelemetryContext::create(cfg, TelemetryTimings{300ms, 500ms});

  send_queued_events(*ctx, dir.path());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{\"m\":\"\xC3\xA7\"}");
  // A skipped file stays on disk, while the delivered one is deleted after its 200.
  EXPECT_TRUE(fs::exists(bad));
  EXPECT_FALSE(fs::exists(good));
}

}  // namespace
}  // namespace launcher::telemetry
