#include "shell/owner_window.hpp"

#include <string>

namespace lindevar::shell {

namespace {

using namespace platform::win32;

LResult owner_window_proc(Win32Api& api, Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  // Nothing but the program itself may close it.
  if (message == kWmClose) return 0;
  return api.DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

Result<Hwnd> create_owner_window(Win32Api& api) {
  const HInstance instance = api.GetModuleHandleW();
  // A second registration in the same process fails harmlessly: the class exists.
  api.RegisterClassW({.style = 0, .proc = owner_window_proc, .instance = instance, .class_name = u"Lindevar.Owner.v1"});
  const Hwnd hwnd = api.CreateWindowExW(0, u"Lindevar.Owner.v1", u"", 0, 0, 0, 0, 0, kHwndMessage, instance);
  if (hwnd == 0) return fail("cannot create the owner window (error " + std::to_string(api.GetLastError()) + ")");
  return hwnd;
}

}  // namespace lindevar::shell
