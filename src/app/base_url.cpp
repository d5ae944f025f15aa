/*
 * Chooses the device service's address by falling through three sources, testing each for
 * blankness on a trimmed view but returning it untrimmed.
 */
#include "app/base_url.hpp"

#include <cstdlib>

#include "util/unicode.hpp"

namespace lindevar::app {

std::string device_api_base_url(std::optional<std::string_view> environment_value, std::string_view default_url) {
  if (environment_value && util::is_valid_utf8(*environment_value) &&
      !util::trim_white_space(*environment_value).empty()) {
    return std::string(*environment_value);
  }
  if (!util::trim_white_space(default_url).empty()) return std::string(default_url);
  return std::string(kLocalApiBaseUrl);
}

std::optional<std::string> read_device_api_url_variable() {
  const char* value = std::getenv("LINDEVAR_DEVICE_API_URL");
  if (!value) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

}  // namespace lindevar::app
