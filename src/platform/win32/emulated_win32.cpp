/*
 * Emulates, inside one process, the parts of Win32 that handle the clipboard, global memory,
 * windows and message queues. The API methods go through hooked, which can run a queued action or
 * force a failure, while lower-case forms such as open_clipboard skip it, so the "other program"
 * helpers use up no rule meant for the caller. Threads stand in for programs: the open clipboard,
 * the last error and the message queue belong to a thread id. A block goes from global_alloc to
 * set_clipboard_data, after which the clipboard owns it, and closing after a change posts an
 * update to the listeners. The shared tables are guarded by mutex_.
 */
#include "platform/win32/emulated_win32.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace lindevar::platform::win32 {
namespace {

constexpr HInstance kModule = 0x400000;
// Beyond this a GlobalAlloc fails as out of memory, so tests can ask for an impossible block.
constexpr std::size_t kMaxBlock = std::size_t{1} << 30;
// Longest name, in UTF-16 units, accepted for a clipboard format or a window class.
constexpr std::size_t kMaxAtomName = 255;

// Makes the lookup key for names that differ only in ASCII case: "Html" and "HTML" both give
// "HTML". Letters outside a to z are kept and so must match exactly.
std::u16string fold(std::u16string_view name) {
  std::u16string folded(name);
  for (auto& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

// Lowest byte first, as Windows lays out its structures: 40 becomes the bytes 28 00 00 00 in hex.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_units(std::vector<std::uint8_t>& out, std::u16string_view units) {
  for (char16_t c : units) append_u16(out, static_cast<std::uint16_t>(c));
}

}  // namespace

// ---- ClipboardHold ----------------------------------------------------------------------------

struct EmulatedWin32::ClipboardHold::State {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  // Set once the thread has tried to open the clipboard, whether or not that worked;
  // hold_open_elsewhere waits for it.
  bool started = false;
  bool opened = false;
  bool released = false;
};

EmulatedWin32::ClipboardHold::ClipboardHold(std::unique_ptr<State> state) : state_(std::move(state)) {}
EmulatedWin32::ClipboardHold::ClipboardHold(ClipboardHold&&) noexcept = default;

EmulatedWin32::ClipboardHold& EmulatedWin32::ClipboardHold::operator=(ClipboardHold&& other) noexcept {
  if (this != &other) {
    // The old thread must end first: destroying a std::thread that is still joinable terminates
    // the program.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EmulatedWin32::ClipboardHold::~ClipboardHold() { release(); }

bool EmulatedWin32::ClipboardHold::held() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->opened && !state_->released;
}

void EmulatedWin32::ClipboardHold::release() {
  // Covers a moved-from hold, one already released and one whose thread never started, so a second
  // call does nothing.
  if (!state_ || !state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex, so the thread cannot miss it between testing the flag and going to
    // sleep.
    state_->released = true;
  }
  state_->changed.notify_all();
  // Joined with the mutex free, because the thread needs it to wake up. Once this returns, the
  // thread has closed the clipboard if it had opened it.
  state_->thread.join();
}

// ---- construction, hooks ----------------------------------------------------------------------

EmulatedWin32::EmulatedWin32() = default;
EmulatedWin32::~EmulatedWin32() {
  // A listener thread that took its WM_QUIT may still be on its way out of GetMessageW: it must
  // be out before the members it unlocks go. One still waiting for messages would never leave.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (in_get_message_.load() > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fputs("EmulatedWin32 destroyed while a thread waits in GetMessageW\n", stderr);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs at most one queued action, the oldest, then uses up one forced failure if there is a rule.
// The result is the forced error, by then also the calling thread's last error, or nothing when
// the call should go on as usual. Call it without mutex_ held, since it takes the lock itself.
std::optional<std::uint32_t> EmulatedWin32::hooked(Function function) {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    if (auto it = before_actions_.find(function); it != before_actions_.end()) {
      // Taken off the queue before it runs, so an action that calls the same function does not
      // start itself again.
      action = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) before_actions_.erase(it);
    }
  }
  // Run without the lock, since an action may call methods of this object that take it. The
  // failure rule is read only afterwards, so an action can use fail_next to make the very call it
  // precedes fail.
  if (action) action();
  std::lock_guard lock(mutex_);
  auto it = fail_rules_.find(function);
  if (it == fail_rules_.end()) return std::nullopt;
  const std::uint32_t error = it->second.error;
  // With times 2, the first call leaves 1 and keeps the rule; the second leaves 0 and removes it.
  if (--it->second.times <= 0) fail_rules_.erase(it);
  set_error_locked(error);
  return error;
}

void EmulatedWin32::fail_next(Function function, std::uint32_t error, int times) {
  std::lock_guard lock(mutex_);
  if (times <= 0) {
    // Zero or less withdraws a rule set earlier.
    fail_rules_.erase(function);
  } else {
    // Replaces an earlier rule for the function; the two do not add up.
    fail_rules_[function] = FailRule{error, times};
  }
}

void EmulatedWin32::on_before(Function function, std::function<void()> action) {
  if (!action) return;
  std::lock_guard lock(mutex_);
  // One action is used per call: with two queued, the first runs before the next call and the
  // second before the one after it.
  before_actions_[function].push_back(std::move(action));
}

// While this is set, GetClipboardSequenceNumber returns 0, but sequence_ goes on counting
// underneath.
void EmulatedWin32::set_sequence_unknown(bool unknown) {
  std::lock_guard lock(mutex_);
  sequence_unknown_ = unknown;
}

// ---- helpers under the lock -------------------------------------------------------------------

void EmulatedWin32::set_error_locked(std::uint32_t error) { last_errors_[std::this_thread::get_id()] = error; }

// The thread decides, not the window that was given when the clipboard was opened.
bool EmulatedWin32::clipboard_held_by_caller_locked() const {
  return open_thread_ && *open_thread_ == std::this_thread::get_id();
}

bool EmulatedWin32::window_alive_locked(Hwnd hwnd) const { return windows_.contains(hwnd); }

// Null for a handle without a block. The pointer lasts only until that block is erased, so use it
// under the same lock.
EmulatedWin32::Block* EmulatedWin32::block_locked(HGlobal memory) {
  auto it = blocks_.find(memory);
  return it == blocks_.end() ? nullptr : &it->second;
}

const EmulatedWin32::Block* EmulatedWin32::block_locked(HGlobal memory) const {
  auto it = blocks_.find(memory);
  return it == blocks_.end() ? nullptr : &it->second;
}

void EmulatedWin32::free_clipboard_locked() {
  // The clipboard owns these blocks, so their handles become invalid even for a caller that still
  // keeps one.
  for (const auto& [format, memory] : clipboard_data_) blocks_.erase(memory);
  clipboard_data_.clear();
}

void EmulatedWin32::post_locked(std::thread::id thread, const Msg& message) {
  // The queue is made on first use, so a message can arrive before its thread has ever asked for
  // one.
  queues_[thread].messages.push_back(message);
  // All waiting threads share this condition variable; waking just one could pick a thread whose
  // own queue is empty.
  messages_posted_.notify_all();
}

namespace {
void bump(std::uint32_t& sequence) {
  if (++sequence == 0) sequence = 1;  // 0 means "unknown" to callers
}
}  // namespace

// ---- clipboard --------------------------------------------------------------------------------

bool EmulatedWin32::open_clipboard(Hwnd owner) {
  std::lock_guard lock(mutex_);
  if (owner != 0 && !window_alive_locked(owner)) {
    set_error_locked(kErrorInvalidWindowHandle);
    return false;
  }
  // The thread that has the clipboard open may open it again. Openings are not counted, so a
  // single close ends them all.
  if (open_thread_ && *open_thread_ != std::this_thread::get_id()) {
    set_error_locked(kErrorAccessDenied);
    return false;
  }
  // Reset only on a fresh opening; a repeated one by the same thread must not forget a change
  // already made.
  if (!open_thread_) changed_while_open_ = false;
  open_thread_ = std::this_thread::get_id();
  // empty_clipboard makes this window the owner; with 0 the clipboard ends up without one.
  open_window_ = owner;
  return true;
}

bool EmulatedWin32::close_clipboard() {
  std::lock_guard lock(mutex_);
  if (!clipboard_held_by_caller_locked()) {
    set_error_locked(kErrorClipboardNotOpen);
    return false;
  }
  open_thread_.reset();
  open_window_ = 0;
  // Wakes as_other_program and read_as_other_program, which wait for the clipboard to be free.
  clipboard_closed_.notify_all();
  // Listeners hear once per opening, however much changed: emptying and then setting two formats
  // moves the sequence on by three steps but posts one message to each listener.
  if (changed_while_open_) {
    changed_while_open_ = false;
    for (Hwnd listener : listeners_) {
      if (auto it = windows_.find(listener); it != windows_.end()) {
        post_locked(it->second.thread, Msg{listener, kWmClipboardUpdate, 0, 0});
      }
    }
  }
  return true;
}

bool EmulatedWin32::empty_clipboard() {
  std::lock_guard lock(mutex_);
  if (!clipboard_held_by_caller_locked()) {
    set_error_locked(kErrorClipboardNotOpen);
    return false;
  }
  free_clipboard_locked();
  clipboard_owner_ = open_window_;
  bump(sequence_);
  changed_while_open_ = true;
  return true;
}

// On success returns the handle, and the block belongs to the clipboard from then on. On 0 it
// still belongs to the caller, who has to free it.
HGlobal EmulatedWin32::set_clipboard_data(std::uint32_t format, HGlobal memory) {
  std::lock_guard lock(mutex_);
  if (!clipboard_held_by_caller_locked()) {
    set_error_locked(kErrorClipboardNotOpen);
    return 0;
  }
  if (format == 0) {
    set_error_locked(kErrorInvalidParameter);
    return 0;
  }
  Block* block = block_locked(memory);
  auto current = std::find_if(clipboard_data_.begin(), clipboard_data_.end(),
                              [&](const auto& entry) { return entry.first == format; });
  // The same handle for the same format counts as a change but keeps its block; the replacing
  // branch below would erase the very block being set.
  const bool same_again = current != clipboard_data_.end() && current->second == memory;
  // A block already on the clipboard under another format would be freed twice later.
  if (block == nullptr || (block->on_clipboard && !same_again)) {
    set_error_locked(kErrorInvalidHandle);
    return 0;
  }
  if (current == clipboard_data_.end()) {
    clipboard_data_.emplace_back(format, memory);
  } else if (!same_again) {
    // The replaced block is freed here, and the format keeps its place in the order that formats()
    // reports.
    blocks_.erase(current->second);
    current->second = memory;
  }
  // From now on global_free refuses this block.
  block->on_clipboard = true;
  bump(sequence_);
  changed_while_open_ = true;
  return memory;
}

bool EmulatedWin32::OpenClipboard(Hwnd owner) {
  if (hooked(Function::OpenClipboard)) return false;
  return open_clipboard(owner);
}

bool EmulatedWin32::CloseClipboard() {
  if (hooked(Function::CloseClipboard)) return false;
  return close_clipboard();
}

bool EmulatedWin32::EmptyClipboard() {
  if (hooked(Function::EmptyClipboard)) return false;
  return empty_clipboard();
}

std::uint32_t EmulatedWin32::GetClipboardSequenceNumber() {
  if (hooked(Function::GetClipboardSequenceNumber)) return 0;
  std::lock_guard lock(mutex_);
  return sequence_unknown_ ? 0 : sequence_;
}

// Needs no open clipboard, unlike GetClipboardData.
bool EmulatedWin32::IsClipboardFormatAvailable(std::uint32_t format) {
  if (hooked(Function::IsClipboardFormatAvailable)) return false;
  std::lock_guard lock(mutex_);
  return std::any_of(clipboard_data_.begin(), clipboard_data_.end(),
                     [&](const auto& entry) { return entry.first == format; });
}

HGlobal EmulatedWin32::GetClipboardData(std::uint32_t format) {
  if (hooked(Function::GetClipboardData)) return 0;
  std::lock_guard lock(mutex_);
  if (!clipboard_held_by_caller_locked()) {
    set_error_locked(kErrorClipboardNotOpen);
    return 0;
  }
  for (const auto& [f, memory] : clipboard_data_) {
    // The block stays the clipboard's: the caller may lock and read it, but an attempt to free it
    // is refused and counted in double_frees_.
    if (f == format) return memory;
  }
  // A format that is not there leaves the last error as it was.
  return 0;
}

HGlobal EmulatedWin32::SetClipboardData(std::uint32_t format, HGlobal memory) {
  if (hooked(Function::SetClipboardData)) return 0;
  return set_clipboard_data(format, memory);
}

std::uint32_t EmulatedWin32::RegisterClipboardFormatW(std::u16string_view name) {
  if (hooked(Function::RegisterClipboardFormatW)) return 0;
  std::lock_guard lock(mutex_);
  if (name.empty() || name.size() > kMaxAtomName) {
    set_error_locked(kErrorInvalidParameter);
    return 0;
  }
  auto key = fold(name);
  // A known name, in any ASCII case, gives the number it got the first time.
  if (auto it = format_names_.find(key); it != format_names_.end()) return it->second;
  // 0xFFFF itself is still handed out; after it new names fail, while known ones were already
  // answered above.
  if (next_format_ > 0xFFFF) {
    set_error_locked(kErrorNotEnoughMemory);
    return 0;
  }
  const std::uint32_t format = next_format_++;
  format_names_.emplace(std::move(key), format);
  return format;
}

bool EmulatedWin32::AddClipboardFormatListener(Hwnd hwnd) {
  if (hooked(Function::AddClipboardFormatListener)) return false;
  std::lock_guard lock(mutex_);
  if (!window_alive_locked(hwnd)) {
    set_error_locked(kErrorInvalidWindowHandle);
    return false;
  }
  // Adding a window twice succeeds but lists it once, so it gets one update per change and one
  // removal is enough.
  if (std::find(listeners_.begin(), listeners_.end(), hwnd) == listeners_.end()) listeners_.push_back(hwnd);
  return true;
}

bool EmulatedWin32::RemoveClipboardFormatListener(Hwnd hwnd) {
  if (hooked(Function::RemoveClipboardFormatListener)) return false;
  std::lock_guard lock(mutex_);
  if (!window_alive_locked(hwnd)) {
    set_error_locked(kErrorInvalidWindowHandle);
    return false;
  }
  auto it = std::find(listeners_.begin(), listeners_.end(), hwnd);
  if (it == listeners_.end()) {
    set_error_locked(kErrorInvalidParameter);
    return false;
  }
  listeners_.erase(it);
  return true;
}

// ---- global memory ----------------------------------------------------------------------------

HGlobal EmulatedWin32::global_alloc(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > kMaxBlock) {
    set_error_locked(kErrorNotEnoughMemory);
    return 0;
  }
  // Rounds up to a multiple of 8: 5 gives (5 + 7) & ~7 = 8, 8 stays 8 and 0 stays 0. The limit
  // above keeps the sum from overflowing. GlobalSize reports this rounded size, so it is not the
  // exact length of the data.
  const std::size_t size = (bytes + 7) & ~std::size_t{7};
  Block block;
  // Zeroed, and never empty so that the pointer of a block stays distinct and stable.
  block.bytes.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(size, 1)]());
  if (!block.bytes) {
    set_error_locked(kErrorNotEnoughMemory);
    return 0;
  }
  block.size = size;
  const HGlobal memory = next_block_;
  // Handles are not reused, which lets global_free tell a freed handle from a made-up one.
  next_block_ += kBlockStep;
  blocks_.emplace(memory, std::move(block));
  return memory;
}

