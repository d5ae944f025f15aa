/*
 * Test support that records window messages, pumps a thread's queue under a time limit, and moves
 * bytes and text through global memory and the clipboard. Windows of a registered recording class
 * send their messages to one process-wide list, which tests query by API object, window and
 * message. The list is shared by all threads, so a single mutex guards it. Clipboard writes run on
 * a second thread, and an optional last message lets the caller's pump know that they are over.
 */
#include "unit/win32/port_test_support.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace lindevar::platform::win32::testing {
namespace {

std::mutex& seen_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Seen>& seen_list() {
  static std::vector<Seen> list;
  return list;
}

}  // namespace

LResult recording_proc(Win32Api& api, Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  if (message == kWmDestroy || message == kWmClose || message == kWmClipboardUpdate || message >= kWmApp) {
    // The lock ends with this block, before DefWindowProcW: default handling of WM_CLOSE destroys
    // the window, which re-enters this procedure with WM_DESTROY, and the mutex is not recursive.
    std::lock_guard lock(seen_mutex());
    seen_list().push_back(Seen{&api, hwnd, message, wparam, lparam, std::this_thread::get_id()});
  }
  return api.DefWindowProcW(hwnd, message, wparam, lparam);
}

std::vector<Seen> seen(const Win32Api& api, Hwnd hwnd, std::uint32_t message) {
  std::lock_guard lock(seen_mutex());
  std::vector<Seen> result;
  for (const auto& s : seen_list()) {
    if (s.api == &api && s.hwnd == hwnd && s.message == message) result.push_back(s);
  }
  return result;
}

void forget_seen(const Win32Api& api) {
  std::lock_guard lock(seen_mutex());
  // Entries are matched by address, so leftovers would also match a later API object placed at the
  // same address.
  std::erase_if(seen_list(), [&](const Seen& s) { return s.api == &api; });
}

std::u16string unique_class_name() {
  static std::atomic<int> counter{0};
  const std::string number = std::to_string(++counter);
  std::u16string name = u"Lindevar.PortTest.";
  name.append(number.begin(), number.end());
  return name;
}

std::u16string register_recording_class(Win32Api& api) {
  WindowClass window_class;
  window_class.proc = recording_proc;
  window_class.instance = api.GetModuleHandleW();
  window_class.class_name = unique_class_name();
  return api.RegisterClassW(window_class) != 0 ? window_class.class_name : std::u16string();
}

TestWindow::TestWindow(Win32Api& api, std::u16string_view class_name) : api_(api) {
  hwnd_ = api_.CreateWindowExW(0, class_name, u"", 0, 0, 0, 0, 0, kHwndMessage, api_.GetModuleHandleW());
}

TestWindow::~TestWindow() { destroy(); }

void TestWindow::destroy() {
  if (hwnd_ != 0) api_.DestroyWindow(hwnd_);
  hwnd_ = 0;
}

bool pump_until(Win32Api& api, Hwnd wake, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::atomic<bool> timed_out{false};
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers a pump that finished before this wait began, as well as spurious
    // wakeups.
    if (!finished_cv.wait_for(lock, limit, [&] { return finished; })) {
      // Set before posting, so the pump sees the flag once the wake message gets it out of
      // GetMessageW.
      timed_out = true;
      api.PostMessageW(wake, kWmWake, 0, 0);
    }
  });
  bool ok = true;
  while (!done()) {
    // Tested after done(), so a condition met by the last dispatch still counts as success when
    // the limit has passed.
    if (timed_out) {
      ok = false;
      break;
    }
    Msg message;
    if (api.GetMessageW(message) <= 0) {
      ok = false;
      break;
    }
    api.TranslateMessage(message);
    api.DispatchMessageW(message);
  }
  {
    // Changing the flag under the mutex keeps the notification from falling between the watchdog's
    // check and its sleep, which would cost the full limit.
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_cv.notify_all();
  // The watchdog uses this function's locals by reference, so it must end before they do.
  watchdog.join();
  return ok;
}

HGlobal make_block(Win32Api& api, const void* bytes, std::size_t size) {
  const HGlobal memory = api.GlobalAlloc(kGmemMoveable, size);
  if (memory == 0) return 0;
  void* data = api.GlobalLock(memory);
  if (data == nullptr) {
    api.GlobalFree(memory);
    return 0;
  }
  if (size != 0) std::memcpy(data, bytes, size);
  api.GlobalUnlock(memory);
  return memory;
}

HGlobal make_text_block(Win32Api& api, std::u16string_view text) {
  std::u16string terminated(text);
  terminated.push_back(u'\0');
  return make_block(api, terminated.data(), terminated.size() * sizeof(char16_t));
}

std::vector<std::uint8_t> block_bytes(Win32Api& api, HGlobal memory) {
  // GlobalSize may exceed the size requested, so the result can carry extra bytes at the end.
  const std::size_t size = api.GlobalSize(memory);
  const void* data = api.GlobalLock(memory);
  if (data == nullptr) return {};
  std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  api.GlobalUnlock(memory);
  return bytes;
}

std::u16string clipboard_text(Win32Api& api) {
  const auto bytes = block_bytes(api, api.GetClipboardData(kCfUnicodeText));
  std::u16string text;
  // An odd last byte is ignored: 5 bytes give units at 0 and 2 only.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t unit;
    std::memcpy(&unit, &bytes[i], sizeof unit);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

int write_text_elsewhere(Win32Api& api, std::u16string_view class_name, std::u16string_view text, int changes,
                         Hwnd sentinel_to, std::uint32_t sentinel_message) {
  int written = 0;
  std::thread other([&] {
    // Windows wants an owner window for SetClipboardData after EmptyClipboard.
    TestWindow owner(api, class_name);
    for (int i = 0; i < changes; ++i) {
      if (!api.OpenClipboard(owner.hwnd())) continue;
      const HGlobal block = make_text_block(api, text);
      // A successful SetClipboardData hands the block to the system; only a block that was not
      // taken is freed here.
      if (api.EmptyClipboard() && block != 0 && api.SetClipboardData(kCfUnicodeText, block) != 0) {
        ++written;
      } else if (block != 0) {
        api.GlobalFree(block);
      }
      api.CloseClipboard();
    }
    if (sentinel_to != 0) api.PostMessageW(sentinel_to, sentinel_message, 0, 0);
  });
  // Joining first makes the plain counter safe to read.
  other.join();
  return written;
}

}  // namespace lindevar::platform::win32::testing
