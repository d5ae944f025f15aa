#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace lindevar::testing {

// An io_context run by threads of a test's own until `finish`. Windows' io_context waits, in
// its destructor, for every operation it started to complete, and under Wine a receive can be
// lost when its socket is closed (tests/README.md): `finish` never waits for such an operation
// for ever, and says whether there was one.
class IoThreads {
 public:
  static constexpr std::chrono::seconds kPatience{10};

  explicit IoThreads(int count = 1) : context_(std::make_unique<boost::asio::io_context>()) {
    guard_.emplace(context_->get_executor());
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        context_->run();
        std::lock_guard lock(mutex_);
        ++ended_;
        ended_wake_.notify_all();
      });
  }
  ~IoThreads() {
    if (!threads_.empty() && !finish()) std::fprintf(stderr, "an operation never completed; its io_context is left undestroyed\n");
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context::executor_type executor() { return context_->get_executor(); }

  // Lets the threads run out of work for up to `patience`. Whatever is still pending then is
  // stopped and the context is left undestroyed, as its destructor would wait for it: false.
  bool finish(std::chrono::milliseconds patience = kPatience) {
    if (threads_.empty()) return !abandoned_;
    guard_.reset();
    bool ran_out;
    {
      std::unique_lock lock(mutex_);
      ran_out = ended_wake_.wait_for(lock, patience, [this] { return ended_ == threads_.size(); });
    }
    if (!ran_out) context_->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    if (!ran_out) {
      abandoned_ = true;
      (void)context_.release();
    }
    return !abandoned_;
  }

 private:
  std::unique_ptr<boost::asio::io_context> context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::mutex mutex_;
  std::condition_variable ended_wake_;
  std::size_t ended_ = 0;
  bool abandoned_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lindevar::testing
