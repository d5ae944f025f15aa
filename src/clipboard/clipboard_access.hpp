#pragma once

// The program's only code that touches the clipboard's contents: reads the text, the program's
// own transfer marker and whether files or an image are present; fingerprints a text so the same
// content can be recognised later; writes a text with its marker, kept out of the system's
// clipboard history and cloud clipboard; and empties the clipboard only while it still holds
// exactly a content recorded earlier. Every call opens and closes the clipboard on the calling
// thread within the call.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/win32/win32_api.hpp"
#include "util/result.hpp"

namespace lindevar::clipboard {

using platform::win32::HGlobal;
using platform::win32::Hwnd;
using platform::win32::Win32Api;

// The registered format that carries a TransferMarker beside every text the program writes. The
// marker is compact JSON {"expiresAt":…,"transferId":…} built by the writers; this module only
// moves its text (UTF-8 plus one zero byte) and never parses it.
inline constexpr std::u16string_view kTransferFormatName = u"Lindevar.Transfer.v1";

// Registered formats the system itself reads: a DWORD 0 in them keeps the content out of the
// clipboard history and the cloud clipboard, where emptying the clipboard at expiry cannot reach.
inline constexpr std::u16string_view kClipboardHistoryFormatName = u"CanIncludeInClipboardHistory";
inline constexpr std::u16string_view kCloudClipboardFormatName = u"CanUploadToCloudClipboard";

struct ClipboardFingerprint {
  std::optional<std::string> identity;  // of the runtime that observed the content
  platform::Sha256Digest digest{};      // SHA-256 of the text's UTF-8 bytes
  std::uint32_t sequence = 0;           // clipboard sequence number at the observation
  friend bool operator==(const ClipboardFingerprint&, const ClipboardFingerprint&) = default;
};

struct ClipboardFormats {
  std::optional<std::string> text;    // CF_UNICODETEXT
  std::optional<std::string> marker;  // absent without text, without marker, or when unreadable
  std::uint32_t sequence = 0;         // read while the clipboard was open
  bool has_files = false;             // CF_HDROP
  bool has_image = false;             // CF_BITMAP or CF_DIB
  friend bool operator==(const ClipboardFormats&, const ClipboardFormats&) = default;
};

// The state behind all reads and clears of one runtime. A reader dropped while `opened` closes
// the clipboard through the API that opened it. Move-only; a moved-from reader has `opened` false.
struct ClipboardReader {
  std::optional<std::string> identity;
  bool opened = false;

  explicit ClipboardReader(std::optional<std::string> identity = std::nullopt) : identity(std::move(identity)) {}
  ClipboardReader(ClipboardReader&& other) noexcept;
  ClipboardReader& operator=(ClipboardReader&& other) noexcept;
  ClipboardReader(const ClipboardReader&) = delete;
  ClipboardReader& operator=(const ClipboardReader&) = delete;
  ~ClipboardReader();

  // Closes the clipboard when `opened` (failure ignored) and clears the flag.
  void close() noexcept;

 private:
  friend Result<ClipboardFormats> read_clipboard_formats(Win32Api& api, ClipboardReader& reader);
  Win32Api* api_ = nullptr;  // the API that opened the clipboard
};

struct ClipboardSnapshot {
  ClipboardFingerprint fingerprint;
  std::string text;
  std::optional<std::string> marker;  // the raw TransferMarker text
  bool has_files = false;
  bool has_image = false;
  friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;
};

enum class ClearOutcome : int {
  Emptied = 0,        // still held the content, now emptied
  Changed = 1,        // holds something else; left alone
  Busy = 2,           // could not be opened; try later
  NotComparable = 3,  // no sequence number, an identity missing or different, or files/an image
};

// Opens the clipboard (no owner) and leaves it open for the caller, with `reader.opened` set once
// it is. Errors: "BUSY", "CLIPBOARD_READ", "CLIPBOARD_LOCK", "INVALID_UTF16".
Result<ClipboardFormats> read_clipboard_formats(Win32Api& api, ClipboardReader& reader);

// One complete read; the clipboard is closed on return. Errors: those of read_clipboard_formats,
// "UNKNOWN_IDENTITY", "UNSTABLE_CLIPBOARD", "NO_TEXT".
Result<ClipboardSnapshot> read_clipboard_snapshot(Win32Api& api, ClipboardReader& reader);

ClipboardFingerprint fingerprint_clipboard_text(std::uint32_t sequence, std::string_view text,
                                                std::optional<std::string> identity);

// Makes the text, its marker and a DWORD 0 in each of the history and cloud formats the
// clipboard's only content and returns the sequence number read just before closing. With
// `expected_sequence` the write happens only while the clipboard still has that number (0 never
// matches). Errors: "CLIPBOARD_UNAVAILABLE: Clipboard owner window is missing", "INVALID_UTF8",
// "CLIPBOARD_ALLOC_LOCK", "BUSY", "CLIPBOARD_CHANGED" or an OS error text.
Result<std::uint32_t> write_clipboard_transfer(Win32Api& api, std::string_view text, std::string_view marker,
                                               std::optional<std::uint32_t> expected_sequence, Hwnd owner);

// A movable global block holding a copy of `bytes`. Errors: an OS error text, "CLIPBOARD_ALLOC_LOCK".
Result<HGlobal> alloc_clipboard_global(Win32Api& api, std::span<const std::uint8_t> bytes);

// Empties the clipboard only while it holds exactly the fingerprinted content; closes it on every
// outcome. Errors: "EMPTY_CLIPBOARD: {OS error text}" and the read errors other than "BUSY".
Result<ClearOutcome> clear_clipboard_if_unchanged(Win32Api& api, ClipboardReader& reader,
                                                  const ClipboardFingerprint& fingerprint);

// The text of a Win32 error code (a GetLastError value): the system's message for its HRESULT
// without trailing white space, then " (0x8007XXXX)"; the bare value when there is no message.
std::string os_error_text(Win32Api& api, std::uint32_t error);

}  // namespace lindevar::clipboard
