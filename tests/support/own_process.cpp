/*
 * Runs a callable in a gtest exit-test child, where failures from every thread are intercepted and
 * turned into the exit code that the parent's EXPECT_EXIT checks.
 */
#include "support/own_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace launcher::test {

void in_own_process(const std::function<void()>& body) {
  // This style re-executes the test binary for the child rather than just forking, so state the
  // parent process has already configured isn't inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray failures;
        {
          ::testing::ScopedFakeTestPartResultReporter collect(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
          body();
        }
        for (int i = 0; i < failures.size(); ++i) {
          const ::testing::TestPartResult& part = failures.GetTestPartResult(i);
          std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                       part.message());
        }
        std::fflush(stderr);
        std::_Exit(failures.size() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace launcher::test
