// A small Windows program the Linux-side end-to-end driver runs under Wine to act as "another
// program" of the same prefix: it seeds the stored session, puts text on the clipboard, reads the
// clipboard back and presses the tray's items. Texts travel as hex of their UTF-8 bytes, so
// nothing depends on how Wine converts command lines or console output.
//
//   e2e_helper seed GROUP_ID DEVICE_ID SECRET
//   e2e_helper clear
//   e2e_helper set HEX
//   e2e_helper read          -> "text=HEX|-" and "marker=0|1" lines
//   e2e_helper open-tray MS  -> waits up to MS for the tray owner, posts the "open" command
//   e2e_helper exit-tray MS  -> waits up to MS for the tray owner, posts the exit command
//
// Exit code 0 on success; 1 with a message on stderr otherwise.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "clipboard/clipboard_access.hpp"
#include "platform/windows/credential_manager_store.hpp"
#include "session/session_storage.hpp"
#include "shell/win32/win32_shell.hpp"
#include "util/ascii.hpp"

namespace {

using namespace std::chrono_literals;

int failed(const std::string& message) {
  std::fprintf(stderr, "e2e_helper: %s\n", message.c_str());
  return 1;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = lindevar::util::ascii_hex_value(hex[i]), lo = lindevar::util::ascii_hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::wstring> utf8_to_utf16(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf16_to_utf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// Another program may hold the clipboard for a moment (the client under test does, when it
// reads or writes), so opening is retried for a while.
bool open_clipboard() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (OpenClipboard(nullptr)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int seed(const std::string& group_id, const std::string& device_id, const std::string& secret) {
  lindevar::session::DeviceSession session;
  session.group_id = group_id;
  session.device_id = device_id;
  session.secret = secret;
  lindevar::platform::CredentialManagerStore store;
  if (auto done = lindevar::session::persist_session(store, session); !done) return failed(done.error());
  auto back = lindevar::session::load_stored_session(store);
  if (!back || !*back || **back != session) return failed("the stored session does not read back");
  std::puts("seeded");
  return 0;
}

int clear() {
  lindevar::platform::CredentialManagerStore store;
  if (auto done = lindevar::session::clear_stored_session(store); !done) return failed(done.error());
  std::puts("cleared");
  return 0;
}

int set_text(std::string_view hex) {
  auto text = from_hex(hex);
  if (!text) return failed("the text is not hex");
  auto wide = utf8_to_utf16(*text);
  if (!wide) return failed("the text is not UTF-8");
  const std::size_t bytes = (wide->size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!memory) return failed("GlobalAlloc failed");
  void* at = GlobalLock(memory);
  std::memcpy(at, wide->c_str(), bytes);
  GlobalUnlock(memory);
  if (!open_clipboard()) {
    GlobalFree(memory);
    return failed("the clipboard stays busy");
  }
  EmptyClipboard();
  const bool set = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  CloseClipboard();
  if (!set) {
    GlobalFree(memory);
    return failed("SetClipboardData failed");
  }
  std::puts("set");
  return 0;
}

int read_clipboard() {
  const std::wstring marker_name(lindevar::clipboard::kTransferFormatName.begin(),
                                 lindevar::clipboard::kTransferFormatName.end());
  const UINT marker_format = RegisterClipboardFormatW(marker_name.c_str());
  if (!marker_format) return failed("the marker format cannot be registered");
  if (!open_clipboard()) return failed("the clipboard stays busy");
  std::string text_line = "text=-";
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      const std::size_t limit = GlobalSize(data) / sizeof(wchar_t);
      std::size_t length = 0;
      while (length < limit && chars[length] != L'\0') ++length;
      text_line = "text=" + to_hex(utf16_to_utf8(chars, length));
      GlobalUnlock(data);
    }
  }
  const bool marker = IsClipboardFormatAvailable(marker_format) != 0;
  CloseClipboard();
  std::printf("%s\nmarker=%d\n", text_line.c_str(), marker ? 1 : 0);
  return 0;
}

// The menu's items in order.
enum class TrayItem : unsigned { open = 0, toggle = 1, exit = 2 };

int press_tray_item(TrayItem item, int timeout_ms) {
  const std::wstring cls(lindevar::shell::kTrayOwnerClass.begin(), lindevar::shell::kTrayOwnerClass.end());
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  HWND owner = nullptr;
  while (!(owner = FindWindowExW(nullptr, nullptr, cls.c_str(), nullptr))) {
    if (std::chrono::steady_clock::now() > end) return failed("no tray owner window");
    std::this_thread::sleep_for(50ms);
  }
  if (!PostMessageW(owner, WM_COMMAND, lindevar::shell::kFirstTrayCommand + static_cast<unsigned>(item), 0))
    return failed("PostMessage failed");
  std::puts("posted");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "seed" && argc == 5) return seed(argv[2], argv[3], argv[4]);
  if (command == "clear" && argc == 2) return clear();
  if (command == "set" && argc == 3) return set_text(argv[2]);
  if (command == "read" && argc == 2) return read_clipboard();
  if (command == "open-tray" && argc == 3) return press_tray_item(TrayItem::open, std::atoi(argv[2]));
  if (command == "exit-tray" && argc == 3) return press_tray_item(TrayItem::exit, std::atoi(argv[2]));
  return failed("usage: seed G D S | clear | set HEX | read | open-tray MS | exit-tray MS");
}
