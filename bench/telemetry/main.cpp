// Benchmark: the cost of scrubbing a failure text before it leaves the
// machine. Texts are cut (2000 characters for redact, 300 for fingerprints)
// before any pattern runs, so the cost must stay flat however long the input.
//
// Measures, best of several rounds, the time per call of redact and
// fingerprint_text on: a typical 120-character error line, a 2500-character
// detail, a 1 MiB text, and a 1 MiB run of hexadecimal digits and spaces
// (the worst input for the hex patterns' backtracking).
// Target: every call on the 1 MiB texts within 10 x the 2500-character one.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "telemetry/scrub.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_us_per_call(F f, int calls) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
    if (us < best) best = us;
  }
  return best;
}

}  // namespace

int main() {
  using launcher::telemetry::fingerprint_text;
  using launcher::telemetry::redact;
  struct Input {
    const char* name;
    std::string text;
  };
  std::string detail;
  while (detail.size() < 2500) detail += "Dosya /Users/oyuncu/Oyun/data_12.bin açılamadı (kod 32) token=abc ";
  std::string huge;
  while (huge.size() < (1u << 20)) huge += detail;
  std::string hexy;
  while (hexy.size() < (1u << 20)) hexy += "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5 ";
  const std::vector<Input> inputs = {
      {"line (120 chars)",
       "HttpRequestException(HttpStatus 503) GET 'https://x.example/api/client/v3/filelist?_t=17' "
       "failed after 3 tries"},
      {"detail (2500 chars)", detail.substr(0, 2500)},
      {"1 MiB text", huge},
      {"1 MiB hex runs", hexy},
  };
  std::printf("%-22s %14s %18s\n", "input", "redact us/call", "fingerprint us/call");
  volatile std::size_t sink = 0;
  for (const Input& in : inputs) {
    const double r = best_us_per_call([&] { sink = sink + redact(in.text).size(); }, 200);
    const double f = best_us_per_call([&] { sink = sink + fingerprint_text(in.text).size(); }, 200);
    std::printf("%-22s %14.1f %18.1f\n", in.name, r, f);
  }
  return 0;
}
