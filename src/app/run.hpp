#pragma once

namespace lindevar::app {

// The whole program: picks the device-API address, builds the application context on a start-up
// thread, and runs the window shell until the tray's exit item. Returns the process's exit code.
int run();

}  // namespace lindevar::app
