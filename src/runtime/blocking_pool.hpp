#pragma once

// Threads for work that blocks (file system, clipboard APIs, DNS): made on demand, ended after an
// idle time-out, so the executor threads never block.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace lindevar::runtime {

namespace asio = boost::asio;

class BlockingPool {
 public:
  static constexpr std::size_t default_max_threads = 512;
  static constexpr std::chrono::steady_clock::duration default_idle_timeout = std::chrono::seconds(10);

  explicit BlockingPool(std::size_t max_threads = default_max_threads,
                        std::chrono::steady_clock::duration idle_timeout = default_idle_timeout);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs everything already posted, then joins every thread.
  ~BlockingPool();

  // Runs `job` on a pool thread. An exception thrown by the job is dropped.
  void post(std::function<void()> job);

  // Runs `f` on a pool thread and resumes the caller on its own executor with f's result; an
  // exception thrown by `f` is rethrown to the caller.
  template <class F>
  asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> run(F f);

  // Live threads, busy or idle.
  std::size_t thread_count() const;
  // Threads waiting for work.
  std::size_t idle_count() const;
  std::size_t max_threads() const noexcept { return max_threads_; }

 private:
  using Job = std::move_only_function<void()>;

  void submit(Job job);
  void worker(std::list<std::thread>::iterator self);
  void join_finished();

  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration idle_timeout_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_exited_;
  std::deque<Job> jobs_;
  std::list<std::thread> threads_;   // running workers
  std::list<std::thread> finished_;  // workers that returned, waiting to be joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pool.
BlockingPool& blocking_pool();

template <class F>
asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> BlockingPool::run(F f) {
  using R = std::decay_t<std::invoke_result_t<F&>>;
  auto launch = [this, &f](auto handler) {
    // Holding work keeps the caller's executor from running out of work while f runs.
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    submit([f = std::move(f), handler = std::move(handler), executor]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          f();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      } else {
        std::optional<R> result;
        try {
          result.emplace(f());
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
          std::move(handler)(error, std::move(result));
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(launch, asio::use_awaitable);
  } else {
    auto result =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
            launch, asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace lindevar::runtime