// Returns 0 when the block is gone (or the handle was 0) and the handle itself when it refuses.
HGlobal EmulatedWin32::global_free(HGlobal memory) {
  std::lock_guard lock(mutex_);
  if (memory == 0) return 0;
  Block* block = block_locked(memory);
  if (block != nullptr && !block->on_clipboard) {
    blocks_.erase(memory);
    return 0;
  }
  // A value on a step from kFirstBlock and below next_block_ was given out once, so without a
  // block it has been freed before. Freeing a block the clipboard owns is counted too, as the
  // clipboard would free it again later. Any other value gets the same error but no count.
  const bool handed_out = memory >= kFirstBlock && memory < next_block_ && (memory - kFirstBlock) % kBlockStep == 0;
  if (block != nullptr || handed_out) ++double_frees_;
  set_error_locked(kErrorInvalidHandle);
  return memory;
}

HGlobal EmulatedWin32::GlobalAlloc(std::uint32_t /*flags*/, std::size_t bytes) {
  if (hooked(Function::GlobalAlloc)) return 0;
  return global_alloc(bytes);
}

void* EmulatedWin32::GlobalLock(HGlobal memory) {
  if (hooked(Function::GlobalLock)) return nullptr;
  std::lock_guard lock(mutex_);
  Block* block = block_locked(memory);
  if (block == nullptr) {
    set_error_locked(kErrorInvalidHandle);
    return nullptr;
  }
  // A zero-byte block has a valid handle but cannot be locked, although storage was allocated for
  // it.
  if (block->size == 0) {
    set_error_locked(kErrorDiscarded);
    return nullptr;
  }
  ++block->locks;
  return block->bytes.get();
}

