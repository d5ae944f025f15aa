// The port on Windows: each method is the Win32 function of the same name.
#include <windows.h>

#include <mutex>
#include <unordered_map>

#include "platform/win32/win32_api.hpp"

namespace lindevar::platform::win32 {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected on Windows");

HWND to_hwnd(Hwnd hwnd) { return reinterpret_cast<HWND>(hwnd); }
HGLOBAL to_hglobal(HGlobal memory) { return reinterpret_cast<HGLOBAL>(memory); }

// Win32 wants zero-terminated names; the views handed in need not be.
std::wstring terminated(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// The portable procedure of each class this process registered, by class atom. Filled before the
// class's first window exists and never shrunk, so a window always finds its procedure. Never
// destroyed: listener threads still dispatching at exit use them.
std::mutex& procedures_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::unordered_map<ATOM, WindowProc>& procedures() {
  static auto* const map = new std::unordered_map<ATOM, WindowProc>;
  return *map;
}

LRESULT CALLBACK trampoline(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  const auto atom = static_cast<ATOM>(GetClassLongPtrW(hwnd, GCW_ATOM));
  WindowProc proc = nullptr;
  {
    std::lock_guard lock(procedures_mutex());
    if (auto it = procedures().find(atom); it != procedures().end()) proc = it->second;
  }
  if (proc == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  return proc(system_api(), reinterpret_cast<Hwnd>(hwnd), message, wparam, lparam);
}

MSG to_msg(const Msg& message) {
  MSG msg{};
  msg.hwnd = to_hwnd(message.hwnd);
  msg.message = message.message;
  msg.wParam = message.wparam;
  msg.lParam = message.lparam;
  return msg;
}

class RealWin32 final : public Win32Api {
 public:
  bool OpenClipboard(Hwnd owner) override { return ::OpenClipboard(to_hwnd(owner)) != FALSE; }
  bool CloseClipboard() override { return ::CloseClipboard() != FALSE; }
  bool EmptyClipboard() override { return ::EmptyClipboard() != FALSE; }
  std::uint32_t GetClipboardSequenceNumber() override { return ::GetClipboardSequenceNumber(); }
  bool IsClipboardFormatAvailable(std::uint32_t format) override {
    return ::IsClipboardFormatAvailable(format) != FALSE;
  }
  HGlobal GetClipboardData(std::uint32_t format) override {
    return reinterpret_cast<HGlobal>(::GetClipboardData(format));
  }
  HGlobal SetClipboardData(std::uint32_t format, HGlobal memory) override {
    return reinterpret_cast<HGlobal>(::SetClipboardData(format, reinterpret_cast<HANDLE>(memory)));
  }
  std::uint32_t RegisterClipboardFormatW(std::u16string_view name) override {
    return ::RegisterClipboardFormatW(terminated(name).c_str());
  }
  bool AddClipboardFormatListener(Hwnd hwnd) override { return ::AddClipboardFormatListener(to_hwnd(hwnd)) != FALSE; }
  bool RemoveClipboardFormatListener(Hwnd hwnd) override {
    return ::RemoveClipboardFormatListener(to_hwnd(hwnd)) != FALSE;
  }

  HGlobal GlobalAlloc(std::uint32_t flags, std::size_t bytes) override {
    return reinterpret_cast<HGlobal>(::GlobalAlloc(flags, bytes));
  }
  void* GlobalLock(HGlobal memory) override { return ::GlobalLock(to_hglobal(memory)); }
  bool GlobalUnlock(HGlobal memory) override { return ::GlobalUnlock(to_hglobal(memory)) != FALSE; }
  std::size_t GlobalSize(HGlobal memory) override { return ::GlobalSize(to_hglobal(memory)); }
  HGlobal GlobalFree(HGlobal memory) override { return reinterpret_cast<HGlobal>(::GlobalFree(to_hglobal(memory))); }

  HInstance GetModuleHandleW() override { return reinterpret_cast<HInstance>(::GetModuleHandleW(nullptr)); }

  std::uint16_t RegisterClassW(const WindowClass& window_class) override {
    const std::wstring name = terminated(window_class.class_name);
    WNDCLASSW wc{};
    wc.style = window_class.style;
    wc.lpfnWndProc = trampoline;
    wc.hInstance = reinterpret_cast<HINSTANCE>(window_class.instance);
    wc.lpszClassName = name.c_str();
    // Held across the call so that no window of the new class can look up its procedure first.
    std::lock_guard lock(procedures_mutex());
    const ATOM atom = ::RegisterClassW(&wc);
    if (atom != 0) procedures()[atom] = window_class.proc;
    return atom;
  }

  Hwnd CreateWindowExW(std::uint32_t ex_style, std::u16string_view class_name, std::u16string_view window_name,
                       std::uint32_t style, int x, int y, int width, int height, Hwnd parent,
                       HInstance instance) override {
    const std::wstring cls = terminated(class_name);
    const std::wstring title = terminated(window_name);
    return reinterpret_cast<Hwnd>(::CreateWindowExW(ex_style, cls.c_str(), title.c_str(), style, x, y, width, height,
                                                    to_hwnd(parent), nullptr, reinterpret_cast<HINSTANCE>(instance),
                                                    nullptr));
  }
  bool DestroyWindow(Hwnd hwnd) override { return ::DestroyWindow(to_hwnd(hwnd)) != FALSE; }
  LResult DefWindowProcW(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) override {
    return ::DefWindowProcW(to_hwnd(hwnd), message, wparam, lparam);
  }
  int GetMessageW(Msg& message) override {
    MSG msg{};
    const BOOL result = ::GetMessageW(&msg, nullptr, 0, 0);
    if (result == -1) return -1;
    message = Msg{reinterpret_cast<Hwnd>(msg.hwnd), msg.message, msg.wParam, msg.lParam};
    return result == 0 ? 0 : 1;
  }
  bool TranslateMessage(const Msg& message) override {
    const MSG msg = to_msg(message);
    return ::TranslateMessage(&msg) != FALSE;
  }
  LResult DispatchMessageW(const Msg& message) override {
    const MSG msg = to_msg(message);
    return ::DispatchMessageW(&msg);
  }
  bool PostMessageW(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) override {
    return ::PostMessageW(to_hwnd(hwnd), message, wparam, lparam) != FALSE;
  }
  void PostQuitMessage(int exit_code) override { ::PostQuitMessage(exit_code); }

  std::uint32_t GetLastError() override { return ::GetLastError(); }
  void SetLastError(std::uint32_t error) override { ::SetLastError(error); }

  std::optional<std::u16string> FormatMessageW(std::uint32_t hresult) override {
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, hresult, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
      if (buffer != nullptr) ::LocalFree(buffer);
      return std::nullopt;
    }
    std::u16string text(reinterpret_cast<const char16_t*>(buffer), length);
    ::LocalFree(buffer);
    return text;
  }
};

}  // namespace

Win32Api& system_api() {
  static RealWin32* const api = new RealWin32;
  return *api;
}

}  // namespace lindevar::platform::win32
