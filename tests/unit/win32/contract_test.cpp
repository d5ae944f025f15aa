// One set of cases for every implementation of the port: a fresh emulation, and the process's own
// API (the real functions on Windows, the process-wide emulation elsewhere). Clipboard state is
// shared with whatever ran before, so the cases compare against what they read first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/win32/emulated_win32.hpp"
#include "platform/win32/win32_api.hpp"
#include "unit/win32/port_test_support.hpp"

namespace lindevar::platform::win32 {
namespace {

using namespace std::chrono_literals;
using testing::forget_seen;
using testing::seen;
using testing::TestWindow;

enum class Backend { fresh_emulation, system_api };

// GoogleTest appends this to the case name, so the results must differ from each other and hold
// only letters, digits or underscores.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::fresh_emulation ? "FreshEmulation" : "SystemApi";
}

// Runs each case against one port, reached through api(). The fresh emulation lives as long as a
// single test; the system API outlives the fixture, so its window classes, registered formats and
// clipboard content can carry over from case to case.
class PortContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::fresh_emulation) {
      emulation_ = std::make_unique<EmulatedWin32>();
      api_ = emulation_.get();
    } else {
      api_ = &system_api();
    }
    // Records are looked up by port and window handle. The same system port serves many cases, so
    // leftovers under a reused handle could be counted as new messages.
    forget_seen(api());
    class_name_ = testing::register_recording_class(api());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs without its
    // window class. TearDown still runs.
    ASSERT_FALSE(class_name_.empty());
  }

  // The emulation is a member and is destroyed only after TearDown, so api() still refers to a
  // live object here.
  void TearDown() override { forget_seen(api()); }

  Win32Api& api() { return *api_; }

  // Runs `work` on another thread and waits for it.
  template <typename F>
  void on_other_thread(F work) {
    // The immediate join keeps captured references valid and makes the thread's writes visible to
    // the caller. An ASSERT inside `work` leaves only the lambda; the calling test goes on.
    std::thread other(work);
    other.join();
  }

  // Stays null when the system API is under test. Otherwise it owns the port that api_ points to.
  std::unique_ptr<EmulatedWin32> emulation_;
  Win32Api* api_ = nullptr;
  std::u16string class_name_;
};

TEST_P(PortContract, ClipboardIsHeldByTheOpeningThreadOnly) {
  // The holder opens with its window: Wine lets a second opener in when both name the same
  // window, null included.
  TestWindow holder(api(), class_name_);
  ASSERT_TRUE(api().OpenClipboard(holder.hwnd()));
  EXPECT_TRUE(api().OpenClipboard(holder.hwnd())) << "the holder may open again";
  on_other_thread([&] {
    EXPECT_FALSE(api().OpenClipboard(0));
    EXPECT_EQ(api().GetLastError(), kErrorAccessDenied);
    // A close by a thread that does not hold the clipboard is reported as "not open", although
    // another thread has it open at that moment.
    EXPECT_FALSE(api().CloseClipboard());
    EXPECT_EQ(api().GetLastError(), kErrorClipboardNotOpen);
  });
  EXPECT_TRUE(api().CloseClipboard()) << "the non-holder's close must not have closed it";
  EXPECT_FALSE(api().CloseClipboard()) << "one close ends any number of opens";
  EXPECT_EQ(api().GetLastError(), kErrorClipboardNotOpen);
  // The clipboard is free again only if the single close ended both opens; a second thread's
  // success proves it from outside.
  on_other_thread([&] {
    EXPECT_TRUE(api().OpenClipboard(0));
    EXPECT_TRUE(api().CloseClipboard());
  });
}