bool EmulatedWin32::GlobalUnlock(HGlobal memory) {
  if (hooked(Function::GlobalUnlock)) return false;
  std::lock_guard lock(mutex_);
  Block* block = block_locked(memory);
  if (block == nullptr) {
    set_error_locked(kErrorInvalidHandle);
    return false;
  }
  if (block->locks == 0) {
    set_error_locked(kErrorNotLocked);
    return false;
  }
  // The last unlock also returns false, and only the last error tells it from a failure. After two
  // locks, the first unlock returns true, the second false with kErrorSuccess, and a third false
  // with kErrorNotLocked.
  if (--block->locks == 0) {
    set_error_locked(kErrorSuccess);
    return false;
  }
  return true;
}

std::size_t EmulatedWin32::GlobalSize(HGlobal memory) {
  if (hooked(Function::GlobalSize)) return 0;
  std::lock_guard lock(mutex_);
  const Block* block = block_locked(memory);
  if (block == nullptr) {
    set_error_locked(kErrorInvalidHandle);
    return 0;
  }
  return block->size;
}

HGlobal EmulatedWin32::GlobalFree(HGlobal memory) {
  // A forced failure gives the handle back, because 0 would mean success; the block stays
  // allocated.
  if (hooked(Function::GlobalFree)) return memory;
  return global_free(memory);
}

