#pragma once

// The system's own words for a Win32 error code, as every Windows part of the program reports
// them: FormatMessageW from the system's table in the user's language, inserts ignored, turned
// into UTF-8 (the ANSI forms would hand the page the bytes of the user's code page, which on a
// Russian system are not UTF-8).

#include <cstdint>
#include <optional>
#include <string>

namespace lindevar::platform {

// The message without its trailing line breaks and final full stop; nullopt when the system has
// none for the code (or it cannot be converted).
std::optional<std::string> system_message(std::uint32_t code);

// The message, or "error N" when the system has none.
std::string system_error_text(std::uint32_t code);

}  // namespace lindevar::platform
