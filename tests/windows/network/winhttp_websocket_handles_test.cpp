// The WinHTTP WebSocket connection's handles against a fake WinHTTP that reuses handle values at
// once: however receives, completions, cancellations and drops interleave, no call is made with a
// value that is closed, and no handle is closed under a call.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "network/websocket/winhttp/winhttp_websocket_handles.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace lindevar::network::winhttp {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Kind = WebSocketItem::Kind;

// WinHTTP's calls in asynchronous mode as the handles make them, with what the real one leaves to
// chance made likely: a closed handle's value is handed out again at once (the lowest free one,
// as Wine does), calls linger, and completions come from a thread of their own at any moment.
// A call with a value that is not open, or a close while a call with the value is under way, is
// noted as a fault.
class FakeWinHttp {
 public:
  FakeWinHttp() : network_([this] { complete_receives(); }) {}
  ~FakeWinHttp() {
    stop_ = true;
    network_.join();
  }

  WebSocketCalls calls() {
    return {.receive = [this](HINTERNET h, void* buffer, DWORD size) { return receive(h, buffer, size); },
            .complete_upgrade = [this](HINTERNET h, DWORD_PTR context) { return complete_upgrade(h, context); },
            .set_option = [this](HINTERNET h, DWORD option, void* buffer,
                                 DWORD size) { return set_option(h, option, buffer, size); },
            .close = [this](HINTERNET h) { return close(h); }};
  }
  // A handle of the test's own, as WinHttpConnect and WinHttpOpenRequest make them.
  HINTERNET open() {
    std::lock_guard lock(mutex_);
    return open_locked(0);
  }
  std::vector<std::string> faults() {
    std::lock_guard lock(mutex_);
    return faults_;
  }
  // Handles open, or closed with their last callback still to come.
  int live() {
    std::lock_guard lock(mutex_);
    return live_;
  }
  int cancelled() const { return cancelled_; }
  int reused() const { return reused_; }

 private:
  struct Handle {
    std::uintptr_t value = 0;
    int serial = 0;  // unique, unlike the value
    DWORD_PTR context = 0;
    bool open = true;
    int calls = 0;      // calls with it under way
    int callbacks = 0;  // callbacks for it under way
    void* buffer = nullptr;  // the pending receive's
    DWORD size = 0;
    int sent = 0;
    std::string rest;  // of a message sent in two pieces
  };
  using HandlePtr = std::shared_ptr<Handle>;

  static HINTERNET as_handle(std::uintptr_t value) { return reinterpret_cast<HINTERNET>(value); }

  HINTERNET open_locked(DWORD_PTR context) {
    std::uintptr_t value = 1;
    while (open_.count(value)) ++value;
    if (value <= highest_) ++reused_;
    highest_ = std::max(highest_, value);
    auto handle = std::make_shared<Handle>();
    handle->value = value;
    handle->serial = ++serials_;
    handle->context = context;
    open_[value] = handle;
    ++live_;
    return as_handle(value);
  }

  HandlePtr enter(HINTERNET h, const char* call) {
    std::lock_guard lock(mutex_);
    auto found = open_.find(reinterpret_cast<std::uintptr_t>(h));
    if (found == open_.end()) {
      faults_.push_back(std::string(call) + " with closed value " + std::to_string(reinterpret_cast<std::uintptr_t>(h)));
      return nullptr;
    }
    ++found->second->calls;
    return found->second;
  }
  void leave(Handle& handle) {
    linger();
    std::lock_guard lock(mutex_);
    --handle.calls;
  }
  void linger() {
    for (int i = random() % 40; i > 0; --i) std::this_thread::yield();
  }
  unsigned random() {
    std::lock_guard lock(random_mutex_);
    return random_();
  }

  DWORD receive(HINTERNET h, void* buffer, DWORD size) {
    auto handle = enter(h, "receive");
    if (!handle) return ERROR_INVALID_HANDLE;
    DWORD result = NO_ERROR;
    {
      std::lock_guard lock(mutex_);
      if (handle->buffer) {
        faults_.push_back("a second receive while one is pending");
        result = ERROR_INVALID_OPERATION;
      } else {
        handle->buffer = buffer;
        handle->size = size;
      }
    }
    leave(*handle);
    return result;
  }