TEST_P(PortContract, SequenceNumberChangesOnEveryChangeOnly) {
  TestWindow owner(api(), class_name_);
  // Wine's number is 0 until the first change of its session; the emulation's starts at 1.
  const std::uint32_t before = api().GetClipboardSequenceNumber();
  ASSERT_TRUE(api().OpenClipboard(owner.hwnd()));
  // What earlier cases left on the clipboard is unknown, so the results of these two reads are
  // ignored and only the number afterwards counts.
  api().IsClipboardFormatAvailable(kCfUnicodeText);
  api().GetClipboardData(kCfUnicodeText);
  EXPECT_EQ(api().GetClipboardSequenceNumber(), before) << "reads change nothing";
  ASSERT_TRUE(api().EmptyClipboard());
  const std::uint32_t emptied = api().GetClipboardSequenceNumber();
  EXPECT_NE(emptied, before);
  const HGlobal block = testing::make_text_block(api(), u"sequence");
  ASSERT_NE(block, 0u);
  // On success the call returns the handle it was given, and the block then belongs to the
  // clipboard. That is why the test never frees it.
  ASSERT_EQ(api().SetClipboardData(kCfUnicodeText, block), block);
  const std::uint32_t set = api().GetClipboardSequenceNumber();
  EXPECT_NE(set, emptied);
  EXPECT_TRUE(api().CloseClipboard());
  // Wine's close adds synthesized formats (CF_TEXT, CF_LOCALE...), which count as changes too.
  const std::uint32_t closed = api().GetClipboardSequenceNumber();
  // Compared with `before` and not with `set`, because whether the close itself moves the number
  // depends on the implementation.
  EXPECT_NE(closed, before);
  ASSERT_TRUE(api().OpenClipboard(0));
  api().GetClipboardData(kCfUnicodeText);
  EXPECT_TRUE(api().CloseClipboard());
  EXPECT_EQ(api().GetClipboardSequenceNumber(), closed) << "an open and close with reads only is no change";
}

TEST_P(PortContract, ClipboardCallsNeedTheClipboardOpen) {
  // Nothing is opened in this case, so each refused call must leave both the number and the
  // content as they were.
  const std::uint32_t before = api().GetClipboardSequenceNumber();
  const HGlobal block = testing::make_text_block(api(), u"never set");
  ASSERT_NE(block, 0u);
  EXPECT_EQ(api().SetClipboardData(kCfUnicodeText, block), 0u);
  EXPECT_EQ(api().GetLastError(), kErrorClipboardNotOpen);
  EXPECT_FALSE(api().EmptyClipboard());
  EXPECT_EQ(api().GetLastError(), kErrorClipboardNotOpen);
  EXPECT_EQ(api().GetClipboardSequenceNumber(), before);
  // GlobalFree returns 0 on success and the handle on failure, so a 0 shows that the refused
  // SetClipboardData did not take the block.
  EXPECT_EQ(api().GlobalFree(block), 0u) << "a refused block stays the caller's";
}

TEST_P(PortContract, TextAndRegisteredFormatRoundTrip) {
  TestWindow owner(api(), class_name_);
  const std::uint32_t format = api().RegisterClipboardFormatW(u"Lindevar.PortTest.RoundTrip");
  ASSERT_NE(format, 0u);
  // The emoji needs a surrogate pair, so the text covers two-unit characters as well as accented
  // letters.
  const std::u16string text = u"h\u00e9llo \U0001F600 w\u00f6rld";
  const std::uint8_t marker[] = {'{', '"', 'k', '"', ':', '1', '}', 0};

  ASSERT_TRUE(api().OpenClipboard(owner.hwnd()));
  ASSERT_TRUE(api().EmptyClipboard());
  const HGlobal text_block = testing::make_text_block(api(), text);
  const HGlobal marker_block = testing::make_block(api(), marker, sizeof marker);
  EXPECT_EQ(api().SetClipboardData(kCfUnicodeText, text_block), text_block);
  EXPECT_EQ(api().SetClipboardData(format, marker_block), marker_block);
  ASSERT_TRUE(api().CloseClipboard());

  EXPECT_TRUE(api().IsClipboardFormatAvailable(kCfUnicodeText)) << "no open needed";
  EXPECT_TRUE(api().IsClipboardFormatAvailable(format));
  // EmptyClipboard above threw out whatever was there before, so the absence of a format nobody
  // set is certain.
  EXPECT_FALSE(api().IsClipboardFormatAvailable(kCfHdrop));
  // Reading on a second thread shows that the data belongs to the clipboard and not to the thread
  // that wrote it.
  on_other_thread([&] {
    ASSERT_TRUE(api().OpenClipboard(0));
    EXPECT_EQ(testing::clipboard_text(api()), text);
    const auto bytes = testing::block_bytes(api(), api().GetClipboardData(format));
    // A block may be larger than was asked for, so the size is only a lower bound and just the
    // marker's own 8 bytes are compared.
    ASSERT_GE(bytes.size(), sizeof marker);
    EXPECT_EQ(0, std::memcmp(bytes.data(), marker, sizeof marker));
    EXPECT_EQ(api().GetClipboardData(kCfHdrop), 0u);
    EXPECT_TRUE(api().CloseClipboard());
  });
}

