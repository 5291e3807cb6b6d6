// The end of the process while threads still run: main returns after its
// bounded wait, and a worker that was in a dialog carries on while the
// process ends. What the worker touches (the dialog programs, the compiled
// scrubbing patterns, the crash hook) must still be there; under the address
// sanitizer a destroyed one ends the probe with a report instead of "done".
#include <gtest/gtest.h>

#include <chrono>

#include "platform/os.h"
#include "shell_test_support.h"

namespace launcher::shell {
namespace {

TEST(ProcessExit, AWorkerStillInADialogOutlivesMainSafely) {
  test::ScratchDir dir;
  const auto marker = dir / "dialog-may-end";
  const auto interpreter = dir / "osascript";
  // The stand-in says when it is showing, then waits for the marker.
  test::write_script(interpreter, ": > '" + marker.string() + ".in'\nwhile [ ! -e '" + marker.string() +
                                      "' ]; do sleep 0.01; done\n");
  const auto out = platform::run_process(test::bin_dir() / "shell_exit_probe",
                                         {interpreter.string(), marker.string()}, std::chrono::seconds(30));
  ASSERT_TRUE(out.started);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.standard_output, "done\n");
  EXPECT_EQ(out.exit_status, 0);
}

}  // namespace
}  // namespace launcher::shell
