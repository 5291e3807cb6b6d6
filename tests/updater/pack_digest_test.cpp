// The pack hashing sink against the real download protocol on 127.0.0.1: the
// digest follows the bytes as they are written, takes in what a resumed part
// already held, starts over when the part is reset, and the check before
// extraction refuses any pack whose bytes differ from the listed SHA-256.
// The digest is checked on its own (a growing part, a part changed behind
// it) and within the worker pool (signed packs unpacked one behind; no
// thread outlives a cancelled or failed download).
#include "updater/pack_digest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

using DigestRig = test::DownloadRig;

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
    PackEntry e = rig.listed("pack.zip", "", "/p/pack.zip", pack);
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

// The worker: a signed pack is staged with its verified digest in the
// marker, a later run reuses that staging without a request, and a staging
// folder whose marker lacks it (left by a build that did not verify) or
// names another digest is downloaded and verified again. The same pack
// unsigned is reused on its marker as before, digest line or not.
TEST(PackDigest, SignedStagingIsReusedOnlyWithItsDigest) {
  const std::string content = test::pattern_bytes(3000, 9);
  const std::string zip =
      test::make_zip({test::ZipItem{"data.bin", content, true, std::nullopt, std::nullopt}});
  const std::string good = release::to_hex(release::sha256_of(zip));
  const std::string file_line = "data.bin\t" + std::to_string(content.size()) + "\r\n";
  struct Case {
    const char* what;
    bool signed_pack;
    std::string digest_lines;  // after the file line of the earlier run's marker
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"signed, marker with the same digest", true, "sha256:" + good + "\r\n", 0},
      {"signed, marker without a digest", true, "", 1},
      {"signed, marker with another digest", true, "sha256:" + std::string(64, '0') + "\r\n", 1},
      {"signed, the digest twice", true, "sha256:" + good + "\r\nsha256:" + good + "\r\n", 1},
      {"unsigned, marker without a digest", false, "", 0},
      {"unsigned, marker with a digest", false, "sha256:" + good + "\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DigestRig rig;
    PackEntry e = rig.listed("data.bin", content, "/p/data.zip", zip);
    if (c.signed_pack) e.pack_sha256 = release::sha256_of(zip);
    // A finished staging folder from an earlier run.
    test::write_file(join_path(e.pack_dir, "data.bin"), content);
    test::write_file(join_path(e.pack_dir, ".complete"), file_line + c.digest_lines);
    e.staged_complete = true;

    run_download_pool({&e}, 1, rig.ctx);
    EXPECT_EQ(rig.server.requests_for("/p/data.zip").size(), c.requests);
    auto queue = rig.ctx.commit_queue.lock();
    ASSERT_EQ((*queue)->size(), 1u);
    EXPECT_EQ(test::read_file(join_path(e.pack_dir, "data.bin")), content);
    if (c.signed_pack) {
      EXPECT_EQ(test::read_file(join_path(e.pack_dir, ".complete")), file_line + "sha256:" + good + "\r\n");
    }
  }
}

