// The process's port where there is no Win32: one emulation for the whole process.
#include "platform/win32/emulated_win32.hpp"

namespace lindevar::platform::win32 {

// Never destroyed: threads the program leaves running at exit (the clipboard listener and its
// bridge) may still be inside it while static objects are torn down.
EmulatedWin32& system_emulation() {
  static EmulatedWin32* const emulation = new EmulatedWin32;
  return *emulation;
}

Win32Api& system_api() { return system_emulation(); }

}  // namespace lindevar::platform::win32