TEST_P(PortContract, RegisteredFormatNumbersAreStablePerName) {
  const std::uint32_t first = api().RegisterClipboardFormatW(u"Lindevar.PortTest.Stable");
  // Registered formats live in 0xC000 to 0xFFFF, apart from the predefined ones such as
  // CF_UNICODETEXT.
  EXPECT_GE(first, 0xC000u);
  EXPECT_LE(first, 0xFFFFu);
  EXPECT_EQ(api().RegisterClipboardFormatW(u"Lindevar.PortTest.Stable"), first);
  EXPECT_EQ(api().RegisterClipboardFormatW(u"LINDEVAR.porttest.STABLE"), first) << "names ignore case";
  // A view that is not zero-terminated must still mean just its own characters.
  const std::u16string_view longer = u"Lindevar.PortTest.StableXYZ";
  // The view covers 24 of the 27 characters, with XYZ still behind it in memory. Reading on to the
  // terminating zero would yield another name and so another number.
  EXPECT_EQ(api().RegisterClipboardFormatW(longer.substr(0, longer.size() - 3)), first);
  const std::uint32_t other = api().RegisterClipboardFormatW(u"Lindevar.PortTest.Other");
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, first);
  // 0 lies outside the range checked above, so callers can tell a refused name from a format.
  EXPECT_EQ(api().RegisterClipboardFormatW(u""), 0u);
}

TEST_P(PortContract, GlobalMemoryLocksCountAndSizesCoverTheRequest) {
  // An implementation may round a request up, so 7 or 13 bytes can come back as more; the checks
  // below rely only on the requested part.
  for (std::size_t requested : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{13}, std::size_t{4096}}) {
    SCOPED_TRACE(requested);
    const HGlobal memory = api().GlobalAlloc(kGmemMoveable, requested);
    ASSERT_NE(memory, 0u);
    EXPECT_GE(api().GlobalSize(memory), requested);
    auto* first = static_cast<std::uint8_t*>(api().GlobalLock(memory));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xAB, requested);
    EXPECT_EQ(api().GlobalLock(memory), first) << "a second lock sees the same bytes";
    EXPECT_TRUE(api().GlobalUnlock(memory)) << "still locked once";
    // GlobalUnlock returns false both when the last lock goes and when there was none, and only
    // the last error tells them apart. Planting 1234 first proves that the call itself writes
    // kErrorSuccess.
    api().SetLastError(1234);
    EXPECT_FALSE(api().GlobalUnlock(memory)) << "the count reached zero";
    EXPECT_EQ(api().GetLastError(), kErrorSuccess);
    EXPECT_FALSE(api().GlobalUnlock(memory));
    EXPECT_EQ(api().GetLastError(), kErrorNotLocked);
    const auto bytes = testing::block_bytes(api(), memory);
    ASSERT_GE(bytes.size(), requested);
    // The last requested byte keeps its value after all locks are gone, so the content does not
    // depend on the block staying locked.
    EXPECT_EQ(bytes[requested - 1], 0xAB);
    EXPECT_EQ(api().GlobalFree(memory), 0u);
  }
}

TEST_P(PortContract, PostedMessagesReachTheWindowProcedureOnItsThread) {
  TestWindow window(api(), class_name_);
  ASSERT_NE(window.hwnd(), 0u);
  // The negative lparam checks that the sign survives the trip through the queue.
  on_other_thread([&] { EXPECT_TRUE(api().PostMessageW(window.hwnd(), kWmApp + 1, 11, -22)); });
  ASSERT_TRUE(testing::pump_until(api(), window.hwnd(), [&] { return !seen(api(), window.hwnd(), kWmApp + 1).empty(); }));
  const auto got = seen(api(), window.hwnd(), kWmApp + 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wparam, 11u);
  EXPECT_EQ(got[0].lparam, -22);
  // The message was posted by another thread, yet the procedure must run on the thread that made
  // the window and pumps its queue.
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
}

TEST_P(PortContract, GetMessageWaitsForAMessageFromAnotherThread) {
  TestWindow window(api(), class_name_);
  std::thread late([&] {
    // The delay makes it likely that the test thread is already waiting when the message comes.
    // The case also holds if it is not.
    std::this_thread::sleep_for(50ms);
    api().PostMessageW(window.hwnd(), kWmApp + 2, 0, 0);
  });
  ASSERT_TRUE(testing::pump_until(api(), window.hwnd(), [&] { return !seen(api(), window.hwnd(), kWmApp + 2).empty(); }));
  late.join();
}

