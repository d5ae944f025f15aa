// What only the emulation has: its test hooks, its "other program", its accounting of memory
// ownership, and the exact values it gives where Windows leaves room.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "platform/win32/emulated_win32.hpp"
#include "unit/win32/port_test_support.hpp"

namespace lindevar::platform::win32 {
namespace {

using namespace std::chrono_literals;
using Function = EmulatedWin32::Function;
using testing::seen;
using testing::TestWindow;

// Each test gets an emulation of its own, so sequence numbers, block counts and listeners start
// from known values. That is what allows exact numbers here where the shared port cases compare
// only before and after.
class Emulation : public ::testing::Test {
 protected:
  void SetUp() override { class_name_ = testing::register_recording_class(api_); }
  void TearDown() override { testing::forget_seen(api_); }

  // The clipboard as this thread writes it, owner 0.
  HGlobal set_text_here(std::u16string_view text) {
    // A refused open returns before a block is made, so nothing is left to free on that path.
    if (!api_.OpenClipboard(0)) return 0;
    const HGlobal block = testing::make_text_block(api_, text);
    api_.EmptyClipboard();
    // From here on the block is the clipboard's. The returned handle is good for comparing and for
    // testing refused frees, but the caller no longer owns it.
    const HGlobal set = api_.SetClipboardData(kCfUnicodeText, block);
    api_.CloseClipboard();
    return set;
  }