// A worker unpacks each signed pack after downloading its next one: every
// pack of the queue still ends staged (a refused one with its failure, after
// one fresh download), and a stop that comes while a pack waits leaves its
// complete part, which the next run unpacks without a request.
TEST(PackDigest, SignedPacksAreUnpackedOneBehind) {
  struct Pack {
    std::string content;
    std::string zip;
  };
  std::vector<Pack> packs;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::string content = test::pattern_bytes(2000 + i, 20 + i);
    packs.push_back({content, test::make_zip({test::ZipItem{"f" + std::to_string(i) + ".bin", content, true,
                                                            std::nullopt, std::nullopt}})});
  }
  const auto entries = [&packs](DigestRig& rig) {
    std::vector<PackEntry> out;
    for (std::size_t i = 0; i < packs.size(); ++i) {
      const std::string n = std::to_string(i);
      out.push_back(rig.listed("f" + n + ".bin", packs[i].content, "/p/f" + n + ".zip", packs[i].zip));
      out.back().pack_sha256 = release::sha256_of(packs[i].zip);
    }
    return out;
  };
  {
    SCOPED_TRACE("the middle pack's digest differs");
    DigestRig rig;
    std::vector<PackEntry> e = entries(rig);
    e[1].pack_sha256 = release::sha256_of("another pack");
    run_download_pool({&e[0], &e[1], &e[2]}, 1, rig.ctx);
    EXPECT_EQ((*rig.ctx.commit_queue.lock())->size(), 2u);
    const std::vector<std::string> failures = **rig.ctx.failures.lock();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].ends_with("f1.bin: indirilen paketin SHA-256 değeri imzalı listeyle uyuşmuyor"));
    EXPECT_EQ(rig.server.requests_for("/p/f1.zip").size(), 2u);
    for (const std::size_t i : {0u, 2u}) {
      EXPECT_EQ(test::read_file(join_path(e[i].pack_dir, ".complete")),
                "f" + std::to_string(i) + ".bin\t" + std::to_string(packs[i].content.size()) +
                    "\r\nsha256:" + release::to_hex(*e[i].pack_sha256) + "\r\n");
    }
  }
  {
    SCOPED_TRACE("stopped while the first pack waits");
    DigestRig rig;
    std::vector<PackEntry> e = entries(rig);
    rig.server.always("/p/f1.zip", Fault::Stall);
    std::thread pool([&] { run_download_pool({&e[0], &e[1], &e[2]}, 1, rig.ctx); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (rig.server.stalled().load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    rig.cancel = true;
    pool.join();
    EXPECT_TRUE((*rig.ctx.commit_queue.lock())->empty());
    EXPECT_EQ(test::read_file(e[0].part_path), packs[0].zip);
    EXPECT_FALSE(fs::exists(join_path(e[0].pack_dir, ".complete")));

    // The next run: the complete part is checked and unpacked as it is.
    rig.server.always("/p/f1.zip", Fault::None);
    rig.cancel = false;
    DownloadContext next = rig.context(3);
    run_download_pool({&e[0], &e[1], &e[2]}, 1, next);
    EXPECT_EQ((*next.commit_queue.lock())->size(), 3u);
    EXPECT_EQ(rig.server.requests_for("/p/f0.zip").size(), 1u);
  }
  {
    SCOPED_TRACE("an unsigned pack between two signed ones is unpacked at once");
    DigestRig rig;
    std::vector<PackEntry> e = entries(rig);
    e[1].pack_sha256.reset();
    run_download_pool({&e[0], &e[1], &e[2]}, 1, rig.ctx);
    std::vector<std::string> order;
    for (const StagedPack& p : **rig.ctx.commit_queue.lock()) order.push_back(p.name);
    EXPECT_EQ(order, (std::vector<std::string>{"f1.bin", "f0.bin", "f2.bin"}));
  }
}

// Appends `bytes` to the file at `path` and tells the digest, as a download does.
void append_and_tell(const fs::path& path, const std::string& bytes, PackDigest& digest) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
  digest.grown(fs::file_size(path));
}

// The digest follows a growing part to its last byte, whether the pieces
// stay below what wakes the hashing thread (finish() hashes the rest) or
// keep it busy, and serves the next part after restart().
TEST(PackDigest, FollowsAGrowingPart) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // bytes of each write
  };
  std::vector<std::size_t> mixed;
  for (std::size_t i = 0; i < 40; ++i) mixed.push_back(1 + (i * 7919) % (3 * kDigestReadSize));
  const std::vector<Case> cases = {
      {"one short write", {5}},
      {"less than a wake-up's worth", std::vector<std::size_t>(3, kDigestWakeBytes / 4)},
      {"many full reads", std::vector<std::size_t>(24, kDigestReadSize)},
      {"writes of every size", mixed},
  };
  test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path part = dir.path() / "p.zip.part";
    test::write_file(part, "");
    PackDigest digest;
    ASSERT_TRUE(digest.follow(part.string(), 0));
    EXPECT_TRUE(digest.pipelined());
    std::string all;
    std::uint32_t seed = 1;
    for (const std::size_t n : c.sizes) {
      const std::string bytes = test::pattern_bytes(n, seed++);
      append_and_tell(part, bytes, digest);
      all += bytes;
    }
    EXPECT_EQ(digest.length(), all.size());
    EXPECT_EQ(digest.finish(), release::sha256_of(all));

    // The next pack starts from nothing, on the same thread.
    digest.restart();
    const fs::path next = dir.path() / "q.zip.part";
    const std::string first = test::pattern_bytes(kDigestReadSize + 3, 99);
    test::write_file(next, first);
    ASSERT_TRUE(digest.follow(next.string(), first.size()));
    const std::string more = test::pattern_bytes(17, 98);
    append_and_tell(next, more, digest);
    EXPECT_EQ(digest.finish(), release::sha256_of(first + more));
    fs::remove(part);
    fs::remove(next);
  }
}

