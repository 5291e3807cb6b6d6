// A fixture for whole update runs against the pack server: a scratch folder,
// the server, a client with short time-outs, the counters, a recording sink,
// the cancel flag and run options with short waits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/pack_server.h"
#include "support/scratch.h"
#include "updater/update_run.h"

namespace launcher::test {

class UpdateRunFixture : public ::testing::Test {
 protected:
  // The details of the errors reported with `code`, in order.
  std::vector<std::string> errors_with(const std::string& code) {
    std::vector<std::string> out;
    for (const auto& e : sink.errors()) {
      if (e.code == code) out.push_back(e.detail);
    }
    return out;
  }

  ScratchDir dir;
  PackServer server;
  updater::HttpClient client{short_timeouts()};
  ui::TransferCounters counters;
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  updater::UpdateRunOptions options{std::chrono::milliseconds(5),
                                    updater::RetryPolicy{20, std::chrono::milliseconds(1)}};
};

}  // namespace launcher::test
