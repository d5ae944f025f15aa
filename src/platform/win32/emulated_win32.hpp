#pragma once

// An in-process stand-in for the Win32 clipboard, global memory and window messages with the
// semantics the clipboard code relies on, plus hooks that let tests play "another program", make
// calls fail and check who owns which memory block. Every public member is thread-safe.
//
// Points where the stand-in is stricter or simpler than Windows, on purpose:
// - SetClipboardData needs a live block of this instance (no delayed rendering with a null
//   handle); a block the clipboard accepted belongs to it, and freeing such a block (or freeing a
//   block twice) fails with ERROR_INVALID_HANDLE and is counted by double_frees().
// - GlobalSize is the requested size rounded up to a multiple of 8, the padding zeroed; a block
//   of 0 bytes has size 0 and cannot be locked (ERROR_DISCARDED), as on Windows.
// - No creation messages are sent to a new window; DestroyWindow sends WM_DESTROY only.
// - WM_CLIPBOARDUPDATE is posted to every listener once per CloseClipboard that followed at least
//   one change (EmptyClipboard or SetClipboardData) by the closing thread.
// - Format and class names compare case-insensitively for ASCII letters.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/win32/win32_api.hpp"

namespace lindevar::platform::win32 {

inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorDiscarded = 157;
inline constexpr std::uint32_t kErrorNotLocked = 158;
inline constexpr std::uint32_t kErrorCannotFindWndClass = 1407;
inline constexpr std::uint32_t kErrorClassAlreadyExists = 1410;

class EmulatedWin32 final : public Win32Api {
 public:
  // One value per method of Win32Api, for fail_next and on_before.
  enum class Function {
    OpenClipboard,
    CloseClipboard,
    EmptyClipboard,
    GetClipboardSequenceNumber,
    IsClipboardFormatAvailable,
    GetClipboardData,
    SetClipboardData,
    RegisterClipboardFormatW,
    AddClipboardFormatListener,
    RemoveClipboardFormatListener,
    GlobalAlloc,
    GlobalLock,
    GlobalUnlock,
    GlobalSize,
    GlobalFree,
    GetModuleHandleW,
    RegisterClassW,
    CreateWindowExW,
    DestroyWindow,
    DefWindowProcW,
    GetMessageW,
    TranslateMessage,
    DispatchMessageW,
    PostMessageW,
    PostQuitMessage,
    GetLastError,
    SetLastError,
    FormatMessageW,
  };

  // Keeps the clipboard open on a helper thread until destroyed (see hold_open_elsewhere).
  class ClipboardHold {
   public:
    ClipboardHold(ClipboardHold&&) noexcept;
    ClipboardHold& operator=(ClipboardHold&&) noexcept;
    ~ClipboardHold();
    // False when the helper could not open the clipboard (someone else holds it).
    bool held() const;
    // Closes the clipboard now and ends the helper thread; later calls do nothing.
    void release();

   private:
    friend class EmulatedWin32;
    struct State;
    explicit ClipboardHold(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };

  EmulatedWin32();
  ~EmulatedWin32() override;
  EmulatedWin32(const EmulatedWin32&) = delete;
  EmulatedWin32& operator=(const EmulatedWin32&) = delete;

  // Win32Api.
  bool OpenClipboard(Hwnd owner) override;
  bool CloseClipboard() override;
  bool EmptyClipboard() override;
  std::uint32_t GetClipboardSequenceNumber() override;
  bool IsClipboardFormatAvailable(std::uint32_t format) override;
  HGlobal GetClipboardData(std::uint32_t format) override;
  HGlobal SetClipboardData(std::uint32_t format, HGlobal memory) override;
  std::uint32_t RegisterClipboardFormatW(std::u16string_view name) override;
  bool AddClipboardFormatListener(Hwnd hwnd) override;
  bool RemoveClipboardFormatListener(Hwnd hwnd) override;
  HGlobal GlobalAlloc(std::uint32_t flags, std::size_t bytes) override;
  void* GlobalLock(HGlobal memory) override;
  bool GlobalUnlock(HGlobal memory) override;
  std::size_t GlobalSize(HGlobal memory) override;
  HGlobal GlobalFree(HGlobal memory) override;
  HInstance GetModuleHandleW() override;
  std::uint16_t RegisterClassW(const WindowClass& window_class) override;
  Hwnd CreateWindowExW(std::uint32_t ex_style, std::u16string_view class_name, std::u16string_view window_name,
                       std::uint32_t style, int x, int y, int width, int height, Hwnd parent,
                       HInstance instance) override;
  bool DestroyWindow(Hwnd hwnd) override;
  LResult DefWindowProcW(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) override;
  int GetMessageW(Msg& message) override;
  bool TranslateMessage(const Msg& message) override;
  LResult DispatchMessageW(const Msg& message) override;
  bool PostMessageW(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) override;
  void PostQuitMessage(int exit_code) override;
  std::uint32_t GetLastError() override;
  void SetLastError(std::uint32_t error) override;
  std::optional<std::u16string> FormatMessageW(std::uint32_t hresult) override;