// What is on disk wins over what the digest was told: a part replaced by
// another file, or found at another length than followed, is read again
// from its start; one cut short behind the digest gives no digest at all.
TEST(PackDigest, StartsOverWhenThePartChangesBehindIt) {
  test::ScratchDir dir;
  const fs::path part = dir.path() / "p.zip.part";
  const std::string first = test::pattern_bytes(3 * kDigestReadSize, 5);
  const std::string other = test::pattern_bytes(3 * kDigestReadSize, 6);
  PackDigest digest;

  test::write_file(part, first);
  ASSERT_TRUE(digest.follow(part.string(), first.size()));
  ASSERT_EQ(digest.finish(), release::sha256_of(first));
  // Same length, another file in its place.
  fs::remove(part);
  test::write_file(part, other);
  ASSERT_TRUE(digest.follow(part.string(), other.size()));
  EXPECT_EQ(digest.finish(), release::sha256_of(other));
  // The same file, followed at a shorter length than the digest holds.
  ASSERT_TRUE(digest.follow(part.string(), 1000));
  EXPECT_EQ(digest.finish(), release::sha256_of(other.substr(0, 1000)));
  // Told of more bytes than the file holds.
  ASSERT_TRUE(digest.follow(part.string(), other.size()));
  digest.grown(other.size() + 1);
  EXPECT_EQ(digest.finish(), std::nullopt);
  // A file that is not there.
  EXPECT_FALSE(digest.follow((dir.path() / "missing.part").string(), 0));
  EXPECT_EQ(digest.finish(), std::nullopt);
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
      PackEntry e = rig.listed("pack.zip", "", "/p/pack.zip", pack);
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
    // A joined thread can stay listed for a moment while the kernel ends it
    // (so `before` may count one that has gone since); one left running
    // stays listed.
    const auto settle = std::chrono::steady_clock::now() + 5s;
    while (thread_count() > before && std::chrono::steady_clock::now() < settle)
      std::this_thread::sleep_for(1ms);
    EXPECT_LE(thread_count(), before);
  }
}

// A stop while the digest of a waiting pack is completed ends the check as
// cancelled, not as a mismatch or a file error.
TEST(PackDigest, AStopDuringTheCheckIsACancel) {
  test::ScratchDir dir;
  PackEntry e;
  e.name = "pack.zip";
  e.part_path = (dir.path() / "pack.zip.part").string();
  const std::string bytes = test::pattern_bytes(4 * kDigestWakeBytes, 3);
  test::write_file(e.part_path, bytes);
  e.pack_sha256 = release::sha256_of(bytes);
  for (const bool with_digest : {true, false}) {
    SCOPED_TRACE(with_digest ? "followed" : "read at the check");
    PackDigest digest;
    const auto checked = check_pack_digest(e, with_digest ? &digest : nullptr, [] { return true; });
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().is_cancelled());
  }
}

TEST(PackDigest, WithoutListedDigestNothingIsRead) {
  PackEntry e;
  e.part_path = "/nonexistent/part";
  EXPECT_TRUE(check_pack_digest(e, nullptr));
}

}  // namespace
}  // namespace launcher::updater
