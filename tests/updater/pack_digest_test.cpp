// The pack hashing sink against the real download protocol on 127.0.0.1: the
// digest follows the bytes as they are written, takes in what a resumed part
// already held, starts over when the part is reset, and the check before
// extraction refuses any pack whose bytes differ from the listed SHA-256.
// The hashing thread is checked on its own (order, buffer hand-over,
// restart) and within the worker pool (no thread outlives a cancelled or
// failed download).
#include "updater/pack_digest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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

// A fresh game folder, a pack server and the download context that every
// case here runs its download or worker in.
struct DigestRig {
  // A listed pack served at `path` as `bytes`, its sizes those of `bytes`.
  PackEntry served(const std::string& name, const std::string& content, const std::string& path,
                   const std::string& bytes) {
    server.put(path, bytes);
    PackEntry e = test::make_pack_entry(game, name, content);
    e.url = server.url(path);
    e.pack_size = bytes.size();
    e.expected_download = bytes.size();
    return e;
  }

  test::ScratchDir dir;
  fs::path game = dir.path() / "game";
  test::PackServer server;
  HttpClient client{test::short_timeouts()};
  ui::TransferCounters counters;
  test::RecordingSink sink;
  std::atomic<bool> cancel{false};
  DownloadContext ctx{
      client, game, game / "_update", counters, sink, cancel, 1, DownloadTimings{5ms, RetryPolicy{3, 1ms}}};
};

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
    DigestRig rig;
    PackEntry e = rig.served("pack.zip", "", "/p/pack.zip", pack);
    rig.server.script("/p/pack.zip", c.faults);
    e.pack_sha256 = release::sha256_of(pack);
    if (!c.part.empty()) {
      fs::create_directories(fs::path(e.part_path).parent_path());
      test::write_file(e.part_path, c.part);
    }

    PackDigest digest;
    ASSERT_TRUE(download_pack(rig.ctx, e, &digest));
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
    DigestRig rig;
    PackEntry e = rig.served("data.bin", content, "/p/data.zip", zip);
    if (c.signed_pack) e.pack_sha256 = release::sha256_of(zip);
    // A finished staging folder from an earlier run.
    test::write_file(join_path(e.pack_dir, "data.bin"), content);
    test::write_file(join_path(e.pack_dir, ".complete"),
                     "data.bin\t" + std::to_string(content.size()) + "\r\n");
    if (c.note) test::write_file(join_path(e.pack_dir, std::string(kVerifiedNote)), *c.note);
    e.staged_complete = true;

    run_download_pool({&e}, 1, rig.ctx);
    EXPECT_EQ(rig.server.requests_for("/p/data.zip").size(), c.requests);
    auto queue = rig.ctx.commit_queue.lock();
    ASSERT_EQ((*queue)->size(), 1u);
    EXPECT_EQ(test::read_file(join_path(e.pack_dir, "data.bin")), content);
    if (c.signed_pack) {
      EXPECT_EQ(test::read_file(join_path(e.pack_dir, std::string(kVerifiedNote))), good);
    }
  }
}

