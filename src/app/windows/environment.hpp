#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lindevar::app {

// A variable's UTF-16 value as UTF-8; nullopt for an unset variable and for one with unpaired
// surrogates, which cannot be read as Unicode and so counts as unset.
std::optional<std::string> environment_value_as_utf8(std::optional<std::u16string_view> value);

// LINDEVAR_DEVICE_API_URL as the Windows environment holds it (UTF-16), through the rule above.
std::optional<std::string> read_windows_device_api_url();

}  // namespace lindevar::app
