#include "runtime/blocking_pool.hpp"

namespace lindevar::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_ready_.notify_all();
    // Workers drain the queue before they return.
    all_exited_.wait(lock, [this] { return threads_.empty(); });
  }
  join_finished();
}

void BlockingPool::post(std::function<void()> job) {
  if (!job) return;
  submit([job = std::move(job)] { job(); });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::submit(Job job) {
  join_finished();
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // Idle workers will take queued jobs; only jobs beyond them need a new thread.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      auto self = threads_.emplace(threads_.end());
      try {
        // The worker waits for mutex_ before it looks at its own handle, which is assigned
        // here while we still hold it.
        *self = std::thread([this, self] { worker(self); });
      } catch (...) {
        threads_.erase(self);
        throw;
      }
    } catch (...) {
      if (threads_.empty()) {
        // No thread at all to run it: running it here beats losing it.
        auto orphan = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        try {
          orphan();
        } catch (...) {
        }
        return;
      }
      // Otherwise an existing worker gets to it.
    }
  }
  work_ready_.notify_one();
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job's failure is its own business; the thread keeps serving.
      }
      job = nullptr;  // destroy captured state before taking the lock again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_ready_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  finished_.splice(finished_.end(), threads_, self);
  if (threads_.empty()) all_exited_.notify_all();
}

void BlockingPool::join_finished() {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (auto& thread : done) {
    if (thread.joinable()) thread.join();
  }
}

BlockingPool& blocking_pool() {
  static BlockingPool pool;
  return pool;
}

}  // namespace lindevar::runtime
