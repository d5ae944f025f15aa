#pragma once

#include <cstddef>
#include <functional>

#include "util/result.hpp"

namespace lindevar::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end. Fails only
// when the thread cannot be created; `work` then has not run.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace lindevar::platform
