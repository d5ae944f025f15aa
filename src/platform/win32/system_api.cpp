// The process's port where there is no Win32: one emulation for the whole process.
#include "platform/win32/emulated_win32.hpp"

namespace lindevar::platform::win32 {

EmulatedWin32& system_emulation() {
  static EmulatedWin32 emulation;
  return emulation;
}

Win32Api& system_api() { return system_emulation(); }

}  // namespace lindevar::platform::win32
