#pragma once

// A listener with its bridge, as the clipboard runtime runs them, and the runtime side's count of
// the notifications that reached it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "clipboard/clipboard_listener.hpp"
#include "runtime/channel.hpp"

namespace lindevar::clipboard::test {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 20s;    // a hang is a failure, not a stuck run; a busy machine is not
inline constexpr auto kQuietSpell = 100ms;  // long enough for a stray notification to show up

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ListenerHarness {
 public:
  explicit ListenerHarness(platform::win32::Win32Api& api) {
    auto [notify, notifications] = make_blocking_channel<ClipboardChange>();
    auto [forward, runtime_side] = runtime::make_unbounded_channel<ClipboardChange>();
    runtime_.emplace(std::move(runtime_side));
    auto started = start_clipboard_listener(api, std::move(notify));
    if (started) {
      listener.emplace(std::move(*started));
    } else {
      error = started.error();
    }
    auto done = std::make_shared<std::promise<void>>();
    bridge_ended_ = done->get_future();
    bridge_ = std::thread([rx = std::move(notifications), tx = std::move(forward), done]() mutable {
      clipboard_bridge_thread(std::move(rx), std::move(tx));
      done->set_value();
    });
  }
  ListenerHarness(const ListenerHarness&) = delete;
  ListenerHarness& operator=(const ListenerHarness&) = delete;
  ~ListenerHarness() {
    if (listener) stop_clipboard_listener(std::move(*listener));
    // A bridge that outlives its listener is a failure; it owns all it uses, so it may be left.
    if (bridge_ended()) {
      bridge_.join();
    } else {
      ADD_FAILURE() << "the bridge did not end with its listener";
      bridge_.detach();
    }
  }

  platform::win32::Hwnd hwnd() const { return listener ? listener->hwnd : 0; }

  // Notifications the runtime side has received so far.
  int received() {
    while (runtime_->try_recv()) ++received_;
    return received_;
  }
  // Waits until `n` notifications have arrived, then for a quiet spell to show there are no more.
  void expect_exactly(int n) {
    EXPECT_TRUE(eventually([&] { return received() >= n; })) << "only " << received_ << " of " << n;
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_EQ(received(), n);
  }
  bool bridge_ended(std::chrono::milliseconds limit = kPatience) {
    return bridge_ended_.wait_for(limit) == std::future_status::ready;
  }

  std::optional<ClipboardListener> listener;
  std::string error;

 private:
  std::optional<runtime::ChannelReceiver<ClipboardChange>> runtime_;
  int received_ = 0;
  std::future<void> bridge_ended_;
  std::thread bridge_;
};

}  // namespace lindevar::clipboard::test