// ---- windows and messages ---------------------------------------------------------------------

HInstance EmulatedWin32::GetModuleHandleW() {
  if (hooked(Function::GetModuleHandleW)) return 0;
  return kModule;
}

std::uint16_t EmulatedWin32::RegisterClassW(const WindowClass& window_class) {
  if (hooked(Function::RegisterClassW)) return 0;
  std::lock_guard lock(mutex_);
  if (window_class.class_name.empty() || window_class.class_name.size() > kMaxAtomName ||
      window_class.proc == nullptr) {
    set_error_locked(kErrorInvalidParameter);
    return 0;
  }
  auto key = fold(window_class.class_name);
  if (classes_.contains(key)) {
    set_error_locked(kErrorClassAlreadyExists);
    return 0;
  }
  // 0 is the failure value, so no more atoms are given once the counter has wrapped round to it.
  if (next_atom_ == 0) {
    set_error_locked(kErrorNotEnoughMemory);
    return 0;
  }
  const std::uint16_t atom = next_atom_++;
  classes_.emplace(std::move(key), std::pair{atom, window_class.proc});
  return atom;
}

Hwnd EmulatedWin32::CreateWindowExW(std::uint32_t /*ex_style*/, std::u16string_view class_name,
                                    std::u16string_view /*window_name*/, std::uint32_t /*style*/, int /*x*/,
                                    int /*y*/, int /*width*/, int /*height*/, Hwnd /*parent*/,
                                    HInstance /*instance*/) {
  if (hooked(Function::CreateWindowExW)) return 0;
  std::lock_guard lock(mutex_);
  auto it = classes_.find(fold(class_name));
  if (it == classes_.end()) {
    set_error_locked(kErrorCannotFindWndClass);
    return 0;
  }
  const Hwnd hwnd = next_window_;
  next_window_ += 4;
  // The window belongs to the thread that creates it: its messages go to that thread's queue, and
  // no other thread may destroy it. Its procedure is not called for the creation.
  windows_.emplace(hwnd, Window{std::this_thread::get_id(), it->second.second, false});
  return hwnd;
}

