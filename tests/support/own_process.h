// Runs a test body in a death-test child of its own, for code that keeps
// process-wide state (configured once per process). The child collects the
// body's failures, prints them to its stderr (which the parent shows) and
// exits 0 only when there were none; the parent expects that exit.
#pragma once

#include <functional>

namespace launcher::test {

void in_own_process(const std::function<void()>& body);

}  // namespace launcher::test
