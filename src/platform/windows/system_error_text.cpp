#include "platform/windows/system_error_text.hpp"

#include <windows.h>

#include "util/utf16.hpp"

namespace lindevar::platform {

std::optional<std::string> system_message(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    if (buffer) LocalFree(buffer);
    return std::nullopt;
  }
  std::u16string text(reinterpret_cast<const char16_t*>(buffer), length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) text.pop_back();
  if (!text.empty() && text.back() == u'.') text.pop_back();
  if (text.empty()) return std::nullopt;
  auto utf8 = util::utf16_to_utf8(text);
  if (!utf8) return std::nullopt;
  return std::move(*utf8);
}

std::string system_error_text(std::uint32_t code) {
  return system_message(code).value_or("error " + std::to_string(code));
}

}  // namespace lindevar::platform