// Checks and marks the window under the lock, runs its procedure without the lock, then takes the
// lock again to remove the window and what refers to it.
bool EmulatedWin32::destroy_window(Hwnd hwnd) {
  WindowProc proc = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) {
      set_error_locked(kErrorInvalidWindowHandle);
      return false;
    }
    if (it->second.thread != std::this_thread::get_id()) {
      set_error_locked(kErrorAccessDenied);
      return false;
    }
    if (it->second.destroying) return true;  // DestroyWindow again from inside WM_DESTROY
    // Without this mark, a procedure that destroys its own window on kWmDestroy would recurse
    // without end.
    it->second.destroying = true;
    proc = it->second.proc;
  }
  // Sent, not posted: the window is still valid while its procedure handles WM_DESTROY.
  proc(*this, hwnd, kWmDestroy, 0, 0);
  std::lock_guard lock(mutex_);
  // Looked up again, since the tables may have changed while the procedure ran unlocked.
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) return true;
  const std::thread::id thread = it->second.thread;
  windows_.erase(it);
  std::erase(listeners_, hwnd);
  if (auto q = queues_.find(thread); q != queues_.end()) {
    // Messages still queued for this window go with it; those without a window and a pending quit
    // stay.
    std::erase_if(q->second.messages, [&](const Msg& m) { return m.hwnd == hwnd; });
  }
  if (clipboard_owner_ == hwnd) clipboard_owner_ = 0;
  // Only the link to the window ends: the clipboard stays open for its thread until that thread
  // closes it.
  if (open_window_ == hwnd) open_window_ = 0;
  return true;
}

bool EmulatedWin32::DestroyWindow(Hwnd hwnd) {
  if (hooked(Function::DestroyWindow)) return false;
  return destroy_window(hwnd);
}

LResult EmulatedWin32::DefWindowProcW(Hwnd hwnd, std::uint32_t message, WParam /*wparam*/, LParam /*lparam*/) {
  if (hooked(Function::DefWindowProcW)) return 0;
  // Calls the form without hooks, so a failure forced on DestroyWindow is not used up by a close.
  if (message == kWmClose) destroy_window(hwnd);
  return 0;
}

int EmulatedWin32::GetMessageW(Msg& message) {
  // Counts the caller from before get_message touches any member until its lock is released; the
  // destructor waits for the count to reach zero.
  in_get_message_.fetch_add(1);
  const int got = get_message(message);
  in_get_message_.fetch_sub(1);  // the last touch of this object
  return got;
}

// Returns 1 for a message, 0 for a quit and -1 for a forced failure, so a loop that tests only for
// non-zero would carry on after -1. Otherwise it waits without a time limit.
int EmulatedWin32::get_message(Msg& message) {
  if (hooked(Function::GetMessageW)) return -1;
  std::unique_lock lock(mutex_);
  // Elements of an unordered_map keep their address when other threads add queues.
  ThreadQueue& queue = queues_[std::this_thread::get_id()];
  // The queue is tested again after each wake-up, as posts to other threads wake this one too.
  for (;;) {
    if (!queue.messages.empty()) {
      message = queue.messages.front();
      queue.messages.pop_front();
      return 1;
    }
    // As on Windows, WM_QUIT comes only once the posted messages are gone.
    if (queue.quit) {
      // The request is used up, so the thread can run another message loop afterwards.
      queue.quit = false;
      ++quit_messages_taken_;
      message = Msg{0, kWmQuit, static_cast<WParam>(queue.exit_code), 0};
      return 0;
    }
    messages_posted_.wait(lock);
  }
}