  HINTERNET complete_upgrade(HINTERNET request, DWORD_PTR context) {
    auto handle = enter(request, "complete_upgrade");
    if (!handle) return nullptr;
    HINTERNET socket;
    {
      std::lock_guard lock(mutex_);
      socket = open_locked(context);
    }
    leave(*handle);
    return socket;
  }

  BOOL set_option(HINTERNET h, DWORD option, void* buffer, DWORD size) {
    auto handle = enter(h, "set_option");
    if (!handle) return FALSE;
    if (option == WINHTTP_OPTION_CONTEXT_VALUE && size == sizeof(DWORD_PTR)) {
      std::lock_guard lock(mutex_);
      handle->context = *static_cast<DWORD_PTR*>(buffer);
    }
    leave(*handle);
    return TRUE;
  }

  // Closing cancels a pending receive at once, from inside the call, as Wine does; the handle's
  // last callback waits for any other under way.
  BOOL close(HINTERNET h) {
    HandlePtr handle;
    bool cancel = false;
    {
      std::lock_guard lock(mutex_);
      auto found = open_.find(reinterpret_cast<std::uintptr_t>(h));
      if (found == open_.end()) {
        faults_.push_back("close of closed value " + std::to_string(reinterpret_cast<std::uintptr_t>(h)));
        return FALSE;
      }
      handle = found->second;
      if (handle->calls > 0) faults_.push_back("value " + std::to_string(handle->value) + " closed under a call");
      open_.erase(found);
      handle->open = false;
      cancel = std::exchange(handle->buffer, nullptr) != nullptr;
      ++handle->callbacks;
    }
    if (cancel) {
      ++cancelled_;
      fail_receive(*handle, ERROR_WINHTTP_OPERATION_CANCELLED);
    }
    callback_done(handle);
    return TRUE;
  }

  static void fail_receive(const Handle& handle, DWORD code) {
    WINHTTP_WEB_SOCKET_ASYNC_RESULT result{{0, code}, WINHTTP_WEB_SOCKET_RECEIVE_OPERATION};
    websocket_status_callback(as_handle(handle.value), handle.context, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result,
                              sizeof result);
  }

  void callback_done(const HandlePtr& handle) {
    {
      std::lock_guard lock(mutex_);
      if (--handle->callbacks > 0 || handle->open) return;
      --live_;
    }
    websocket_status_callback(as_handle(handle->value), handle->context, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING,
                              nullptr, 0);
  }

  // The server's side: each pending receive gets "<serial>#<count>" (now and then in two pieces),
  // or rarely a close frame or a cut connection.
  void complete_receives() {
    while (!stop_) {
      HandlePtr handle;
      {
        std::lock_guard lock(mutex_);
        std::vector<HandlePtr> waiting;
        for (auto& [value, open] : open_) {
          if (open->buffer) waiting.push_back(open);
        }
        if (!waiting.empty()) {
          handle = waiting[random_() % waiting.size()];
          ++handle->callbacks;
        }
      }
      if (handle) deliver(handle);
      linger();
    }
  }

  void deliver(const HandlePtr& handle) {
    void* buffer = nullptr;
    std::string piece;
    auto type = WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
    bool cut = false;
    {
      std::lock_guard lock(mutex_);
      // Closing may have cancelled the receive meanwhile.
      buffer = std::exchange(handle->buffer, nullptr);
      const unsigned roll = random_() % 40;
      if (!buffer) {
      } else if (!handle->rest.empty()) {
        piece = std::exchange(handle->rest, {});
      } else if (roll == 0) {
        type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
      } else if (roll == 1) {
        cut = true;
      } else {
        piece = std::to_string(handle->serial) + "#" + std::to_string(handle->sent++);
        if (roll % 4 == 0) {
          handle->rest = piece.substr(piece.size() / 2);
          piece.resize(piece.size() / 2);
          type = WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
        }
      }
      piece.resize(std::min<std::size_t>(piece.size(), handle->size));
    }
    if (cut) {
      fail_receive(*handle, ERROR_WINHTTP_CONNECTION_ERROR);
    } else if (buffer) {
      std::copy(piece.begin(), piece.end(), static_cast<char*>(buffer));
      WINHTTP_WEB_SOCKET_STATUS status{static_cast<DWORD>(piece.size()), type};
      websocket_status_callback(as_handle(handle->value), handle->context, WINHTTP_CALLBACK_STATUS_READ_COMPLETE,
                                &status, sizeof status);
    }
    callback_done(handle);
  }

