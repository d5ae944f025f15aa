#include <windows.h>

#include "app/windows/run_windows.hpp"

// A GUI-subsystem program: no console, no command-line arguments read.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return lindevar::app::run_windows(); }