bool EmulatedWin32::TranslateMessage(const Msg& /*message*/) {
  // The result is false either way, but queued actions still run and a forced failure still sets
  // the last error.
  hooked(Function::TranslateMessage);
  return false;
}

LResult EmulatedWin32::DispatchMessageW(const Msg& message) {
  if (hooked(Function::DispatchMessageW)) return 0;
  // A message posted to a thread has no window and so no procedure to call.
  if (message.hwnd == 0) return 0;
  WindowProc proc = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(message.hwnd);
    if (it == windows_.end()) {
      set_error_locked(kErrorInvalidWindowHandle);
      return 0;
    }
    // Copied out so that the procedure runs unlocked and can call back into this object.
    proc = it->second.proc;
  }
  return proc(*this, message.hwnd, message.message, message.wparam, message.lparam);
}

bool EmulatedWin32::PostMessageW(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  if (hooked(Function::PostMessageW)) return false;
  std::lock_guard lock(mutex_);
  if (hwnd == 0) {  // a message for the calling thread itself, as on Windows
    post_locked(std::this_thread::get_id(), Msg{0, message, wparam, lparam});
    return true;
  }
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) {
    set_error_locked(kErrorInvalidWindowHandle);
    return false;
  }
  // Goes to the thread that created the window, whichever thread posts it.
  post_locked(it->second.thread, Msg{hwnd, message, wparam, lparam});
  return true;
}

void EmulatedWin32::PostQuitMessage(int exit_code) {
  if (hooked(Function::PostQuitMessage)) return;
  std::lock_guard lock(mutex_);
  ThreadQueue& queue = queues_[std::this_thread::get_id()];
  // A flag, not a queued message: a second call before it is taken only replaces the exit code.
  queue.quit = true;
  queue.exit_code = exit_code;
  messages_posted_.notify_all();
}

// ---- errors -----------------------------------------------------------------------------------

std::uint32_t EmulatedWin32::GetLastError() {
  // The forced code is itself the answer. hooked has also stored it, so the thread's later calls
  // return it until something else sets the error.
  if (auto forced = hooked(Function::GetLastError)) return *forced;
  std::lock_guard lock(mutex_);
  auto it = last_errors_.find(std::this_thread::get_id());
  return it == last_errors_.end() ? kErrorSuccess : it->second;
}

void EmulatedWin32::SetLastError(std::uint32_t error) {
  if (hooked(Function::SetLastError)) return;
  std::lock_guard lock(mutex_);
  set_error_locked(error);
}

std::optional<std::u16string> EmulatedWin32::FormatMessageW(std::uint32_t hresult) {
  if (hooked(Function::FormatMessageW)) return std::nullopt;
  // A bare Win32 code or its HRESULT_FROM_WIN32 form, as the system accepts both.
  std::uint32_t code = hresult;
  // 0x80070005 has the upper half 0x8007 and gives code 5, the same as a bare 5. 0x80004005 has
  // another upper half and gets no text.
  if ((hresult & 0xFFFF0000u) == 0x80070000u) {
    code = hresult & 0xFFFFu;
  } else if (hresult > 0xFFFFu) {
    return std::nullopt;
  }
  switch (code) {
    case kErrorSuccess: return u"The operation completed successfully.\r\n";
    case kErrorAccessDenied: return u"Access is denied.\r\n";
    case kErrorInvalidHandle: return u"The handle is invalid.\r\n";
    case kErrorNotEnoughMemory: return u"Not enough memory resources are available to process this command.\r\n";
    case kErrorInvalidParameter: return u"The parameter is incorrect.\r\n";
    case kErrorDiscarded: return u"The segment is already discarded and cannot be locked.\r\n";
    case kErrorNotLocked: return u"The segment is already unlocked.\r\n";
    case kErrorInvalidWindowHandle: return u"Invalid window handle.\r\n";
    case kErrorCannotFindWndClass: return u"Cannot find window class.\r\n";
    case kErrorClassAlreadyExists: return u"Class already exists.\r\n";
    case kErrorClipboardNotOpen: return u"Thread does not have a clipboard open.\r\n";
    default: return std::nullopt;
  }
}

// ---- "another program" ------------------------------------------------------------------------

