#include "clipboard/clipboard_access.hpp"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "util/utf16.hpp"
#include "util/unicode.hpp"

namespace lindevar::clipboard {

namespace win32 = platform::win32;

namespace {

// Win32 handle results signal failure with null, and some with INVALID_HANDLE_VALUE.
bool is_invalid(HGlobal handle) { return handle == 0 || handle == static_cast<HGlobal>(-1); }

// Taken straight after the failed call, before another call can overwrite the thread's last error.
std::string last_os_error(Win32Api& api) { return os_error_text(api, api.GetLastError()); }

std::string hex_value(std::uint32_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
  return out;
}

// The UTF-16 units up to the first zero unit, or every whole unit of the block.
std::u16string units_of_block(const void* data, std::size_t size) {
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);  // the block may be unaligned
  if (const auto zero = units.find(u'\0'); zero != std::u16string::npos) units.resize(zero);
  return units;
}

std::string bytes_of_block(const void* data, std::size_t size) {
  std::string bytes(static_cast<const char*>(data), size);
  if (const auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  return bytes;
}

std::optional<std::string> read_marker(Win32Api& api) {
  const std::uint32_t format = api.RegisterClipboardFormatW(kTransferFormatName);
  if (format == 0 || !api.IsClipboardFormatAvailable(format)) return std::nullopt;
  const HGlobal handle = api.GetClipboardData(format);
  if (is_invalid(handle)) return std::nullopt;
  const void* data = api.GlobalLock(handle);
  if (data == nullptr) return std::nullopt;
  std::string bytes = bytes_of_block(data, api.GlobalSize(handle));
  api.GlobalUnlock(handle);
  if (!util::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

ClipboardReader::ClipboardReader(ClipboardReader&& other) noexcept
    : identity(std::move(other.identity)), opened(std::exchange(other.opened, false)), api_(other.api_) {}

ClipboardReader& ClipboardReader::operator=(ClipboardReader&& other) noexcept {
  if (this != &other) {
    close();
    identity = std::move(other.identity);
    opened = std::exchange(other.opened, false);
    api_ = other.api_;
  }
  return *this;
}

ClipboardReader::~ClipboardReader() { close(); }

void ClipboardReader::close() noexcept {
  if (opened && api_ != nullptr) api_->CloseClipboard();
  opened = false;
}

Result<ClipboardFormats> read_clipboard_formats(Win32Api& api, ClipboardReader& reader) {
  if (!api.OpenClipboard(0)) return fail("BUSY");
  reader.api_ = &api;
  reader.opened = true;

  ClipboardFormats formats;
  formats.sequence = api.GetClipboardSequenceNumber();
  formats.has_files = api.IsClipboardFormatAvailable(win32::kCfHdrop);
  formats.has_image = api.IsClipboardFormatAvailable(win32::kCfBitmap) || api.IsClipboardFormatAvailable(win32::kCfDib);
  if (!api.IsClipboardFormatAvailable(win32::kCfUnicodeText)) return formats;

  const HGlobal handle = api.GetClipboardData(win32::kCfUnicodeText);
  if (is_invalid(handle)) return fail("CLIPBOARD_READ");
  const void* data = api.GlobalLock(handle);
  if (data == nullptr) return fail("CLIPBOARD_LOCK");
  auto text = util::utf16_to_utf8(units_of_block(data, api.GlobalSize(handle)));
  api.GlobalUnlock(handle);

  // The marker is read even after a text decoding error, as the read's other steps are.
  auto marker = read_marker(api);
  if (!text) return fail("INVALID_UTF16");
  formats.text = std::move(*text);
  formats.marker = std::move(marker);
  return formats;
}

Result<ClipboardSnapshot> read_clipboard_snapshot(Win32Api& api, ClipboardReader& reader) {
  const std::uint32_t sequence = api.GetClipboardSequenceNumber();
  if (sequence == 0) return fail("UNKNOWN_IDENTITY");
  auto formats = read_clipboard_formats(api, reader);
  reader.close();
  if (!formats) return fail(std::move(formats.error()));
  if (formats->sequence != sequence) return fail("UNSTABLE_CLIPBOARD");
  if (!formats->text) return fail("NO_TEXT");
  ClipboardSnapshot snapshot;
  snapshot.fingerprint = fingerprint_clipboard_text(sequence, *formats->text, reader.identity);
  snapshot.text = std::move(*formats->text);
  snapshot.marker = std::move(formats->marker);
  snapshot.has_files = formats->has_files;
  snapshot.has_image = formats->has_image;
  return snapshot;
}

ClipboardFingerprint fingerprint_clipboard_text(std::uint32_t sequence, std::string_view text,
                                                std::optional<std::string> identity) {
  return ClipboardFingerprint{std::move(identity), platform::sha256(text), sequence};
}

Result<HGlobal> alloc_clipboard_global(Win32Api& api, std::span<const std::uint8_t> bytes) {
  const HGlobal handle = api.GlobalAlloc(win32::kGmemMoveable, bytes.size());
  if (is_invalid(handle)) return fail(last_os_error(api));
  void* data = api.GlobalLock(handle);
  if (data == nullptr) {
    api.GlobalFree(handle);
    return fail("CLIPBOARD_ALLOC_LOCK");
  }
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  api.GlobalUnlock(handle);
  return handle;
}

Result<std::uint32_t> write_clipboard_transfer(Win32Api& api, std::string_view text, std::string_view marker,
                                               std::optional<std::uint32_t> expected_sequence, Hwnd owner) {
  if (owner == 0) return fail("CLIPBOARD_UNAVAILABLE: Clipboard owner window is missing");

  auto units = util::utf8_to_utf16(text);
  if (!units) return fail(std::move(units.error()));
  units->push_back(u'\0');
  std::vector<std::uint8_t> marker_bytes(marker.begin(), marker.end());
  marker_bytes.push_back(0);

  static constexpr std::array<std::uint8_t, sizeof(std::uint32_t)> kDwordZero{};

  // What the clipboard is given, in this order: the text, then the registered formats by name.
  struct Part {
    std::u16string_view format_name;  // empty for the text
    std::span<const std::uint8_t> bytes;
    HGlobal block = 0;
  };
  std::array parts{
      Part{{}, std::span(reinterpret_cast<const std::uint8_t*>(units->data()), units->size() * sizeof(char16_t))},
      Part{kTransferFormatName, marker_bytes},
      Part{kClipboardHistoryFormatName, kDwordZero},
      Part{kCloudClipboardFormatName, kDwordZero},
  };
  std::size_t allocated = 0;
  // The blocks from `first` on have not been handed to the clipboard and are still ours.
  const auto free_from = [&](std::size_t first) {
    for (std::size_t i = first; i < allocated; ++i) api.GlobalFree(parts[i].block);
  };
  for (auto& part : parts) {
    auto block = alloc_clipboard_global(api, part.bytes);
    if (!block) {
      free_from(0);
      return fail(std::move(block.error()));
    }
    part.block = *block;
    ++allocated;
  }

  if (!api.OpenClipboard(owner)) {
    free_from(0);
    return fail("BUSY");
  }
  // Tested only now that the clipboard is ours, so nobody can change it between test and write.
  if (expected_sequence && (*expected_sequence == 0 || *expected_sequence != api.GetClipboardSequenceNumber())) {
    api.CloseClipboard();
    free_from(0);
    return fail("CLIPBOARD_CHANGED");
  }
  if (!api.EmptyClipboard()) {
    auto error = last_os_error(api);
    api.CloseClipboard();
    free_from(0);
    return fail(std::move(error));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::uint32_t format =
        parts[i].format_name.empty() ? win32::kCfUnicodeText : api.RegisterClipboardFormatW(parts[i].format_name);
    if (format != 0 && !is_invalid(api.SetClipboardData(format, parts[i].block))) continue;  // the system's now
    auto error = last_os_error(api);
    // The formats after the text guard it, so the text never stays without them: unmarked, our
    // own text would look like a foreign copy to the next capture and be sent back to the feed;
    // without the history and cloud formats the system could keep a copy that outlives its
    // expiry, which no later clear can take back. So whatever was set is taken off again.
    if (i > 0) api.EmptyClipboard();
    api.CloseClipboard();
    free_from(i);
    return fail(std::move(error));
  }
  const std::uint32_t sequence = api.GetClipboardSequenceNumber();
  api.CloseClipboard();
  return sequence;
}

Result<ClearOutcome> clear_clipboard_if_unchanged(Win32Api& api, ClipboardReader& reader,
                                                  const ClipboardFingerprint& fingerprint) {
  const std::uint32_t current = api.GetClipboardSequenceNumber();
  if (current == 0 || !fingerprint.identity || !reader.identity || *fingerprint.identity != *reader.identity)
    return ClearOutcome::NotComparable;
  if (current != fingerprint.sequence) return ClearOutcome::Changed;

  auto formats = read_clipboard_formats(api, reader);
  if (!formats) {
    if (formats.error() == "BUSY") return ClearOutcome::Busy;
    reader.close();
    return fail(std::move(formats.error()));
  }
  auto outcome = [&]() -> Result<ClearOutcome> {
    if (formats->sequence != current) return ClearOutcome::Changed;
    if (formats->has_files || formats->has_image) return ClearOutcome::NotComparable;
    if (!formats->text || platform::sha256(*formats->text) != fingerprint.digest) return ClearOutcome::Changed;
    if (!api.EmptyClipboard()) return fail("EMPTY_CLIPBOARD: " + last_os_error(api));
    return ClearOutcome::Emptied;
  }();
  reader.close();
  return outcome;
}

std::string os_error_text(Win32Api& api, std::uint32_t error) {
  const std::uint32_t hresult = win32::hresult_from_win32(error);
  std::optional<std::u16string> message = api.FormatMessageW(hresult);
  if (message) {
    while (!message->empty() && (message->back() == u' ' || (message->back() >= 9 && message->back() <= 13)))
      message->pop_back();
  }
  // A message that is empty or cannot be decoded counts as none.
  if (message && !message->empty()) {
    if (auto text = util::utf16_to_utf8(*message)) return *text + " (" + hex_value(hresult) + ")";
  }
  return hex_value(hresult);
}

}  // namespace lindevar::clipboard
