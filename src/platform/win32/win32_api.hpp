#pragma once

// The Win32 clipboard, window-message and global-memory functions the clipboard code uses, as one
// port: the real functions on Windows, an in-process emulation with Windows' semantics elsewhere
// and in tests. Handles are plain integers so that no Windows header leaks into portable code;
// UTF-16 is char16_t (wchar_t is 32 bits on Linux). Names and results follow the Win32 functions:
// a failing call returns 0/false/nullptr and sets the thread's last error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lindevar::platform::win32 {

using Hwnd = std::uintptr_t;
using HGlobal = std::uintptr_t;
using HInstance = std::uintptr_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

inline constexpr std::uint32_t kCfBitmap = 2;
inline constexpr std::uint32_t kCfDib = 8;
inline constexpr std::uint32_t kCfUnicodeText = 13;
inline constexpr std::uint32_t kCfHdrop = 15;
inline constexpr std::uint32_t kGmemMoveable = 0x0002;
inline constexpr Hwnd kHwndMessage = static_cast<Hwnd>(-3);  // HWND_MESSAGE

inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmClipboardUpdate = 0x031D;
inline constexpr std::uint32_t kWmApp = 0x8000;

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorClipboardNotOpen = 1418;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorAccessDenied = 5;

struct Msg {
  Hwnd hwnd = 0;
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};

class Win32Api;

// A window procedure. The port passes itself, so a procedure calls the same API its window lives in.
using WindowProc = LResult (*)(Win32Api& api, Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam);

struct WindowClass {
  std::uint32_t style = 0;
  WindowProc proc = nullptr;
  HInstance instance = 0;
  std::u16string class_name;
};

class Win32Api {
 public:
  virtual ~Win32Api() = default;

  // Clipboard.
  virtual bool OpenClipboard(Hwnd owner) = 0;
  virtual bool CloseClipboard() = 0;
  virtual bool EmptyClipboard() = 0;
  virtual std::uint32_t GetClipboardSequenceNumber() = 0;
  virtual bool IsClipboardFormatAvailable(std::uint32_t format) = 0;
  virtual HGlobal GetClipboardData(std::uint32_t format) = 0;
  virtual HGlobal SetClipboardData(std::uint32_t format, HGlobal memory) = 0;
  virtual std::uint32_t RegisterClipboardFormatW(std::u16string_view name) = 0;
  virtual bool AddClipboardFormatListener(Hwnd hwnd) = 0;
  virtual bool RemoveClipboardFormatListener(Hwnd hwnd) = 0;

  // Global memory.
  virtual HGlobal GlobalAlloc(std::uint32_t flags, std::size_t bytes) = 0;
  virtual void* GlobalLock(HGlobal memory) = 0;
  virtual bool GlobalUnlock(HGlobal memory) = 0;
  virtual std::size_t GlobalSize(HGlobal memory) = 0;
  virtual HGlobal GlobalFree(HGlobal memory) = 0;  // 0 on success, as the real function

  // Windows and messages.
  virtual HInstance GetModuleHandleW() = 0;  // of the program itself (a null module name)
  virtual std::uint16_t RegisterClassW(const WindowClass& window_class) = 0;
  virtual Hwnd CreateWindowExW(std::uint32_t ex_style, std::u16string_view class_name, std::u16string_view window_name,
                               std::uint32_t style, int x, int y, int width, int height, Hwnd parent,
                               HInstance instance) = 0;
  virtual bool DestroyWindow(Hwnd hwnd) = 0;
  virtual LResult DefWindowProcW(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) = 0;
  // >0 a message, 0 WM_QUIT, -1 an error; every window of the calling thread, no filter.
  virtual int GetMessageW(Msg& message) = 0;
  virtual bool TranslateMessage(const Msg& message) = 0;
  virtual LResult DispatchMessageW(const Msg& message) = 0;
  virtual bool PostMessageW(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) = 0;
  virtual void PostQuitMessage(int exit_code) = 0;

  // Errors.
  virtual std::uint32_t GetLastError() = 0;
  virtual void SetLastError(std::uint32_t error) = 0;
  // The system's message for an HRESULT (FormatMessageW from the system table, inserts ignored,
  // language 0), as the system writes it; nullopt when it has none.
  virtual std::optional<std::u16string> FormatMessageW(std::uint32_t hresult) = 0;
};

// HRESULT_FROM_WIN32.
constexpr std::uint32_t hresult_from_win32(std::uint32_t error) {
  return error == 0 || (error & 0x80000000u) ? error : (error & 0x0000FFFFu) | (7u << 16) | 0x80000000u;
}

// The process's own API: the real functions on Windows, one process-wide emulation elsewhere.
Win32Api& system_api();

}  // namespace lindevar::platform::win32