bool EmulatedWin32::as_other_program(const std::function<bool()>& steps, std::chrono::milliseconds patience) {
  // The steps run on a new thread because the clipboard is held per thread, so the caller's own
  // open clipboard shuts them out as it would another process. Plain storage is enough for the
  // result, which is read only after the join.
  bool done = false;
  try {
    std::thread other([&] {
      const auto deadline = std::chrono::steady_clock::now() + patience;
      // A further try is needed after each wait, since another thread may open the clipboard
      // between the wake-up and this call. When the patience runs out, the steps are not run and
      // the result is false.
      while (!open_clipboard(0)) {
        std::unique_lock lock(mutex_);
        if (!clipboard_closed_.wait_until(lock, deadline, [&] { return !open_thread_; })) return;
      }
      done = steps();
      // Closed even when the steps failed, so a change made before the failure is still announced
      // to listeners.
      close_clipboard();
    });
    other.join();
  } catch (...) {
    return false;
  }
  return done;
}

bool EmulatedWin32::add_format_as_other_program(std::uint32_t format, const std::vector<std::uint8_t>& bytes,
                                                bool empty_first, std::chrono::milliseconds patience) {
  return as_other_program([&] {
    if (empty_first && !empty_clipboard()) return false;
    const HGlobal memory = global_alloc(bytes.size());
    if (memory == 0) return false;
    {
      std::lock_guard lock(mutex_);
      // An empty vector may give a null data pointer, which memcpy must not receive even for zero
      // bytes.
      if (!bytes.empty()) std::memcpy(block_locked(memory)->bytes.get(), bytes.data(), bytes.size());
    }
    if (set_clipboard_data(format, memory) == 0) {
      // The clipboard refused the block, so it is still ours; left alone, it would stay in
      // live_blocks().
      global_free(memory);
      return false;
    }
    return true;
  }, patience);
}

bool EmulatedWin32::put_text(std::u16string text, bool terminated) {
  // Without the terminator a reader can still meet zeros from the rounding in global_alloc: three
  // units take 6 bytes and gain 2 zero bytes, while four units fill 8 bytes exactly and have none
  // after them.
  if (terminated) text.push_back(u'\0');
  std::vector<std::uint8_t> bytes;
  append_units(bytes, text);
  return add_format_as_other_program(kCfUnicodeText, bytes, true);
}

bool EmulatedWin32::copy_text(std::u16string text, std::chrono::milliseconds patience) {
  text.push_back(u'\0');
  std::vector<std::uint8_t> bytes;
  append_units(bytes, text);
  return add_format_as_other_program(kCfUnicodeText, bytes, true, patience);
}

bool EmulatedWin32::put_format(std::uint32_t format, std::vector<std::uint8_t> bytes) {
  // Does not empty the clipboard first, so formats put one after another stand side by side.
  return add_format_as_other_program(format, bytes, false);
}

bool EmulatedWin32::put_files() {
  // DROPFILES {pFiles, pt.x, pt.y, fNC, fWide} and a double-zero-terminated wide list.
  std::vector<std::uint8_t> bytes;
  // Offset of the file list from the start: five fields of 4 bytes, 5 * 4 = 20.
  append_u32(bytes, 20);
  append_u32(bytes, 0);
  append_u32(bytes, 0);
  append_u32(bytes, 0);
  append_u32(bytes, 1);
  // The length is given because a view made from the literal alone would stop at the first NUL: 26
  // units of path plus 2 terminators make 28.
  append_units(bytes, std::u16string_view(u"C:\\Users\\Public\\report.txt\0\0", 28));
  return add_format_as_other_program(kCfHdrop, bytes, false);
}

bool EmulatedWin32::put_image() {
  // BITMAPINFOHEADER of a 1x1 32-bit image, then its one pixel.
  std::vector<std::uint8_t> bytes;
  // The header's own size: nine 4-byte fields and two 2-byte fields, 36 + 4 = 40.
  append_u32(bytes, 40);
  append_u32(bytes, 1);
  append_u32(bytes, 1);
  append_u16(bytes, 1);
  append_u16(bytes, 32);
  append_u32(bytes, 0);
  // Size of the pixel data: 1 * 1 pixel of 32 bits is 4 bytes.
  append_u32(bytes, 4);
  append_u32(bytes, 0);
  append_u32(bytes, 0);
  append_u32(bytes, 0);
  append_u32(bytes, 0);
  // Stored as 40 80 FF 00, which a DIB reads as blue 40, green 80 and red FF.
  append_u32(bytes, 0x00FF8040);
  return add_format_as_other_program(kCfDib, bytes, false);
}

bool EmulatedWin32::clear_as_other_program() {
  return as_other_program([&] { return empty_clipboard(); });
}