// The chunks reach the digest in order and complete, whether the hashing
// thread keeps up or falls behind all its buffers; the caller refills the
// buffer it gets back at once, as the download does.
TEST(PackDigest, HashingThreadSeesEveryChunkInOrder) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // bytes of each chunk, in a buffer of kCopyBufferSize
  };
  std::vector<std::size_t> many_full(3 * kDigestBuffers + 1, kCopyBufferSize);
  std::vector<std::size_t> mixed;
  for (std::size_t i = 0; i < 40; ++i) mixed.push_back(1 + (i * 7919) % kCopyBufferSize);
  const std::vector<Case> cases = {
      {"one short chunk", {5}},
      {"fewer chunks than wake the thread", std::vector<std::size_t>(kWakeBatch - 1, kCopyBufferSize)},
      {"more full chunks than spare buffers", many_full},
      {"chunks of every size", mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackDigest digest;
    std::vector<char> buf(kCopyBufferSize);
    std::string all;
    std::uint32_t seed = 1;
    for (const std::size_t n : c.sizes) {
      const std::string bytes = test::pattern_bytes(n, seed++);
      std::copy(bytes.begin(), bytes.end(), buf.begin());
      all += bytes;
      digest.update(buf, n);
      ASSERT_EQ(buf.size(), kCopyBufferSize);
      // Whatever the digest still holds must not be this buffer.
      std::fill(buf.begin(), buf.end(), '\xAA');
    }
    EXPECT_TRUE(digest.pipelined());
    EXPECT_EQ(digest.length(), all.size());
    EXPECT_EQ(digest.digest(), release::sha256_of(all));

    // The next pack starts from nothing, on the same thread.
    digest.restart();
    const std::string next = test::pattern_bytes(kCopyBufferSize + 3, 99);
    std::copy(next.begin(), next.begin() + kCopyBufferSize, buf.begin());
    digest.update(buf, kCopyBufferSize);
    std::copy(next.begin() + kCopyBufferSize, next.end(), buf.begin());
    digest.update(buf, 3);
    EXPECT_EQ(digest.digest(), release::sha256_of(next));
  }
}

// A part on disk that differs from what went through the digest (another
// process wrote it, a write failed half-way) wins: sync() starts over from
// the file.
TEST(PackDigest, SyncReadsThePartWhenItDiffersFromTheChunks) {
  test::ScratchDir dir;
  const fs::path part = dir.path() / "p.zip.part";
  const std::string on_disk = test::pattern_bytes(3 * kCopyBufferSize, 5);
  test::write_file(part, on_disk);
  PackDigest digest;
  std::vector<char> buf(kCopyBufferSize, 'x');
  for (int i = 0; i < 2; ++i) digest.update(buf, kCopyBufferSize);
  ASSERT_TRUE(digest.sync(part, on_disk.size()));
  EXPECT_EQ(digest.digest(), release::sha256_of(on_disk));
  EXPECT_FALSE(digest.sync(part, on_disk.size() + 1));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A signed pack's download that is cancelled while its chunks are being
// hashed, cut off until the worker gives up, or refused by its digest: the
// pool returns without staging it, and neither a worker nor a hashing
// thread is left once the pool, the client and the server are gone.
TEST(PackDigest, NoThreadOutlivesACancelledOrFailedSignedDownload) {
  const std::string pack = test::pattern_bytes(4 * 1024 * 1024, 3);
  struct Case {
    const char* what;
    Fault fault;
    bool listed_digest_matches;
    bool cancel_when_stalled;
  };
  const std::vector<Case> cases = {
      {"cancelled half-way", Fault::Stall, true, true},
      {"connection cut on every request", Fault::ShortBody, true, false},
      {"digest differs", Fault::None, false, false},
  };
  // ThreadSanitizer's runtime starts a thread of its own along with the
  // process's first one; have that happen before anything is counted.
  std::thread([] {}).join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = thread_count();
    {
      DigestRig rig;
      PackEntry e = rig.served("pack.zip", "", "/p/pack.zip", pack);
      if (c.fault != Fault::None) rig.server.always("/p/pack.zip", c.fault);
      e.pack_sha256 = release::sha256_of(c.listed_digest_matches ? pack : pack + "!");

      std::thread pool([&] { run_download_pool({&e}, 1, rig.ctx); });
      if (c.cancel_when_stalled) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while ((rig.server.stalled().load() == 0 || e.downloaded.load() < pack.size() / 2) &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(e.downloaded.load(), pack.size() / 2);
        EXPECT_GT(thread_count(), before);
        rig.cancel = true;
      }
      pool.join();
      EXPECT_TRUE((*rig.ctx.commit_queue.lock())->empty());
      EXPECT_FALSE(fs::exists(join_path(e.pack_dir, "pack.zip")));
      rig.server.stop();
    }
    EXPECT_EQ(thread_count(), before);
  }
}

TEST(PackDigest, WithoutListedDigestNothingIsRead) {
  PackEntry e;
  e.part_path = "/nonexistent/part";
  EXPECT_TRUE(check_pack_digest(e, nullptr));
}

}  // namespace
}  // namespace launcher::updater
