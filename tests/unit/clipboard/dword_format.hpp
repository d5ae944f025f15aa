#pragma once

// Reads a registered format that holds a DWORD the way another program reads it: open the
// clipboard, GetClipboardData, GlobalLock.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32/win32_api.hpp"

namespace lindevar::clipboard::test {

// "DWORD {value}"; "absent" when the clipboard lacks the format; "{n} bytes" for a block too short
// to hold a DWORD (GlobalSize may exceed the size asked for, never fall short of it); "busy" or
// "unreadable" when a step fails.
inline std::string read_dword_format(platform::win32::Win32Api& api, std::u16string_view name) {
  const std::uint32_t format = api.RegisterClipboardFormatW(name);
  if (format == 0 || !api.OpenClipboard(0)) return "busy";
  const auto result = [&]() -> std::string {
    if (!api.IsClipboardFormatAvailable(format)) return "absent";
    const auto handle = api.GetClipboardData(format);
    if (handle == 0) return "unreadable";
    const std::size_t size = api.GlobalSize(handle);
    if (size < sizeof(std::uint32_t)) return std::to_string(size) + " bytes";
    const void* data = api.GlobalLock(handle);
    if (data == nullptr) return "unreadable";
    std::uint32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    api.GlobalUnlock(handle);
    return "DWORD " + std::to_string(value);
  }();
  api.CloseClipboard();
  return result;
}

}  // namespace lindevar::clipboard::test