TEST_P(PortContract, EveryClipboardChangeNotifiesEachListenerOnce) {
  TestWindow listener(api(), class_name_);
  TestWindow bystander(api(), class_name_);
  ASSERT_TRUE(api().AddClipboardFormatListener(listener.hwnd()));
  constexpr std::uint32_t kSentinel = kWmApp + 3;
  ASSERT_EQ(testing::write_text_elsewhere(api(), class_name_, u"change", 10, listener.hwnd(), kSentinel), 10);
  // The sentinel is queued behind the ten writes, so once it has been seen, the notices posted
  // before it have been seen too and can be counted.
  ASSERT_TRUE(testing::pump_until(api(), listener.hwnd(), [&] { return !seen(api(), listener.hwnd(), kSentinel).empty(); }));
  EXPECT_EQ(seen(api(), listener.hwnd(), kWmClipboardUpdate).size(), 10u);
  EXPECT_TRUE(seen(api(), bystander.hwnd(), kWmClipboardUpdate).empty()) << "only registered windows hear of it";

  // Opening and closing without a change is no change; after removal nothing more arrives.
  on_other_thread([&] {
    ASSERT_TRUE(api().OpenClipboard(0));
    api().CloseClipboard();
    api().PostMessageW(listener.hwnd(), kSentinel, 0, 0);
  });
  EXPECT_TRUE(api().RemoveClipboardFormatListener(listener.hwnd()));
  testing::write_text_elsewhere(api(), class_name_, u"unheard", 1, listener.hwnd(), kSentinel);
  // The three sentinels come from the ten writes, the open and close without a change, and the
  // write after the removal. Waiting for the last one gives a stray eleventh notice the time to
  // show up.
  ASSERT_TRUE(testing::pump_until(api(), listener.hwnd(), [&] { return seen(api(), listener.hwnd(), kSentinel).size() == 3; }));
  EXPECT_EQ(seen(api(), listener.hwnd(), kWmClipboardUpdate).size(), 10u);
}

TEST_P(PortContract, DestroyWindowSendsDestroyAndKillsTheHandle) {
  TestWindow window(api(), class_name_);
  const Hwnd hwnd = window.hwnd();
  on_other_thread([&] {
    EXPECT_FALSE(api().DestroyWindow(hwnd)) << "only the owning thread destroys";
    EXPECT_EQ(api().GetLastError(), kErrorAccessDenied);
  });
  EXPECT_TRUE(api().DestroyWindow(hwnd));
  // Nothing has pumped messages since the call, so this record can only come from a direct call of
  // the window procedure.
  EXPECT_EQ(seen(api(), hwnd, kWmDestroy).size(), 1u) << "sent before DestroyWindow returned";
  EXPECT_FALSE(api().PostMessageW(hwnd, kWmApp + 4, 0, 0));
  EXPECT_EQ(api().GetLastError(), kErrorInvalidWindowHandle);
  EXPECT_FALSE(api().DestroyWindow(hwnd));  // Wine reports ERROR_ACCESS_DENIED, Windows 1400
  EXPECT_FALSE(api().OpenClipboard(hwnd)) << "a dead window cannot own the clipboard";
  EXPECT_EQ(api().GetLastError(), kErrorInvalidWindowHandle);
}

TEST_P(PortContract, CloseThroughDefWindowProcDestroysTheWindow) {
  TestWindow window(api(), class_name_);
  const Hwnd hwnd = window.hwnd();
  // One posted message leads to two records: the default handling of WM_CLOSE calls DestroyWindow,
  // which in turn sends WM_DESTROY.
  ASSERT_TRUE(api().PostMessageW(hwnd, kWmClose, 0, 0));
  ASSERT_TRUE(testing::pump_until(api(), hwnd, [&] { return !seen(api(), hwnd, kWmDestroy).empty(); }));
  EXPECT_EQ(seen(api(), hwnd, kWmClose).size(), 1u);
  EXPECT_FALSE(api().PostMessageW(hwnd, kWmApp + 5, 0, 0)) << "the window is gone";
}

