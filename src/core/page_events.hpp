#pragma once

#include <string_view>

// The names of the events the program emits to its page.
namespace lindevar::core {

inline constexpr std::string_view kClipboardWatchingChanged = "clipboard-watching-changed";
inline constexpr std::string_view kDeviceEvent = "device-event";
inline constexpr std::string_view kFileProgressEvent = "file-progress";

}  // namespace lindevar::core