EmulatedWin32::ClipboardHold EmulatedWin32::hold_open_elsewhere() {
  auto state = std::make_unique<ClipboardHold::State>();
  // Stays valid when `state` moves into the returned hold, because the State object itself does
  // not move.
  ClipboardHold::State* raw = state.get();
  try {
    raw->thread = std::thread([this, raw] {
      // Tried once, without waiting. If the clipboard is already open elsewhere, the thread ends
      // and held() is false.
      const bool opened = open_clipboard(0);
      std::unique_lock lock(raw->mutex);
      raw->opened = opened;
      raw->started = true;
      raw->changed.notify_all();
      if (!opened) return;
      raw->changed.wait(lock, [raw] { return raw->released; });
      // The hold's mutex is let go before close_clipboard takes mutex_, so the two are not held
      // together here.
      lock.unlock();
      close_clipboard();
    });
  } catch (...) {
    return ClipboardHold(std::move(state));
  }
  std::unique_lock lock(raw->mutex);
  // Waits for the attempt, not for its success, or a refused opening would block for ever. On
  // return the clipboard is already held if it could be.
  raw->changed.wait(lock, [raw] { return raw->started; });
  return ClipboardHold(std::move(state));
}

// ---- readers ----------------------------------------------------------------------------------

std::optional<std::u16string> EmulatedWin32::text() const {
  std::lock_guard lock(mutex_);
  return text_locked();
}

std::optional<std::u16string> EmulatedWin32::text_locked() const {
  for (const auto& [format, memory] : clipboard_data_) {
    if (format != kCfUnicodeText) continue;
    const Block* block = block_locked(memory);
    std::u16string text;
    // Reads two bytes per unit, low byte first, so 41 00 is u'A'. Ends at the first zero unit or
    // at the end of the block, which also covers text without a terminator.
    for (std::size_t i = 0; i + 1 < block->size; i += 2) {
      const auto unit = static_cast<char16_t>(block->bytes[i] | (block->bytes[i + 1] << 8));
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> EmulatedWin32::format_bytes(std::uint32_t format) const {
  std::lock_guard lock(mutex_);
  for (const auto& [f, memory] : clipboard_data_) {
    if (f != format) continue;
    const Block* block = block_locked(memory);
    // Includes the padding from global_alloc: 5 bytes put on the clipboard come back as 8, the
    // last three zero.
    return std::vector<std::uint8_t>(block->bytes.get(), block->bytes.get() + block->size);
  }
  return std::nullopt;
}

std::optional<EmulatedWin32::Contents> EmulatedWin32::read_as_other_program(std::chrono::milliseconds patience) const {
  std::unique_lock lock(mutex_);
  // Waits until the clipboard is closed but does not open it. The lock, held from here to the
  // return, makes text, formats and sequence one consistent snapshot.
  if (!clipboard_closed_.wait_for(lock, patience, [&] { return !open_thread_; })) return std::nullopt;
  Contents contents;
  contents.text = text_locked();
  for (const auto& [format, memory] : clipboard_data_) {
    const Block* block = block_locked(memory);
    contents.formats.emplace_back(format, std::vector<std::uint8_t>(block->bytes.get(), block->bytes.get() + block->size));
  }
  // The real count, even while set_sequence_unknown hides it from GetClipboardSequenceNumber.
  contents.sequence = sequence_;
  return contents;
}

std::optional<std::vector<std::uint8_t>> EmulatedWin32::Contents::bytes(std::uint32_t format) const {
  for (const auto& [f, data] : formats) {
    if (f == format) return data;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> EmulatedWin32::formats() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> result;
  for (const auto& entry : clipboard_data_) result.push_back(entry.first);
  return result;
}

Hwnd EmulatedWin32::owner() const {
  std::lock_guard lock(mutex_);
  return clipboard_owner_;
}

std::uint32_t EmulatedWin32::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

bool EmulatedWin32::clipboard_open() const {
  std::lock_guard lock(mutex_);
  return open_thread_.has_value();
}

bool EmulatedWin32::is_window(Hwnd hwnd) const {
  std::lock_guard lock(mutex_);
  // Still true while the window's procedure handles kWmDestroy.
  return window_alive_locked(hwnd);
}

std::size_t EmulatedWin32::live_blocks() const {
  std::lock_guard lock(mutex_);
  // Counts the clipboard's blocks as well as those still with callers; subtracting
  // clipboard_blocks() leaves the latter, which shows up leaks.
  return blocks_.size();
}

std::size_t EmulatedWin32::clipboard_blocks() const {
  std::lock_guard lock(mutex_);
  return clipboard_data_.size();
}

std::size_t EmulatedWin32::double_frees() const {
  std::lock_guard lock(mutex_);
  return double_frees_;
}

std::size_t EmulatedWin32::quit_messages_taken() const {
  std::lock_guard lock(mutex_);
  // Counts quits that get_message has delivered, not calls of PostQuitMessage.
  return quit_messages_taken_;
}

std::size_t EmulatedWin32::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

}  // namespace lindevar::platform::win32
