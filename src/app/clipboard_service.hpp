#pragma once

#include <functional>

#include "app/app_state.hpp"

namespace lindevar::app {

// The background services of the real program. The clipboard runtime runs on the shell's Win32
// API; the device-event stream is not part of it yet. `on_runtime_end`, when given, is called on
// the run time once a clipboard runtime's task has ended (it may run on after its handle is gone).
BackgroundServices system_background_services(std::function<void()> on_runtime_end = {});

}  // namespace lindevar::app
