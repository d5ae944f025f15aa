#pragma once

// A test's wait for what another thread or program does: polls `done` until it holds, for `limit`
// at most (one wait of a test, within its fixture's watchdog: tests/README.md). False when it
// never did; a wait for something that comes costs only its coming.

#include <chrono>
#include <thread>

namespace lindevar::testing {

inline constexpr std::chrono::seconds kEventuallyLimit{10};

template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace lindevar::testing