  std::mutex mutex_;
  std::map<std::uintptr_t, HandlePtr> open_;
  std::vector<std::string> faults_;
  std::uintptr_t highest_ = 0;
  int serials_ = 0;
  int live_ = 0;
  std::atomic<int> cancelled_{0};
  std::atomic<int> reused_{0};
  std::mutex random_mutex_;
  std::minstd_rand random_{20240917};
  std::atomic<bool> stop_{false};
  std::thread network_;
};

// Connections one after another, each read until it ends, or given up at a random moment: a read
// cut short by a time-out (its receive then still pending), or the connection simply dropped.
// Problems with what was read come back as text.
asio::awaitable<std::vector<std::string>> read_connections(FakeWinHttp& fake, unsigned seed, int count,
                                                           std::vector<std::weak_ptr<WebSocketHandles>>& made) {
  std::minstd_rand random(seed);
  std::vector<std::string> problems;
  for (int i = 0; i < count; ++i) {
    auto handles = WebSocketHandles::create(fake.calls());
    made.push_back(handles);
    if (handles->adopt(fake.open(), fake.open()) != NO_ERROR || handles->complete_upgrade() != NO_ERROR) {
      problems.push_back("the upgrade failed");
      continue;
    }
    auto connection = make_winhttp_connection(std::move(handles));
    std::string serial;
    for (int expected = 0;; ++expected) {
      const unsigned roll = random() % 4;
      if (roll == 0) break;
      std::optional<WebSocketItem> item;
      if (roll == 1) {
        item = co_await runtime::with_timeout(std::chrono::microseconds(random() % 500), connection->next());
      } else {
        item = co_await connection->next();
      }
      if (!item || item->kind != Kind::text) break;
      // Each connection sees its own handle's messages, every one in order.
      const auto hash = item->data.find('#');
      if (serial.empty()) serial = item->data.substr(0, hash);
      if (item->data != serial + "#" + std::to_string(expected)) {
        problems.push_back("read " + item->data + " where " + serial + "#" + std::to_string(expected) + " was due");
        break;
      }
    }
  }
  co_return problems;
}

TEST(WinHttpWebSocketHandles, NoCallUsesAClosedHandleValueWhateverTheOrderOfReadsAndAborts) {
  constexpr int kReaders = 8;
  constexpr int kConnectionsEach = 400;
  FakeWinHttp fake;
  std::vector<std::vector<std::weak_ptr<WebSocketHandles>>> made(kReaders);
  {
    runtime::Runtime runtime(4);
    std::vector<std::future<std::vector<std::string>>> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.push_back(asio::co_spawn(runtime.executor(), read_connections(fake, 1000 + r, kConnectionsEach, made[r]),
                                       asio::use_future));
    }
    // One bound for them all, well within the test main's limit of a test; they take a few seconds.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto& reader : readers) {
      ASSERT_EQ(reader.wait_until(deadline), std::future_status::ready) << "a reader's connections did not end";
      EXPECT_EQ(reader.get(), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(fake.faults(), std::vector<std::string>{});
  // Every handle was closed and has made its last callback, which let go of its context.
  for (int i = 0; i < 500 && fake.live() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake.live(), 0);
  for (const auto& reader : made) {
    for (const auto& handles : reader) EXPECT_TRUE(handles.expired());
  }
  // What the test is about did happen, many times over.
  EXPECT_GT(fake.cancelled(), 100) << "few receives were pending when their handle was closed";
  EXPECT_GT(fake.reused(), 1000) << "few handle values were handed out again";
}

}  // namespace
}  // namespace lindevar::network::winhttp
