#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lindevar::app {

// Build-time settings: the device service's address, and a local one for a build without it.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://devices.lindevar.app/devices-api";
inline constexpr std::string_view kLocalApiBaseUrl = "http://127.0.0.1:3100";

// The value of LINDEVAR_DEVICE_API_URL when it is set, readable as Unicode and not blank (taken as
// it stands, blanks included); otherwise the build-time default, or the local URL when that is blank.
std::string device_api_base_url(std::optional<std::string_view> environment_value,
                                std::string_view default_url = kDefaultApiBaseUrl);

// The variable as the process sees it (nullopt when unset).
std::optional<std::string> read_device_api_url_variable();

}  // namespace lindevar::app
