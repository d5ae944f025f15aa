#pragma once

// Helpers shared by the port's tests: a recording window procedure, a test window class, a
// message pump that cannot hang, and "another program" writing the clipboard from its own thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win32/win32_api.hpp"

namespace lindevar::platform::win32::testing {

// Posted by the pump's watchdog to wake a GetMessageW that waits too long.
inline constexpr std::uint32_t kWmWake = kWmApp + 0x7E;

struct Seen {
  const Win32Api* api = nullptr;
  Hwnd hwnd = 0;
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  std::thread::id thread;
};

// Records WM_DESTROY, WM_CLOSE, WM_CLIPBOARDUPDATE and every WM_APP message, then hands the
// message to DefWindowProcW.
LResult recording_proc(Win32Api& api, Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam);
std::vector<Seen> seen(const Win32Api& api, Hwnd hwnd, std::uint32_t message);
void forget_seen(const Win32Api& api);

// A class name no other test of this process has used.
std::u16string unique_class_name();
// Registers a class with recording_proc under a new name; returns the name (empty on failure).
std::u16string register_recording_class(Win32Api& api);

// A message-only window of the calling thread, destroyed with the object (on the same thread).
class TestWindow {
 public:
  TestWindow(Win32Api& api, std::u16string_view class_name);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  Hwnd hwnd() const { return hwnd_; }
  void destroy();

 private:
  Win32Api& api_;
  Hwnd hwnd_ = 0;
};

// Pumps the calling thread's messages until `done` holds (checked after each dispatch);
// false when `limit` passed first or GetMessageW ended. `wake` must be a window of this thread.
bool pump_until(Win32Api& api, Hwnd wake, const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// A movable block holding `bytes`; 0 when allocating or locking failed.
HGlobal make_block(Win32Api& api, const void* bytes, std::size_t size);
HGlobal make_text_block(Win32Api& api, std::u16string_view text);  // with a zero unit
// The bytes of a block (GlobalSize of them); empty when it cannot be locked.
std::vector<std::uint8_t> block_bytes(Win32Api& api, HGlobal memory);
// CF_UNICODETEXT up to its first zero unit; the clipboard must be open by the caller.
std::u16string clipboard_text(Win32Api& api);

// On a new thread with an owner window of its own: `changes` times open, empty, set `text`,
// close. Returns how many rounds succeeded. Then, when `sentinel_to` is given, posts
// `sentinel_message` to it, which arrives after every notification those rounds caused.
int write_text_elsewhere(Win32Api& api, std::u16string_view class_name, std::u16string_view text, int changes = 1,
                         Hwnd sentinel_to = 0, std::uint32_t sentinel_message = 0);

}  // namespace lindevar::platform::win32::testing
