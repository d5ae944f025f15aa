#include "runtime/runtime.hpp"

#include <algorithm>

namespace lindevar::runtime {

namespace {

std::size_t resolve_thread_count(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t threads)
    : io_(static_cast<int>(std::min<std::size_t>(resolve_thread_count(threads), 4096))), work_(io_.get_executor()) {
  const auto count = resolve_thread_count(threads);
  std::lock_guard lock(mutex_);  // threads may call stop() before the ids are all recorded
  threads_.reserve(count);
  ids_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // A handler threw: the loop must survive it, or one failing task would take
            // a whole thread of the runtime with it.
          }
        }
      });
    } catch (...) {
      // Out of threads: run with those we got, but a runtime without any is useless.
      if (threads_.empty()) throw;
      break;
    }
    ids_.push_back(threads_.back().get_id());
  }
}

Runtime::~Runtime() { stop(); }

bool Runtime::running_in_this_thread() const noexcept {
  return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

void Runtime::stop() noexcept {
  io_.stop();
  std::unique_lock lock(mutex_);
  work_.reset();
  if (running_in_this_thread()) return;
  if (joining_) {
    joined_.wait(lock, [this] { return !joining_; });
    return;
  }
  joining_ = true;
  auto threads = std::move(threads_);
  threads_.clear();
  lock.unlock();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  lock.lock();
  joining_ = false;
  joined_.notify_all();
}

}  // namespace lindevar::runtime
