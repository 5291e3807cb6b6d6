// Upper time bounds of tests in sanitizer builds. Instrumented code runs two
// to fifteen times slower, so a bound on how long something may take is
// widened there by one factor instead of being retried. Lower bounds (a wait
// that must last) are never widened; a stalling peer whose stall a bound must
// stay below is widened with it.
#pragma once

#include <chrono>

namespace launcher::test {

#if defined(LAUNCHER_SANITIZER_BUILD)
inline constexpr int kSlowdown = 6;
#else
inline constexpr int kSlowdown = 1;
#endif

// `d` in a plain build, kSlowdown times `d` under a sanitizer.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> slow_bound(std::chrono::duration<Rep, Period> d) {
  return d * kSlowdown;
}

}  // namespace launcher::test
