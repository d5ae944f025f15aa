/*
 * Each override hands its arguments unchanged to the wrapped object and returns that object's
 * result, so a subclass differs from it just where it replaces a method. The one piece of state is
 * a reference to that object, which keeps clipboard, memory and window state behind a single
 * instance.
 */
#pragma once

// Passes every call on to another Win32Api; a test overrides the one call whose result the
// emulation cannot produce (an odd GlobalSize, a message with unusual white space).

#include "platform/win32/win32_api.hpp"

namespace lindevar::clipboard::test {

namespace w = platform::win32;

// Replacing a method here affects callers that hold this wrapper. Calls the wrapped object makes
// on itself stay inside it and do not come back through the override.
class ForwardingWin32 : public w::Win32Api {
 public:
  // The wrapped object is borrowed, so it must outlive this one.
  explicit ForwardingWin32(w::Win32Api& inner) : inner_(inner) {}

  bool OpenClipboard(w::Hwnd owner) override { return inner_.OpenClipboard(owner); }
  bool CloseClipboard() override { return inner_.CloseClipboard(); }
  bool EmptyClipboard() override { return inner_.EmptyClipboard(); }
  std::uint32_t GetClipboardSequenceNumber() override { return inner_.GetClipboardSequenceNumber(); }
  bool IsClipboardFormatAvailable(std::uint32_t format) override { return inner_.IsClipboardFormatAvailable(format); }
  w::HGlobal GetClipboardData(std::uint32_t format) override { return inner_.GetClipboardData(format); }
  // The result goes back untouched because it settles ownership: under the Win32 contract the
  // system owns the memory after success, and the caller still has to free it after a failure.
  w::HGlobal SetClipboardData(std::uint32_t format, w::HGlobal memory) override {
    return inner_.SetClipboardData(format, memory);
  }
  std::uint32_t RegisterClipboardFormatW(std::u16string_view name) override {
    return inner_.RegisterClipboardFormatW(name);
  }
  bool AddClipboardFormatListener(w::Hwnd hwnd) override { return inner_.AddClipboardFormatListener(hwnd); }
  bool RemoveClipboardFormatListener(w::Hwnd hwnd) override { return inner_.RemoveClipboardFormatListener(hwnd); }
  w::HGlobal GlobalAlloc(std::uint32_t flags, std::size_t bytes) override { return inner_.GlobalAlloc(flags, bytes); }
  void* GlobalLock(w::HGlobal memory) override { return inner_.GlobalLock(memory); }
  bool GlobalUnlock(w::HGlobal memory) override { return inner_.GlobalUnlock(memory); }
  std::size_t GlobalSize(w::HGlobal memory) override { return inner_.GlobalSize(memory); }
  w::HGlobal GlobalFree(w::HGlobal memory) override { return inner_.GlobalFree(memory); }
  w::HInstance GetModuleHandleW() override { return inner_.GetModuleHandleW(); }
  std::uint16_t RegisterClassW(const w::WindowClass& window_class) override {
    return inner_.RegisterClassW(window_class);
  }
  w::Hwnd CreateWindowExW(std::uint32_t ex_style, std::u16string_view class_name, std::u16string_view window_name,
                          std::uint32_t style, int x, int y, int width, int height, w::Hwnd parent,
                          w::HInstance instance) override {
    return inner_.CreateWindowExW(ex_style, class_name, window_name, style, x, y, width, height, parent, instance);
  }
  bool DestroyWindow(w::Hwnd hwnd) override { return inner_.DestroyWindow(hwnd); }
  w::LResult DefWindowProcW(w::Hwnd hwnd, std::uint32_t message, w::WParam wparam, w::LParam lparam) override {
    return inner_.DefWindowProcW(hwnd, message, wparam, lparam);
  }
  // The int must not be narrowed to bool: Win32 uses 0 for the quit message and -1 for an error.
  int GetMessageW(w::Msg& message) override { return inner_.GetMessageW(message); }
  bool TranslateMessage(const w::Msg& message) override { return inner_.TranslateMessage(message); }
  w::LResult DispatchMessageW(const w::Msg& message) override { return inner_.DispatchMessageW(message); }
  bool PostMessageW(w::Hwnd hwnd, std::uint32_t message, w::WParam wparam, w::LParam lparam) override {
    return inner_.PostMessageW(hwnd, message, wparam, lparam);
  }
  void PostQuitMessage(int exit_code) override { inner_.PostQuitMessage(exit_code); }
  // The error code lives in the wrapped object, so an override that fakes a failure has to store
  // its code through SetLastError for callers to read it here.
  std::uint32_t GetLastError() override { return inner_.GetLastError(); }
  void SetLastError(std::uint32_t error) override { inner_.SetLastError(error); }
  std::optional<std::u16string> FormatMessageW(std::uint32_t hresult) override {
    return inner_.FormatMessageW(hresult);
  }

 private:
  w::Win32Api& inner_;
};

}  // namespace lindevar::clipboard::test