  // Hooks. The next `times` calls of `function` (from any thread) fail without any other effect:
  // they return the function's failure value (0, false, nullptr, -1 for GetMessageW, the handle
  // for GlobalFree, nullopt for FormatMessageW; PostQuitMessage and SetLastError do nothing) and
  // set the calling thread's last error to `error`; a failing GetLastError returns `error`.
  // A later call for the same function replaces the earlier one; times 0 cancels it.
  void fail_next(Function function, std::uint32_t error, int times = 1);
  // Runs `action` once, on the calling thread and with no lock held, right before the next call
  // of `function` does anything (before a failure armed with fail_next). Several actions for one
  // function run one per call, in the order given.
  void on_before(Function function, std::function<void()> action);
  // While set, GetClipboardSequenceNumber returns 0 ("unknown"); the real number keeps counting.
  void set_sequence_unknown(bool unknown);
  // Opens the clipboard on a helper thread (no owner window) and keeps it open until the returned
  // object is destroyed or released.
  [[nodiscard]] ClipboardHold hold_open_elsewhere();

  // "Another program": each runs open, (empty,) set, close on a helper thread and waits for it;
  // false when the clipboard could not be opened or a step failed. Hooks do not apply to them.
  // put_text empties the clipboard and leaves only the text: its UTF-16 units, followed by a zero
  // unit when `terminated` (GlobalSize rounds to 8 bytes with zero padding, so a text left
  // unterminated has no zero at all only when its length is a multiple of four units).
  bool put_text(std::u16string text, bool terminated = true);
  // put_format, put_files and put_image ADD one format to what the clipboard holds (no empty), so
  // that a test can build a text with a marker, files or an image: the exact bytes as the block
  // (then padded), a CF_HDROP list of one file, a CF_DIB of one pixel.
  bool put_format(std::uint32_t format, std::vector<std::uint8_t> bytes);
  bool put_files();
  bool put_image();
  // Empties the clipboard (one change).
  bool clear_as_other_program();
  // As put_text, the way a real program copies: while another thread holds the clipboard open
  // it tries again, as each close lets it, for up to `patience`.
  bool copy_text(std::u16string text, std::chrono::milliseconds patience = std::chrono::seconds(10));

  // What another program sees when it opens the clipboard: it waits (up to `patience`) until no
  // thread holds the clipboard open, then takes everything from that one moment. nullopt when
  // the clipboard stayed open all that time.
  struct Contents {
    std::optional<std::u16string> text;  // as text() reads it
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> formats;  // in the order set
    std::uint32_t sequence = 0;
    std::optional<std::vector<std::uint8_t>> bytes(std::uint32_t format) const;
  };
  std::optional<Contents> read_as_other_program(std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

  // Readers for tests; they do not need the clipboard open and do not touch any last error, and
  // they see a write half made: to look at what a runtime writes, use read_as_other_program.
  // CF_UNICODETEXT up to its first zero unit (or the whole block); nullopt when there is none.
  std::optional<std::u16string> text() const;
  // The whole block (GlobalSize bytes) of a format; nullopt when the format is absent.
  std::optional<std::vector<std::uint8_t>> format_bytes(std::uint32_t format) const;
  // The formats on the clipboard, in the order they were first set.
  std::vector<std::uint32_t> formats() const;
  Hwnd owner() const;
  std::uint32_t sequence() const;  // the real number, even while set_sequence_unknown(true)
  bool clipboard_open() const;     // held open by any thread
  bool is_window(Hwnd hwnd) const; // live (created, not yet destroyed)
  std::size_t live_blocks() const;       // every block not freed, those the clipboard owns included
  std::size_t clipboard_blocks() const;  // the blocks the clipboard owns
  std::size_t double_frees() const;      // GlobalFree of a clipboard block or of a freed block
  std::size_t listener_count() const;
  // How many WM_QUIT messages GetMessageW has returned: a thread that took one has left its
  // message loop, so a test can wait for it before the emulation goes.
  std::size_t quit_messages_taken() const;

 private:
  static constexpr HGlobal kFirstBlock = 0x40000010;
  static constexpr HGlobal kBlockStep = 16;

  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    int locks = 0;
    bool on_clipboard = false;
  };
  struct Window {
    std::thread::id thread;
    WindowProc proc = nullptr;
    bool destroying = false;
  };
  struct ThreadQueue {
    std::deque<Msg> messages;
    bool quit = false;
    int exit_code = 0;
  };
  struct FailRule {
    std::uint32_t error = 0;
    int times = 0;
  };
  // Runs the hooks of one call: the error when the call must fail (already set as last error).
  std::optional<std::uint32_t> hooked(Function function);

