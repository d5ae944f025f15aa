#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace lindevar::testing {

// Ends the test program with `what` on standard error unless disarmed within its limit: a test
// whose blocking call never returns fails with a message instead of hanging its run. Armed again,
// it covers a later stretch, such as a fixture's teardown.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  Watchdog(std::chrono::milliseconds limit, std::string what) : Watchdog() { arm(limit, std::move(what)); }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(std::chrono::milliseconds limit, std::string what) {
    {
      std::lock_guard lock(mutex_);
      deadline_ = std::chrono::steady_clock::now() + limit;
      what_ = std::move(what);
    }
    wake_.notify_all();
  }
  void disarm() {
    {
      std::lock_guard lock(mutex_);
      deadline_.reset();
    }
    wake_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (!deadline_) {
        wake_.wait(lock);
        continue;
      }
      const auto deadline = *deadline_;
      if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ == deadline && !done_) {
        std::fprintf(stderr, "%s\n", what_.c_str());
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string what_;
  bool done_ = false;
  std::thread thread_;  // last: it reads the members above
};

}  // namespace lindevar::testing
