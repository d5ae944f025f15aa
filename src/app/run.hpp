#pragma once

namespace lindevar::app {

// The whole program: picks the device-API address, builds the application context on a start-up
// thread, and runs the window shell until the tray's exit item. Ends the process with the shell's
// exit code; returns only the code of a start-up that failed before the shell ran.
int run();

}  // namespace lindevar::app
