/*
 * Reads the service address from the Windows environment and converts it to UTF-8, growing the
 * buffer until the value fits.
 */
#include "app/windows/environment.hpp"

#include <windows.h>

#include <vector>

#include "util/utf16.hpp"

namespace lindevar::app {

std::optional<std::string> environment_value_as_utf8(std::optional<std::u16string_view> value) {
  if (!value) return std::nullopt;
  auto text = util::utf16_to_utf8(*value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_windows_device_api_url() {
  const wchar_t* name = L"LINDEVAR_DEVICE_API_URL";
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // An empty value also returns length 0 and may leave the last error alone, so a stale code
    // must be cleared first.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // An empty value is set; only a missing one is unset.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return environment_value_as_utf8(std::u16string_view());
    }
    // Success returns the length without the terminator: a 300-unit value first reports 301, then
    // 300 in the resized buffer.
    if (length < buffer.size()) {
      std::u16string value(buffer.begin(), buffer.begin() + length);
      return environment_value_as_utf8(std::u16string_view(value));
    }
    buffer.resize(length);  // the size needed, its terminator included
  }
}

}  // namespace lindevar::app