  // The calls themselves, with no hooks: the "other program" helpers use them too.
  bool open_clipboard(Hwnd owner);
  bool close_clipboard();
  bool empty_clipboard();
  HGlobal set_clipboard_data(std::uint32_t format, HGlobal memory);
  HGlobal global_alloc(std::size_t bytes);
  HGlobal global_free(HGlobal memory);
  bool destroy_window(Hwnd hwnd);
  int get_message(Msg& message);

  // With mutex_ held.
  void set_error_locked(std::uint32_t error);
  void free_clipboard_locked();
  bool window_alive_locked(Hwnd hwnd) const;
  void post_locked(std::thread::id thread, const Msg& message);
  bool clipboard_held_by_caller_locked() const;
  Block* block_locked(HGlobal memory);
  const Block* block_locked(HGlobal memory) const;

  // Runs `steps` on a helper thread that has the clipboard open (and closes it afterwards). With
  // a patience, an open refused because another thread holds the clipboard waits for its close.
  bool as_other_program(const std::function<bool()>& steps,
                        std::chrono::milliseconds patience = std::chrono::milliseconds(0));
  bool add_format_as_other_program(std::uint32_t format, const std::vector<std::uint8_t>& bytes, bool empty_first,
                                   std::chrono::milliseconds patience = std::chrono::milliseconds(0));
  std::optional<std::u16string> text_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable messages_posted_;
  mutable std::condition_variable clipboard_closed_;
  std::size_t quit_messages_taken_ = 0;
  std::atomic<int> in_get_message_{0};  // threads inside GetMessageW; the destructor waits for none

  // Hooks.
  std::map<Function, FailRule> fail_rules_;
  std::map<Function, std::deque<std::function<void()>>> before_actions_;
  bool sequence_unknown_ = false;

  // Errors.
  std::unordered_map<std::thread::id, std::uint32_t> last_errors_;

  // Clipboard.
  std::optional<std::thread::id> open_thread_;
  Hwnd open_window_ = 0;
  bool changed_while_open_ = false;
  Hwnd clipboard_owner_ = 0;
  std::uint32_t sequence_ = 1;
  std::vector<std::pair<std::uint32_t, HGlobal>> clipboard_data_;
  std::map<std::u16string, std::uint32_t> format_names_;  // folded name -> number
  std::uint32_t next_format_ = 0xC000;
  std::vector<Hwnd> listeners_;

  // Global memory.
  std::unordered_map<HGlobal, Block> blocks_;
  HGlobal next_block_ = kFirstBlock;
  std::size_t double_frees_ = 0;

  // Windows.
  std::map<std::u16string, std::pair<std::uint16_t, WindowProc>> classes_;  // folded name
  std::uint16_t next_atom_ = 0xC000;
  std::unordered_map<Hwnd, Window> windows_;
  Hwnd next_window_ = 0x10010;
  std::unordered_map<std::thread::id, ThreadQueue> queues_;
};

#if !defined(_WIN32)
// The emulation behind system_api() on this platform, for tests and the program's own
// "other program" side.
EmulatedWin32& system_emulation();
#endif

}  // namespace lindevar::platform::win32