TEST_P(PortContract, QuitEndsGetMessageAfterThePostedMessages) {
  TestWindow window(api(), class_name_);
  ASSERT_TRUE(api().PostMessageW(window.hwnd(), kWmApp + 6, 0, 0));
  api().PostQuitMessage(7);
  Msg message;
  int result = 0;
  bool saw_posted = false;
  // GetMessageW gives a positive value for a message, 0 for WM_QUIT and -1 on failure, so both of
  // the latter end the loop. The count of 100 bounds it if other messages keep coming.
  for (int i = 0; i < 100 && (result = api().GetMessageW(message)) > 0; ++i) {
    saw_posted = saw_posted || message.message == kWmApp + 6;
    api().DispatchMessageW(message);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(message.message, kWmQuit);
  // WM_QUIT carries the argument of PostQuitMessage in wparam.
  EXPECT_EQ(message.wparam, 7u);
  EXPECT_TRUE(saw_posted) << "WM_QUIT comes after what was posted before it";
}

TEST_P(PortContract, WindowClassesAreUniqueAndNeededForWindows) {
  WindowClass window_class;
  window_class.proc = testing::recording_proc;
  window_class.instance = api().GetModuleHandleW();
  // On the system API, classes from earlier cases may still be registered, so a fixed name could
  // already be taken.
  window_class.class_name = testing::unique_class_name();
  EXPECT_NE(window_class.instance, 0u);
  EXPECT_NE(api().RegisterClassW(window_class), 0);
  EXPECT_EQ(api().RegisterClassW(window_class), 0);
  EXPECT_EQ(api().GetLastError(), kErrorClassAlreadyExists);
  // This second generated name was never registered, so the call must give no window.
  EXPECT_EQ(api().CreateWindowExW(0, testing::unique_class_name(), u"", 0, 0, 0, 0, 0, kHwndMessage,
                                  api().GetModuleHandleW()),
            0u);
  // Windows says ERROR_CANNOT_FIND_WND_CLASS, Wine ERROR_CLASS_DOES_NOT_EXIST (1411).
  EXPECT_THAT(api().GetLastError(), ::testing::AnyOf(kErrorCannotFindWndClass, 1411u));
  // The refused second registration must not have harmed the first: the class still makes two
  // windows with handles of their own.
  TestWindow first(api(), window_class.class_name);
  TestWindow second(api(), window_class.class_name);
  EXPECT_NE(first.hwnd(), 0u);
  EXPECT_NE(second.hwnd(), 0u);
  EXPECT_NE(first.hwnd(), second.hwnd());
}

TEST_P(PortContract, LastErrorBelongsToEachThread) {
  // Atomics (and the clock, which sets no error) only between the two SetLastError calls and the
  // reads: no system call may touch either thread's error in between.
  std::atomic<int> step{0};
  // A plain variable is enough: the other thread writes it, and this thread reads it only after
  // the join.
  std::uint32_t other_saw = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Returns false at the shared deadline, so neither thread can wait for ever and the join below
  // always finishes.
  auto wait_for_step = [&](int wanted) {
    while (step.load() != wanted) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  std::thread other([&] {
    if (!wait_for_step(1)) return;
    api().SetLastError(kErrorInvalidHandle);
    other_saw = api().GetLastError();
    step = 2;
  });
  api().SetLastError(kErrorAccessDenied);
  // The steps force the order: this thread sets its error, step 1 lets the other set and read a
  // different one, and step 2 sends this thread back to its own. A shared error would now hold the
  // other thread's value.
  step = 1;
  const bool answered = wait_for_step(2);
  // Read before the join, since joining may make system calls that change this thread's error.
  const auto mine = api().GetLastError();
  other.join();
  // Checked only after the join, because leaving the test with a joinable std::thread would end
  // the process.
  ASSERT_TRUE(answered) << "the other thread never set its error";
  EXPECT_EQ(mine, kErrorAccessDenied);
  EXPECT_EQ(other_saw, kErrorInvalidHandle);
}

TEST_P(PortContract, SystemMessagesExistForTheClipboardErrors) {
  for (std::uint32_t error : {kErrorAccessDenied, kErrorInvalidHandle, kErrorInvalidWindowHandle, kErrorClipboardNotOpen,
                              kErrorNotEnoughMemory}) {
    SCOPED_TRACE(error);
    const auto text = api().FormatMessageW(hresult_from_win32(error));
    ASSERT_TRUE(text.has_value());
    // More than the two characters of the line end, so there is real text before it. The wording
    // stays open, as Windows gives it in the user's language.
    EXPECT_GT(text->size(), 2u);
    EXPECT_TRUE(text->ends_with(u"\r\n"));
  }
}

// Each case runs once per value. A further Backend value would fall into the system API branch of
// both SetUp and backend_name unless they are extended.
INSTANTIATE_TEST_SUITE_P(Port, PortContract, ::testing::Values(Backend::fresh_emulation, Backend::system_api),
                         backend_name);

}  // namespace
}  // namespace lindevar::platform::win32
