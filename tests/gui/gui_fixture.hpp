#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Tests that need a display skip without a private one (tests/support/with_display.sh, which the
// test command uses), with its own session bus and keyring: on the developer's own desktop they
// would show windows there and reach the real tray and secrets.
#define LINDEVAR_REQUIRE_DISPLAY()                                                                   \
  do {                                                                                               \
    if (!std::getenv("LINDEVAR_PRIVATE_DISPLAY"))                                                    \
      GTEST_SKIP() << "no private display (run under tests/support/with_display.sh)";                \
  } while (0)

namespace lindevar::testing {

// Messages that arrive from another thread, waited for by text.
class MessageLog {
 public:
  void add(std::string message) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    changed_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The first message starting with `prefix` (and holding `part`), within `timeout`.
  std::optional<std::string> wait_for(std::string_view prefix, std::chrono::milliseconds timeout,
                                      std::string_view part = {}) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& m : messages_)
        if (m.starts_with(prefix) && m.find(part) != std::string::npos) return (found = m), true;
      return false;
    });
    return found;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& m : messages_) n += m.starts_with(prefix);
    return n;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> messages_;
};

template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace lindevar::testing