  EmulatedWin32 api_;
  std::u16string class_name_;
};

TEST_F(Emulation, FailNextFailsTheNamedCallsWithTheirFailureValue) {
  TestWindow window(api_, class_name_);
  const HGlobal block = api_.GlobalAlloc(kGmemMoveable, 4);
  struct Case {
    Function function;
    // Failure looks different from call to call: false, 0, null, -1 for GetMessageW, no value for
    // FormatMessageW, and the handle itself for GlobalFree. Each case therefore brings its own
    // check.
    std::function<bool()> call_failed;  // true when the call gave its failure value
  };
  const Case cases[] = {
      {Function::OpenClipboard, [&] { return !api_.OpenClipboard(0); }},
      {Function::GetClipboardSequenceNumber, [&] { return api_.GetClipboardSequenceNumber() == 0; }},
      {Function::IsClipboardFormatAvailable, [&] { return !api_.IsClipboardFormatAvailable(kCfUnicodeText); }},
      {Function::RegisterClipboardFormatW, [&] { return api_.RegisterClipboardFormatW(u"x") == 0; }},
      {Function::AddClipboardFormatListener, [&] { return !api_.AddClipboardFormatListener(window.hwnd()); }},
      {Function::GlobalAlloc, [&] { return api_.GlobalAlloc(kGmemMoveable, 8) == 0; }},
      {Function::GlobalLock, [&] { return api_.GlobalLock(block) == nullptr; }},
      {Function::GlobalSize, [&] { return api_.GlobalSize(block) == 0; }},
      {Function::GlobalFree, [&] { return api_.GlobalFree(block) == block; }},
      {Function::GetModuleHandleW, [&] { return api_.GetModuleHandleW() == 0; }},
      {Function::CreateWindowExW,
       [&] { return api_.CreateWindowExW(0, class_name_, u"", 0, 0, 0, 0, 0, kHwndMessage, 0) == 0; }},
      {Function::PostMessageW, [&] { return !api_.PostMessageW(window.hwnd(), kWmApp, 0, 0); }},
      {Function::FormatMessageW, [&] { return !api_.FormatMessageW(0x80070005).has_value(); }},
      {Function::GetMessageW, [&] { Msg m; return api_.GetMessageW(m) == -1; }},
  };
  // Queued so that a GetMessageW the hook misses returns instead of waiting for ever.
  ASSERT_TRUE(api_.PostMessageW(window.hwnd(), kWmApp, 0, 0));
  // Two messages, because the GetMessageW case makes two calls. The PostMessageW case adds none,
  // as both of its posts fail.
  ASSERT_TRUE(api_.PostMessageW(window.hwnd(), kWmApp, 0, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.function));
    // The rule is spent by calls of the named function only. The GetLastError between the two
    // failing calls does not use it up.
    api_.fail_next(c.function, 4321, 2);
    EXPECT_TRUE(c.call_failed());
    EXPECT_EQ(api_.GetLastError(), 4321u);
    EXPECT_TRUE(c.call_failed()) << "times = 2";
  }
  // Spent rules leave the calls working (GetMessageW would wait, so it is left out).
  EXPECT_TRUE(api_.OpenClipboard(0));
  EXPECT_TRUE(api_.CloseClipboard());
  EXPECT_NE(api_.GlobalLock(block), nullptr);
  // The lock taken just above has not been given back: the emulation frees a block that is still
  // locked.
  EXPECT_EQ(api_.GlobalFree(block), 0u) << "the failed frees freed nothing";
  // A count of 0 also shows that the two failed GlobalAlloc calls left no block behind.
  EXPECT_EQ(api_.live_blocks(), 0u);
}

TEST_F(Emulation, FailNextHasNoOtherEffectAndCanBeCancelled) {
  const std::uint32_t before = api_.sequence();
  ASSERT_TRUE(api_.OpenClipboard(0));
  // Without a third argument the rule covers a single call.
  api_.fail_next(Function::EmptyClipboard, kErrorAccessDenied);
  EXPECT_FALSE(api_.EmptyClipboard());
  EXPECT_EQ(api_.sequence(), before);
  const HGlobal block = testing::make_text_block(api_, u"kept by the caller");
  api_.fail_next(Function::SetClipboardData, kErrorNotEnoughMemory);
  EXPECT_EQ(api_.SetClipboardData(kCfUnicodeText, block), 0u);
  // The refused set must leave nothing on the clipboard; together with the successful free below,
  // this shows that the block has exactly one owner at each moment.
  EXPECT_EQ(api_.clipboard_blocks(), 0u);
  EXPECT_EQ(api_.GlobalFree(block), 0u) << "a refused block stays the caller's";
  api_.fail_next(Function::CloseClipboard, kErrorAccessDenied);
  EXPECT_FALSE(api_.CloseClipboard());
  EXPECT_TRUE(api_.clipboard_open()) << "the failed close closed nothing";
  api_.fail_next(Function::CloseClipboard, kErrorAccessDenied, 3);
  // Arming with 0 times wipes the three failures armed one line up, so the close that follows
  // works.
  api_.fail_next(Function::CloseClipboard, kErrorAccessDenied, 0);
  EXPECT_TRUE(api_.CloseClipboard());
  // One open and one close succeeded, but the only calls that would have changed content were made
  // to fail, so the number has not moved.
  EXPECT_EQ(api_.sequence(), before);

  api_.fail_next(Function::GetLastError, 99);
  EXPECT_EQ(api_.GetLastError(), 99u) << "a failing GetLastError reports the given error";
  api_.SetLastError(5);
  api_.fail_next(Function::SetLastError, 7);
  // The failing call does not store its own argument: the 6 is dropped and the rule's 7 becomes
  // the last error.
  api_.SetLastError(6);
  EXPECT_EQ(api_.GetLastError(), 7u);
}

TEST_F(Emulation, OnBeforeRunsOnceBeforeTheCallAndMayChangeTheClipboard) {
  ASSERT_TRUE(api_.put_text(u"first"));
  const std::uint32_t read = api_.GetClipboardSequenceNumber();
  std::thread::id ran_on;
  int runs = 0;
  // The action calls back into the same emulation and on the calling thread. This lets a test slip
  // a change in between a caller's check and its open.
  api_.on_before(Function::OpenClipboard, [&] {
    ++runs;
    ran_on = std::this_thread::get_id();
    EXPECT_TRUE(api_.put_text(u"second")) << "the hook holds no lock";
  });
  // Both an action and a failure are now armed for the same function. The action's own put_text
  // still succeeds, because the outer open has not taken the clipboard yet.
  api_.fail_next(Function::OpenClipboard, kErrorAccessDenied);
  EXPECT_FALSE(api_.OpenClipboard(0)) << "the action runs before an armed failure";
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Action and failure are both used up by now, so this is an ordinary open that finds the text
  // the action left.
  ASSERT_TRUE(api_.OpenClipboard(0));
  EXPECT_EQ(runs, 1) << "once only";
  EXPECT_NE(api_.GetClipboardSequenceNumber(), read);
  EXPECT_EQ(testing::clipboard_text(api_), u"second");
  api_.CloseClipboard();

  std::vector<int> order;
  // Actions for one function queue up: the first call runs 1, the second runs 2 and the third
  // finds none. The invalid handle does not matter, as the action runs before the call looks at
  // it.
  api_.on_before(Function::GlobalSize, [&] { order.push_back(1); });
  api_.on_before(Function::GlobalSize, [&] { order.push_back(2); });
  api_.GlobalSize(0);
  api_.GlobalSize(0);
  api_.GlobalSize(0);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(Emulation, SequenceStartsAtOneCountsEachChangeAndCanBeUnknown) {
  EXPECT_EQ(api_.GetClipboardSequenceNumber(), 1u);
  ASSERT_TRUE(api_.put_text(u"text"));
  EXPECT_EQ(api_.GetClipboardSequenceNumber(), 3u) << "an empty and a set";
  // put_format adds to the content without emptying it first, so the number moves by one, from 3
  // to 4.
  ASSERT_TRUE(api_.put_format(kCfDib, {1}));
  EXPECT_EQ(api_.GetClipboardSequenceNumber(), 4u);
  // Callers of the port now get 0, while sequence() still reads the counter. The clear below takes
  // that counter from 4 to 5, and the new value shows once the switch is off.
  api_.set_sequence_unknown(true);
  EXPECT_EQ(api_.GetClipboardSequenceNumber(), 0u);
  ASSERT_TRUE(api_.clear_as_other_program());
  EXPECT_EQ(api_.sequence(), 5u) << "the real number keeps counting";
  api_.set_sequence_unknown(false);
  EXPECT_EQ(api_.GetClipboardSequenceNumber(), 5u);
}

TEST_F(Emulation, HoldOpenElsewhereKeepsOthersOutUntilReleased) {
  {
    auto hold = api_.hold_open_elsewhere();
    EXPECT_TRUE(hold.held());
    EXPECT_TRUE(api_.clipboard_open());
    EXPECT_FALSE(api_.OpenClipboard(0));
    EXPECT_EQ(api_.GetLastError(), kErrorAccessDenied);
    // The emulation's own "other program" is kept out by the hold as well, not just callers of the
    // port.
    EXPECT_FALSE(api_.put_text(u"blocked"));
    auto second = api_.hold_open_elsewhere();
    // A hold that could not be taken is still an object; it must be asked with held() before a
    // test relies on it.
    EXPECT_FALSE(second.held());
    hold.release();
    EXPECT_FALSE(hold.held());
    EXPECT_FALSE(api_.clipboard_open());
    // `third` is the one hold still in force at the closing brace, so the check after the block
    // tests the destructor where the checks above tested release().
    auto third = api_.hold_open_elsewhere();
    EXPECT_TRUE(third.held());
  }
  EXPECT_FALSE(api_.clipboard_open()) << "dropping the hold closes the clipboard";
  EXPECT_TRUE(api_.OpenClipboard(0));
  EXPECT_TRUE(api_.CloseClipboard());
  EXPECT_FALSE(api_.text().has_value()) << "a hold changes nothing";
}

// Another program that reads or copies waits for whoever holds the clipboard open, as a real one
// would by trying again: it never sees a write half made, and gives up after its patience.
TEST_F(Emulation, APatientReaderAndWriterWaitForTheCloseAndSeeOneMoment) {
  const auto marker = api_.RegisterClipboardFormatW(u"Marker");
  ASSERT_TRUE(api_.OpenClipboard(0));
  ASSERT_TRUE(api_.EmptyClipboard());
  // The block is left as allocated and reads as an empty text. The marker is held back until
  // later, so the write is really half done while the two threads wait.
  const auto block = api_.GlobalAlloc(0, 4);
  ASSERT_NE(api_.SetClipboardData(kCfUnicodeText, block), 0u);
  auto read = std::async(std::launch::async, [&] { return api_.read_as_other_program(); });
  auto copy = std::async(std::launch::async, [&] { return api_.copy_text(u"after the close"); });
  // Both threads start together, so these 100 ms serve for both; the copy is then only asked,
  // without further waiting.
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout) << "read while the clipboard was open";
  EXPECT_EQ(copy.wait_for(0ms), std::future_status::timeout) << "copied while the clipboard was open";
  ASSERT_NE(api_.SetClipboardData(marker, api_.GlobalAlloc(0, 2)), 0u);
  // Taken while this thread still holds the clipboard, so no other writer can have moved it. A
  // reader that reports the same number has seen exactly this write.
  const auto sequence = api_.sequence();
  ASSERT_TRUE(api_.CloseClipboard());

  // Both give up after their own patience of 10 s, which bounds the futures' destructors too.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  if (copy.wait_until(deadline) != std::future_status::ready ||
      read.wait_until(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the other program's copy or read never returned after the close";
    return;
  }
  // After the close the copy and the read compete, and either may go first. Both orders are valid,
  // so the test settles which one happened before it checks the content.
  ASSERT_TRUE(copy.get());
  const auto seen = read.get();
  ASSERT_TRUE(seen);
  // Either before or after the copy, never between the two sets.
  if (seen->sequence == sequence) {
    EXPECT_EQ(seen->text, u"");
    EXPECT_TRUE(seen->bytes(marker)) << "the marker of the same write is missing";
  } else {
    EXPECT_EQ(seen->text, u"after the close");
    // The copy replaces the whole content, so the marker of the earlier write must be gone along
    // with its text.
    EXPECT_FALSE(seen->bytes(marker));
  }
  // Both futures have finished, so the copy is now the last write whatever the order was, and the
  // result can be checked exactly.
  const auto now = api_.read_as_other_program();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->text, u"after the close");
  EXPECT_EQ(now->sequence, api_.sequence());
  EXPECT_EQ(now->formats.size(), 1u);

