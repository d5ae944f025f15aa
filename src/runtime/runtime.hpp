#pragma once

// The process's executor: one io_context run by one thread per logical processor. Handlers of
// one coroutine never run concurrently, but different coroutines do: shared state needs locks.
//
// Destroy the Runtime after every object that coroutines on it may still be waiting on.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lindevar::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  using executor_type = asio::io_context::executor_type;

  // 0 threads means one per logical processor (at least one).
  explicit Runtime(std::size_t threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins. Must not run on one of the runtime's own threads.
  ~Runtime();

  executor_type executor() noexcept { return io_.get_executor(); }
  asio::io_context& context() noexcept { return io_; }
  std::size_t thread_count() const noexcept { return ids_.size(); }

  // Stops the loop; pending handlers are not run. Thread-safe and idempotent. From an outside
  // thread it returns once every runtime thread has ended; from a runtime thread it only stops
  // (a thread cannot wait for itself) and the destructor joins.
  void stop() noexcept;

  bool running_in_this_thread() const noexcept;

 private:
  asio::io_context io_;
  std::mutex mutex_;
  std::condition_variable joined_;
  std::optional<asio::executor_work_guard<executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;  // fixed after construction
  bool joining_ = false;
};

}  // namespace lindevar::runtime
