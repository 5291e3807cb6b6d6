// The pack hashing sink against the real download protocol on 127.0.0.1: the
// digest follows the bytes as they are written, takes in what a resumed part
// already held, starts over when the part is reset, and the check before
// extraction refuses any pack whose bytes differ from the listed SHA-256.
#include "updater/pack_digest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/pack_server.h"
#include "support/scratch.h"
#include "updater/download.h"
#include "updater/release/sha256.h"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;

TEST(PackDigest, FollowsDownloadsResumesAndResets) {
  const std::string pack = test::pattern_bytes(5000, 7);
  std::string tampered_prefix = pack.substr(0, 1000);
  tampered_prefix[500] = static_cast<char>(tampered_prefix[500] ^ 1);
  struct Case {
    const char* what;
    std::string part;           // bytes already on disk
    std::vector<Fault> faults;  // one per request
    bool matches;               // the check before extraction passes
  };
  const std::vector<Case> cases = {
      {"fresh download", "", {}, true},
      {"resumed part: its own bytes are hashed too", pack.substr(0, 1000), {}, true},
      {"resumed part holding other bytes", tampered_prefix, {}, false},
      {"server ignores the range: the digest starts over", tampered_prefix, {Fault::IgnoreRange}, true},
      {"short body, then a resume within the same download", "", {Fault::ShortBody}, true},
      {"complete part, no request", pack, {}, true},
      {"complete part with other bytes", tampered_prefix + pack.substr(1000), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    const fs::path game = dir.path() / "game";
    test::PackServer server;
    server.put("/p/pack.zip", pack);
    server.script("/p/pack.zip", c.faults);
    HttpClient client{test::short_timeouts()};
    ui::TransferCounters counters;
    test::RecordingSink sink;
    std::atomic<bool> cancel{false};
    DownloadContext ctx{
        client, game, game / "_update", counters, sink, cancel, 1, DownloadTimings{5ms, RetryPolicy{3, 1ms}}};
    PackEntry e = test::make_pack_entry(game, "pack.zip", "");
    e.url = server.url("/p/pack.zip");
    e.pack_size = pack.size();
    e.expected_download = pack.size();
    e.pack_sha256 = release::sha256_of(pack);
    if (!c.part.empty()) {
      fs::create_directories(fs::path(e.part_path).parent_path());
      test::write_file(e.part_path, c.part);
    }

    PackDigest digest;
    ASSERT_TRUE(download_pack(ctx, e, &digest));
    if (c.part.size() != pack.size()) {
      // Everything that reached the part went through the digest already.
      EXPECT_EQ(digest.length(), pack.size());
    }
    const auto checked = check_pack_digest(e, &digest);
    EXPECT_EQ(static_cast<bool>(checked), c.matches);
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "pack.zip: indirilen paketin SHA-256 değeri imzalı listeyle uyuşmuyor");
      EXPECT_TRUE(checked.error().is_permanent());
    }
  }
}

// The worker: a signed pack is staged with the note of its verified digest,
// a later run reuses that staging without a request, and a staging folder
// without the note (left by a build that did not verify, or naming another
// digest) is downloaded and verified again. The same pack unsigned is
// reused on its marker as before.
TEST(PackDigest, SignedStagingIsReusedOnlyWithItsNote) {
  const std::string content = test::pattern_bytes(3000, 9);
  const std::string zip =
      test::make_zip({test::ZipItem{"data.bin", content, true, std::nullopt, std::nullopt}});
  struct Case {
    const char* what;
    bool signed_pack;
    std::optional<std::string> note;  // written into the staging folder before the run
    std::size_t requests;
  };
  const std::string good = release::to_hex(release::sha256_of(zip));
  const std::vector<Case> cases = {
      {"signed, note of the same digest", true, good, 0},
      {"signed, no note", true, std::nullopt, 1},
      {"signed, note of another digest", true, std::string(64, '0'), 1},
      {"unsigned, no note", false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    const fs::path game = dir.path() / "game";
    test::PackServer server;
    server.put("/p/data.zip", zip);
    HttpClient client{test::short_timeouts()};
    ui::TransferCounters counters;
    test::RecordingSink sink;
    std::atomic<bool> cancel{false};
    DownloadContext ctx{
        client, game, game / "_update", counters, sink, cancel, 1, DownloadTimings{5ms, RetryPolicy{3, 1ms}}};
    PackEntry e = test::make_pack_entry(game, "data.bin", content);
    e.url = server.url("/p/data.zip");
    e.pack_size = zip.size();
    e.expected_download = zip.size();
    if (c.signed_pack) e.pack_sha256 = release::sha256_of(zip);
    // A finished staging folder from an earlier run.
    test::write_file(join_path(e.pack_dir, "data.bin"), content);
    test::write_file(join_path(e.pack_dir, ".complete"),
                     "data.bin\t" + std::to_string(content.size()) + "\r\n");
    if (c.note) test::write_file(join_path(e.pack_dir, std::string(kVerifiedNote)), *c.note);
    e.staged_complete = true;

    run_download_pool({&e}, 1, ctx);
    EXPECT_EQ(server.requests_for("/p/data.zip").size(), c.requests);
    auto queue = ctx.commit_queue.lock();
    ASSERT_EQ((*queue)->size(), 1u);
    EXPECT_EQ(test::read_file(join_path(e.pack_dir, "data.bin")), content);
    if (c.signed_pack) {
      EXPECT_EQ(test::read_file(join_path(e.pack_dir, std::string(kVerifiedNote))), good);
    }
  }
}

TEST(PackDigest, WithoutListedDigestNothingIsRead) {
  PackEntry e;
  e.part_path = "/nonexistent/part";
  EXPECT_TRUE(check_pack_digest(e, nullptr));
}

}  // namespace
}  // namespace launcher::updater
