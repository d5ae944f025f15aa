#pragma once

#include <cstdint>

#include "platform/win32/win32_api.hpp"
#include "util/result.hpp"

namespace lindevar::shell {

// A hidden message-only window of `api`, standing for a shell window where the shell's own windows
// are not Win32 windows (the GTK and headless shells): clipboard writes then have an owner, as on
// Windows. It belongs to the calling thread.
Result<platform::win32::Hwnd> create_owner_window(platform::win32::Win32Api& api);

}  // namespace lindevar::shell
