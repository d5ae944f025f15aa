#pragma once

#include "app/app_state.hpp"

namespace lindevar::app {

// The background services of the real program. The clipboard runtime runs on the process's own
// Win32 API (the emulation on Linux); the device-event stream is not part of it yet.
BackgroundServices system_background_services();

}  // namespace lindevar::app
