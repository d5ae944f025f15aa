#pragma once

#include "shell/shell.hpp"

namespace lindevar::commands {

// The command table: matches the call's name byte for byte and starts that command's body on the
// asynchronous run time. False for an unknown name (the shell then answers with its not-found
// rejection). Runs on the main thread and never waits.
bool dispatch_command(const shell::AppHandlePtr& app, shell::Invocation call);

}  // namespace lindevar::commands
