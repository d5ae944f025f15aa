#pragma once

// An event stream running on a test's runtime over a real transport. The waits between attempts
// are recorded and skipped, so a reconnection follows as soon as the attempt before it has ended.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "network/event_stream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace lindevar::testing {

class RunningEventStream {
 public:
  RunningEventStream(runtime::Runtime& runtime, std::shared_ptr<network::WebSocketTransport> transport,
                     const std::string& base_url, const std::string& secret) {
    network::EventStreamOptions options;
    options.transport = std::move(transport);
    options.sleep = [this](std::chrono::seconds delay) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay.count());
      co_return;
    };
    network::EventDispatcher dispatch = [this](std::optional<json::Json> event) {
      if (!event) ++connections_;
    };
    auto [stop, stop_receiver] = runtime::make_watch<bool>(false);
    stop_.emplace(std::move(stop));
    auto stream = network::run_event_stream(network::ApiClient{base_url, nullptr, nullptr}, secret,
                                            std::move(stop_receiver), dispatch, options);
    boost::asio::co_spawn(
        runtime.executor(),
        [](boost::asio::awaitable<void> body, std::atomic<bool>* done) -> boost::asio::awaitable<void> {
          co_await std::move(body);
          *done = true;
        }(std::move(stream), &ended_),
        boost::asio::detached);
  }
  RunningEventStream(const RunningEventStream&) = delete;
  RunningEventStream& operator=(const RunningEventStream&) = delete;
  // The stream refers to this object: it must have ended first (a test checks stop() itself).
  ~RunningEventStream() { stop(); }

  // Connections announced to the dispatcher so far.
  int connections() const { return connections_; }
  // The waits between attempts, in seconds, in order.
  std::vector<long> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  // Raises the stop flag; true once the stream has ended.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    stop_->send(true);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ended_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long> delays_;
  std::atomic<int> connections_{0};
  std::atomic<bool> ended_{false};
  std::optional<runtime::WatchSender<bool>> stop_;
};

}  // namespace lindevar::testing
