/*
 * Makes threads fail through checks, escaping exceptions and crash(), then looks at what the crash
 * hook received, what join() returned and whether a mutex held at the time still locks. The hook
 * is shared by the whole process, so tests that replace it put the earlier one back. Results are
 * read after join(), when the thread has finished.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher::platform {
namespace {

// Installs a recording hook for the test's duration and restores the old one.
class RecordingHook {
 public:
  RecordingHook() {
    // The hook captures `this`, so the object has to stay in place while the hook is installed.
    previous_ = set_crash_hook([this](const CrashInfo& info) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(info);
    });
  }
  ~RecordingHook() { set_crash_hook(previous_); }
  std::vector<CrashInfo> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  CrashHook previous_;
  std::mutex mu_;
  std::vector<CrashInfo> seen_;
};

TEST(Crash, FailedCheckEndsOnlyItsThreadAndReportsLocation) {
  RecordingHook hook;
  auto handle = spawn_thread(std::nullopt, [] { LAUNCHER_CHECK(1 + 1 == 3, "arithmetic"); });
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->join());
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].thread_name, "Unnamed");
  EXPECT_NE(seen[0].file.find("thread_test.cpp"), std::string::npos);
  EXPECT_GT(seen[0].line, 0u);
  EXPECT_EQ(seen[0].message.value_or(""), "arithmetic");
}

TEST(Crash, NamedThreadAndEscapingExceptionAndNoMessage) {
  RecordingHook hook;
  auto a = spawn_thread(std::string("worker-x"), [] { throw std::runtime_error("boom"); });
  auto b = spawn_thread(std::nullopt, [] { LAUNCHER_CHECK(false); });
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->join());
  // The two threads may crash in either order, so the records are searched and not indexed.
  EXPECT_FALSE(b->join());
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 2u);
  bool named = false, bare = false;
  for (const auto& s : seen) {
    if (s.thread_name == "worker-x" && s.message == std::optional<std::string>("boom")) named = true;
    if (s.thread_name == "Unnamed" && !s.message) bare = true;
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(bare);
}

TEST(Crash, HooksChainNewestFirst) {
  std::vector<std::string> order;
  std::mutex mu;
  CrashHook original = set_crash_hook([&](const CrashInfo&) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back("first");
  });
  CrashHook first = current_crash_hook();
  // Installing a hook replaces the current one, so chaining is up to the new hook, which keeps a
  // copy of the earlier one and calls it.
  set_crash_hook([&, first](const CrashInfo& info) {
    {
      std::lock_guard<std::mutex> l(mu);
      order.push_back("second");
    }
    // Called after the inner block has released `mu`, because the first hook locks the same mutex
    // and would otherwise deadlock.
    first(info);
  });
  auto h = spawn_thread(std::nullopt, [] { crash("x"); });
  ASSERT_TRUE(h);
  h->join();
  set_crash_hook(original);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST(Mutex, CrashWhileHoldingBreaksIt) {
  RecordingHook hook;
  Mutex<int> m(1);
  auto h = spawn_thread(std::nullopt, [&] {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
    // The guard `g` is still alive here, and that is what breaks the mutex.
    crash("while holding");
  });
  ASSERT_TRUE(h);
  h->join();
  EXPECT_TRUE(m.is_broken());
  EXPECT_FALSE(m.lock());
}

TEST(Mutex, NormalUseStaysUsable) {
  Mutex<std::vector<int>> m;
  ThreadScope scope;
  for (int t = 0; t < 8; ++t) {
    ASSERT_TRUE(scope.spawn([&] {
      for (int i = 0; i < 1000; ++i) {
        // The guard lives for one iteration, so the eight threads can interleave.
        auto g = m.lock();
        ASSERT_TRUE(g);
        (*g)->push_back(i);
      }
    }));
  }
  scope.join_all();
  auto g = m.lock();
  ASSERT_TRUE(g);
  // 8 threads times 1000 pushes; a lost push would leave fewer.
  EXPECT_EQ((*g)->size(), 8000u);
}

}  // namespace
}  // namespace launcher::platform