  auto hold = api_.hold_open_elsewhere();
  ASSERT_TRUE(hold.held());
  const auto started = std::chrono::steady_clock::now();
  // The two calls wait 200 ms each, about 0.4 s together. The limit of 5 s leaves room for a slow
  // machine and still lies below the usual patience of 10 s, so ignoring the argument would fail.
  EXPECT_FALSE(api_.read_as_other_program(200ms)) << "read past a hold";
  EXPECT_FALSE(api_.copy_text(u"never", 200ms)) << "copied past a hold";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the patience is not bounded";
  hold.release();
  // The text is unchanged, so the copy that gave up did not go through later.
  EXPECT_EQ(api_.text(), u"after the close");
}

TEST_F(Emulation, OtherProgramSettersBuildTheClipboard) {
  TestWindow listener(api_, class_name_);
  ASSERT_TRUE(api_.AddClipboardFormatListener(listener.hwnd()));
  const std::uint32_t marker = api_.RegisterClipboardFormatW(u"Lindevar.Transfer.v1");

  ASSERT_TRUE(api_.put_text(u"caf\u00e9"));
  ASSERT_TRUE(api_.put_format(marker, {'{', '}', 0}));
  ASSERT_TRUE(api_.put_files());
  ASSERT_TRUE(api_.put_image());
  EXPECT_EQ(api_.text(), u"caf\u00e9");
  // Formats are listed in the order they were set, and the three later setters kept what was
  // already there.
  EXPECT_EQ(api_.formats(), (std::vector<std::uint32_t>{kCfUnicodeText, marker, kCfHdrop, kCfDib}));
  // Four units and a zero unit make 10 bytes, which the block rounds up to 16. Units are stored
  // low byte first, so U+00E9 appears as E9 00.
  EXPECT_EQ(api_.format_bytes(kCfUnicodeText),
            (std::vector<std::uint8_t>{'c', 0, 'a', 0, 'f', 0, 0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Three bytes are rounded up to eight, with zeros behind them. Readers of a format therefore
  // cannot learn the exact length from the block.
  EXPECT_EQ(api_.format_bytes(marker), (std::vector<std::uint8_t>{'{', '}', 0, 0, 0, 0, 0, 0}));
  const auto files = api_.format_bytes(kCfHdrop);
  ASSERT_TRUE(files.has_value());
  // DROPFILES takes 20 bytes, so its first field points right behind it to the names, and its wide
  // flag lies at offset 16. The size check comes first so that both reads stay inside the block.
  ASSERT_GE(files->size(), 20u);
  EXPECT_EQ((*files)[0], 20u) << "DROPFILES.pFiles";
  EXPECT_EQ((*files)[16], 1u) << "wide names";
  const auto image = api_.format_bytes(kCfDib);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ((*image)[0], 40u) << "BITMAPINFOHEADER.biSize";
  EXPECT_TRUE(api_.IsClipboardFormatAvailable(kCfHdrop));
  EXPECT_EQ(api_.owner(), 0u);
  EXPECT_EQ(api_.clipboard_blocks(), 4u);
  // There are as many live blocks as clipboard blocks, so the four setters left none without an
  // owner.
  EXPECT_EQ(api_.live_blocks(), 4u);

  ASSERT_TRUE(api_.put_text(u"replaced"));
  EXPECT_EQ(api_.formats(), (std::vector<std::uint32_t>{kCfUnicodeText})) << "a text replaces everything";
  ASSERT_TRUE(api_.clear_as_other_program());
  EXPECT_FALSE(api_.text().has_value());
  EXPECT_FALSE(api_.format_bytes(marker).has_value());
  EXPECT_EQ(api_.live_blocks(), 0u);

  // Six notices for the four setters, the replacing text and the clear. The empty and the set
  // inside put_text share one open and so give a single notice.
  ASSERT_TRUE(testing::pump_until(api_, listener.hwnd(),
                                  [&] { return seen(api_, listener.hwnd(), kWmClipboardUpdate).size() == 6; }));
}

TEST_F(Emulation, UnterminatedTextHasNoZeroOnlyWhenItFillsTheBlock) {
  struct Case {
    std::u16string put;
    std::size_t size;
    std::u16string read;
  };
  const Case cases[] = {
      {u"abcd", 8, u"abcd"},     // 8 bytes, no padding: no zero unit at all
      {u"abc", 8, u"abc"},       // 6 bytes padded with one zero unit
      {u"", 0, u""},             // an empty block
      {std::u16string(u"ab\0cd", 5), 16, u"ab"},  // stops at the first zero (5 units + padding)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.put.begin(), c.put.end()));
    // The second argument says whether a terminating zero is written. Without it, a zero unit can
    // still come from the padding or from the text itself.
    ASSERT_TRUE(api_.put_text(c.put, false));
    const auto bytes = api_.format_bytes(kCfUnicodeText);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), c.size);
    // Reading stops at the first zero unit or at the end of the block, whichever comes first, so
    // the full block of "abcd" must not be read past its 8 bytes.
    EXPECT_EQ(api_.text(), c.read);
  }
  ASSERT_TRUE(api_.put_text(u"abcd", true));
  EXPECT_EQ(api_.format_bytes(kCfUnicodeText)->size(), 16u) << "the zero unit needs another eight bytes";
}

TEST_F(Emulation, GlobalBlocksAreRoundedZeroedAndChecked) {
  // Sizes go up to the next multiple of eight: 9 becomes 16 and 23 becomes 24, while 0 stays 0.
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}, {23, 24}};
  for (const auto& [requested, size] : sizes) {
    SCOPED_TRACE(requested);
    const HGlobal memory = api_.GlobalAlloc(kGmemMoveable, requested);
    ASSERT_NE(memory, 0u);
    EXPECT_EQ(api_.GlobalSize(memory), size);
    // A block of no bytes has a valid handle but nothing to point at, so locking it gives null.
    // Callers must not take that null for a bad handle; the last error makes the difference.
    if (size == 0) {
      EXPECT_EQ(api_.GlobalLock(memory), nullptr);
      EXPECT_EQ(api_.GetLastError(), kErrorDiscarded);
    } else {
      // Compared over the rounded size and not the requested one, so the padding must be zero too.
      EXPECT_EQ(testing::block_bytes(api_, memory), std::vector<std::uint8_t>(size, 0));
    }
    EXPECT_EQ(api_.GlobalFree(memory), 0u);
  }
  // One request of 2^40 bytes, refused with an error and not by an exception.
  EXPECT_EQ(api_.GlobalAlloc(kGmemMoveable, std::size_t{1} << 40), 0u);
  EXPECT_EQ(api_.GetLastError(), kErrorNotEnoughMemory);

  const HGlobal never = 0x1234;
  EXPECT_EQ(api_.GlobalLock(never), nullptr);
  EXPECT_EQ(api_.GetLastError(), kErrorInvalidHandle);
  EXPECT_FALSE(api_.GlobalUnlock(never));
  EXPECT_EQ(api_.GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(api_.GlobalSize(never), 0u);
  EXPECT_EQ(api_.GetLastError(), kErrorInvalidHandle);
  // GlobalFree reports failure by returning the handle, so for a bad handle the result equals the
  // argument.
  EXPECT_EQ(api_.GlobalFree(never), never);
  EXPECT_EQ(api_.GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(api_.double_frees(), 0u) << "a handle never given out is no double free";
  // Freeing 0 counts as success and touches no block.
  EXPECT_EQ(api_.GlobalFree(0), 0u);
  EXPECT_EQ(api_.live_blocks(), 0u);
}

TEST_F(Emulation, ClipboardOwnsWhatItAcceptedAndCountsFreesOfIt) {
  const HGlobal first = set_text_here(u"one");
  ASSERT_NE(first, 0u);
  EXPECT_EQ(api_.live_blocks(), 1u);
  EXPECT_EQ(api_.GlobalFree(first), first) << "the clipboard's block";
  EXPECT_EQ(api_.GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(api_.double_frees(), 1u);
  EXPECT_EQ(api_.text(), u"one") << "the refused free left the data alone";

  // Replacing a format frees the block it replaces; the block is then dead for the caller too.
  ASSERT_TRUE(api_.OpenClipboard(0));
  const HGlobal second = testing::make_text_block(api_, u"two");
  EXPECT_EQ(api_.SetClipboardData(kCfUnicodeText, second), second);
  EXPECT_EQ(api_.live_blocks(), 1u);
  // Nobody freed `first` by hand. The set above did it, and its handle is now as good as unknown.
  EXPECT_EQ(api_.GlobalSize(first), 0u);
  EXPECT_EQ(api_.GlobalFree(first), first);
  // The count covers a free of a block the clipboard holds (1), a free of one it has already
  // dropped (2) and, further down, an ordinary second free by the caller (3).
  EXPECT_EQ(api_.double_frees(), 2u);
  EXPECT_EQ(api_.SetClipboardData(kCfHdrop, second), 0u) << "one block cannot sit under two formats";
  // Replacing normally frees the old block. With the same handle on both sides that would leave
  // the clipboard holding a dead block, so the count below must stay at 1.
  EXPECT_EQ(api_.SetClipboardData(kCfUnicodeText, second), second) << "setting the same block again is harmless";
  EXPECT_EQ(api_.live_blocks(), 1u);
  EXPECT_TRUE(api_.EmptyClipboard());
  EXPECT_EQ(api_.live_blocks(), 0u) << "emptying frees the clipboard's blocks";
  api_.CloseClipboard();

  const HGlobal mine = api_.GlobalAlloc(kGmemMoveable, 8);
  EXPECT_EQ(api_.GlobalFree(mine), 0u);
  EXPECT_EQ(api_.GlobalFree(mine), mine);
  EXPECT_EQ(api_.double_frees(), 3u);
  EXPECT_EQ(api_.SetClipboardData(kCfUnicodeText, mine), 0u);
}

TEST_F(Emulation, ErrorsWhereWindowsAndWineDiffer) {
  // Two threads that open without a window still exclude each other, as on Windows.
  ASSERT_TRUE(api_.OpenClipboard(0));
  std::thread other([&] {
    EXPECT_FALSE(api_.OpenClipboard(0));
    EXPECT_EQ(api_.GetLastError(), kErrorAccessDenied);
  });
  other.join();
  EXPECT_TRUE(api_.CloseClipboard());
  // The shared port cases leave this error and the one for a missing class open, because the
  // platforms disagree. The emulation is pinned to what Windows gives.
  EXPECT_FALSE(api_.DestroyWindow(0x999));
  EXPECT_EQ(api_.GetLastError(), kErrorInvalidWindowHandle);
  EXPECT_EQ(api_.CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, kHwndMessage, 0), 0u);
  EXPECT_EQ(api_.GetLastError(), kErrorCannotFindWndClass);
}

TEST_F(Emulation, ClipboardChecksWindowsAndRecordsTheOwner) {
  TestWindow window(api_, class_name_);
  EXPECT_FALSE(api_.OpenClipboard(0x999));
  EXPECT_EQ(api_.GetLastError(), kErrorInvalidWindowHandle);
  // The window is checked before the clipboard is taken, so a refused open leaves nothing to
  // close.
  EXPECT_FALSE(api_.clipboard_open());
  ASSERT_TRUE(api_.OpenClipboard(window.hwnd()));
  EXPECT_EQ(api_.owner(), 0u) << "opening alone does not take ownership";
  ASSERT_TRUE(api_.EmptyClipboard());
  EXPECT_EQ(api_.owner(), window.hwnd());
  // Returns 0 because the format is absent. The same call after the close also gives 0, and there
  // the last error names the missing open as the cause.
  EXPECT_EQ(api_.GetClipboardData(kCfUnicodeText), 0u);
  api_.CloseClipboard();
  EXPECT_EQ(api_.GetClipboardData(kCfUnicodeText), 0u);
  EXPECT_EQ(api_.GetLastError(), kErrorClipboardNotOpen);
  ASSERT_TRUE(api_.clear_as_other_program());
  EXPECT_EQ(api_.owner(), 0u) << "the other program's empty, opened without a window";
  api_.OpenClipboard(window.hwnd());
  api_.EmptyClipboard();
  api_.CloseClipboard();
  // The window dies with the clipboard already closed. Ownership comes from the last empty and not
  // from an open, so it would otherwise outlive the window.
  window.destroy();
  EXPECT_EQ(api_.owner(), 0u) << "a destroyed owner owns nothing";
}

TEST_F(Emulation, ClipboardUpdateIsPostedOncePerClosedBurst) {
  TestWindow listener(api_, class_name_);
  ASSERT_TRUE(api_.AddClipboardFormatListener(listener.hwnd()));
  ASSERT_TRUE(api_.AddClipboardFormatListener(listener.hwnd())) << "a second registration adds nothing";
  EXPECT_EQ(api_.listener_count(), 1u);
  // Two changes in one open: one notification, and only after the close.
  std::thread other([&] {
    api_.OpenClipboard(0);
    api_.EmptyClipboard();
    api_.SetClipboardData(kCfUnicodeText, testing::make_text_block(api_, u"x"));
    // Posted while the clipboard is still open, and the next one after the close. The update has
    // to land between the two, which pins down the moment it is sent.
    api_.PostMessageW(listener.hwnd(), kWmApp + 1, 0, 0);
    api_.CloseClipboard();
    api_.PostMessageW(listener.hwnd(), kWmApp + 2, 0, 0);
  });
  // Everything is queued before the first read, so the order below does not depend on thread
  // timing.
  other.join();
  Msg message;
  ASSERT_EQ(api_.GetMessageW(message), 1);
  EXPECT_EQ(message.message, kWmApp + 1u);
  ASSERT_EQ(api_.GetMessageW(message), 1);
  EXPECT_EQ(message.message, kWmClipboardUpdate);
  EXPECT_EQ(message.hwnd, listener.hwnd());
  ASSERT_EQ(api_.GetMessageW(message), 1);
  EXPECT_EQ(message.message, kWmApp + 2u);

  listener.destroy();
  EXPECT_EQ(api_.listener_count(), 0u) << "destroying a window unregisters it";
  EXPECT_FALSE(api_.RemoveClipboardFormatListener(listener.hwnd()));
}

// Takes the window off the listener list from inside WM_DESTROY and reports the outcome as a
// message to window 0, which goes to the thread's own queue and so survives the window: kWmApp + 1
// for success, kWmApp + 2 for failure.
LResult remove_listener_on_destroy(Win32Api& api, Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  if (message == kWmDestroy) {
    // The window is still valid while WM_DESTROY is handled.
    const bool removed = api.RemoveClipboardFormatListener(hwnd);
    api.PostMessageW(0, kWmApp + (removed ? 1 : 2), 0, 0);
  }
  return testing::recording_proc(api, hwnd, message, wparam, lparam);
}

TEST_F(Emulation, DestroyedWindowsLoseTheirQueuedMessages) {
  WindowClass window_class;
  window_class.proc = remove_listener_on_destroy;
  window_class.class_name = testing::unique_class_name();
  ASSERT_NE(api_.RegisterClassW(window_class), 0);
  TestWindow doomed(api_, window_class.class_name);
  TestWindow keeper(api_, class_name_);
  const Hwnd hwnd = doomed.hwnd();
  ASSERT_TRUE(api_.AddClipboardFormatListener(hwnd));
  // The thread's queue gets +3 for the doomed window and +4 for the keeper, and the destroy then
  // adds +1 for no window. With +3 dropped, the reads below must give +4 and then +1.
  ASSERT_TRUE(api_.PostMessageW(hwnd, kWmApp + 3, 0, 0));
  ASSERT_TRUE(api_.PostMessageW(keeper.hwnd(), kWmApp + 4, 0, 0));
  doomed.destroy();
  EXPECT_FALSE(api_.is_window(hwnd));
  Msg message;
  ASSERT_EQ(api_.GetMessageW(message), 1);
  EXPECT_EQ(message.message, kWmApp + 4u) << "the dead window's message was dropped";
  ASSERT_EQ(api_.GetMessageW(message), 1);
  EXPECT_EQ(message.hwnd, 0u);
  EXPECT_EQ(message.message, kWmApp + 1u) << "RemoveClipboardFormatListener worked inside WM_DESTROY";
  // A message without a window has no procedure to run, so dispatching it does nothing and gives
  // 0.
  EXPECT_EQ(api_.DispatchMessageW(message), 0);

  // A message fetched before its window died is not dispatched to it.
  TestWindow late(api_, class_name_);
  const Hwnd late_hwnd = late.hwnd();
  ASSERT_TRUE(api_.PostMessageW(late_hwnd, kWmApp + 5, 0, 0));
  // Fetching takes the message out of the queue, so the destroy can no longer drop it. The
  // dispatch has to check the handle itself.
  ASSERT_EQ(api_.GetMessageW(message), 1);
  late.destroy();
  EXPECT_EQ(api_.DispatchMessageW(message), 0);
  EXPECT_EQ(api_.GetLastError(), kErrorInvalidWindowHandle);
  EXPECT_TRUE(seen(api_, late_hwnd, kWmApp + 5).empty());
}

TEST_F(Emulation, MessagesGoToTheQueueOfTheWindowsThread) {
  std::atomic<Hwnd> theirs{0};
  // Whoever sets it first decides: the owner enters its loop, or the test has given up and the
  // owner leaves without one.
  std::atomic<bool> decided{false};
  std::thread owner([&] {
    TestWindow window(api_, class_name_);
    theirs = window.hwnd();
    // exchange returns the old value, so exactly one side sees false. The handle is stored before
    // this, so a test that sees `decided` set by the owner also sees the window.
    if (decided.exchange(true)) return;
    Msg message;
    while (api_.is_window(window.hwnd()) && api_.GetMessageW(message) > 0) api_.DispatchMessageW(message);
  });
  // Ends the owner's loop however the test ends.
  struct Ending {
    EmulatedWin32& api;
    std::atomic<Hwnd>& theirs;
    std::thread& owner;
    // `ending` is declared after the thread and so is destroyed before it; a std::thread that is
    // still joinable when destroyed would end the process.
    ~Ending() {
      if (!owner.joinable()) return;
      // A handle of 0 means the owner has no window yet. The test has then already set `decided`,
      // so the owner leaves without entering its loop and needs no message.
      if (theirs.load() != 0) api.PostMessageW(theirs, kWmClose, 0, 0);
      owner.join();
    }
  } ending{api_, theirs, owner};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!decided.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // True means the owner came first and is in its loop. False means the deadline passed, and this
  // same call tells the owner not to start.
  if (!decided.exchange(true)) {
    ADD_FAILURE() << "the owner thread never made its window";
    return;
  }
  TestWindow mine(api_, class_name_);
  ASSERT_TRUE(api_.PostMessageW(theirs, kWmApp + 6, 0, 0));
  ASSERT_TRUE(api_.PostMessageW(mine.hwnd(), kWmApp + 7, 0, 0));
  Msg message;
  // The message for the owner's window was posted first, so a queue shared by both threads would
  // hand that one out here.
  ASSERT_EQ(api_.GetMessageW(message), 1);
  EXPECT_EQ(message.hwnd, mine.hwnd()) << "this thread sees only its own windows' messages";
  // WM_CLOSE reaches DefWindowProcW on the owner thread, which destroys the window and ends its loop.
  ASSERT_TRUE(api_.PostMessageW(theirs, kWmClose, 0, 0));
  // The join makes the owner's records complete before they are read, and leaves `ending` nothing
  // to do.
  owner.join();
  const auto got = seen(api_, theirs, kWmApp + 6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(seen(api_, theirs, kWmDestroy).size(), 1u);
}

TEST_F(Emulation, FormatMessageKnowsTheErrorsItSets) {
  // Most rows give the error wrapped as an HRESULT, some written out and some built by
  // hresult_from_win32. The last row passes the bare error and must get the same text as
  // 0x80070005.
  const std::pair<std::uint32_t, std::u16string_view> table[] = {
      {0x80070005, u"Access is denied.\r\n"},
      {0x80070006, u"The handle is invalid.\r\n"},
      {0x80070578, u"Invalid window handle.\r\n"},
      {0x8007058A, u"Thread does not have a clipboard open.\r\n"},
      {0x80070008, u"Not enough memory resources are available to process this command.\r\n"},
      {hresult_from_win32(kErrorNotLocked), u"The segment is already unlocked.\r\n"},
      {hresult_from_win32(kErrorClassAlreadyExists), u"Class already exists.\r\n"},
      {hresult_from_win32(kErrorCannotFindWndClass), u"Cannot find window class.\r\n"},
      {kErrorAccessDenied, u"Access is denied.\r\n"},
  };
  for (const auto& [code, text] : table) {
    SCOPED_TRACE(code);
    EXPECT_EQ(api_.FormatMessageW(code), std::u16string(text));
  }
  EXPECT_FALSE(api_.FormatMessageW(0x80070001).has_value()) << "not in the table";
  // The low half is 5, as in "access denied", but the facility bits are 4 and not the 7 of Win32
  // errors, so that text must not be given.
  EXPECT_FALSE(api_.FormatMessageW(0x80040005).has_value()) << "not a Win32 error";
}

TEST_F(Emulation, NamesFailWhenEmptyOrTooLong) {
  EXPECT_EQ(api_.RegisterClipboardFormatW(u""), 0u);
  EXPECT_EQ(api_.GetLastError(), kErrorInvalidParameter);
  // The limit is 255 units: 256 are refused and 255 still pass.
  EXPECT_EQ(api_.RegisterClipboardFormatW(std::u16string(256, u'a')), 0u);
  EXPECT_NE(api_.RegisterClipboardFormatW(std::u16string(255, u'a')), 0u);
  WindowClass no_proc;
  // The name is valid here, so the missing window procedure is the one thing left to refuse.
  no_proc.class_name = u"NoProc";
  EXPECT_EQ(api_.RegisterClassW(no_proc), 0);
  EXPECT_EQ(api_.GetLastError(), kErrorInvalidParameter);
}

#if !defined(_WIN32)
// Off Windows the process-wide port is the emulation itself, so hooks set through
// system_emulation() act on what callers of system_api() use. The cast makes both sides base
// pointers, so the comparison is about the same object.
TEST(SystemEmulation, IsTheProcessApi) {
  EXPECT_EQ(&system_api(), static_cast<Win32Api*>(&system_emulation()));
}
#endif

}  // namespace
}  // namespace lindevar::platform::win32
