#pragma once

namespace lindevar::app {

// The Windows program: the same start-up as on Linux with the Windows parts (Credential Manager,
// the system's HTTP transport, the Win32 clipboard and shell). Ends the process with the shell's
// exit code; returns only the code of a start-up that failed before the shell ran.
int run_windows();

}  // namespace lindevar::app
