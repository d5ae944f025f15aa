#pragma once

#include <functional>

#include "core/background_services.hpp"
#include "network/websocket.hpp"

namespace lindevar::app {

struct SystemServiceOptions {
  // Called on the run time once a clipboard runtime's task has ended (it may run on after its
  // handle is gone).
  std::function<void()> on_runtime_end;
  network::WebSocketOptions websocket;
};

// The background services of the real program: the device-event stream over the system's
// WebSocket transport (none where no transport is built) and the clipboard runtime on the
// shell's Win32 API.
core::BackgroundServices system_background_services(SystemServiceOptions options = {});

}  // namespace lindevar::app
