// The same code against the system's own clipboard and windows (Windows builds only). The test
// process plays "another program" itself, from helper threads with windows of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "clipboard/clipboard_access.hpp"
#include "clipboard/clipboard_listener.hpp"
#include "unit/clipboard/dword_format.hpp"
#include "unit/clipboard/listener_harness.hpp"

namespace lindevar::clipboard {
namespace {

using namespace std::chrono_literals;
namespace w = platform::win32;
using test::ListenerHarness;

const std::string kMarker = R"({"expiresAt":"2030-01-02T03:04:05Z","transferId":"feed-7"})";

w::LResult plain_window_proc(w::Win32Api& api, w::Hwnd hwnd, std::uint32_t message, w::WParam wparam,
                             w::LParam lparam) {
  return api.DefWindowProcW(hwnd, message, wparam, lparam);
}

// Puts a text on the clipboard from a thread with its own owner window (a change made with no
// owner cannot set data on Windows), and takes the window away again so nobody waits on it.
bool put_text_elsewhere(std::u16string text) {
  bool done = false;
  std::thread([&] {
    auto& api = w::system_api();
    const auto instance = api.GetModuleHandleW();
    api.RegisterClassW(w::WindowClass{0, plain_window_proc, instance, u"Lindevar.Test.Other"});
    const auto hwnd = api.CreateWindowExW(0, u"Lindevar.Test.Other", u"", 0, 0, 0, 0, 0, w::kHwndMessage, instance);
    if (hwnd == 0) return;
    const bool opened = test::eventually([&] { return api.OpenClipboard(hwnd); });
    if (opened) {
      text.push_back(u'\0');
      auto block = alloc_clipboard_global(
          api, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size() * sizeof(char16_t)));
      done = block && api.EmptyClipboard() && api.SetClipboardData(w::kCfUnicodeText, *block) != 0;
      if (block && !done) api.GlobalFree(*block);
      api.CloseClipboard();
    }
    api.DestroyWindow(hwnd);
  }).join();
  return done;
}

std::optional<std::string> current_text() {
  ClipboardReader reader;
  auto snapshot = read_clipboard_snapshot(w::system_api(), reader);
  if (!snapshot) return std::nullopt;
  return snapshot->text;
}

TEST(SystemClipboard, TenChangesGiveTenNotifications) {
  ListenerHarness harness(w::system_api());
  ASSERT_TRUE(harness.listener) << harness.error;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(put_text_elsewhere(u"change " + std::u16string(1, u'0' + i)));
  harness.expect_exactly(10);
}

TEST(SystemClipboard, CloseRequestsLeaveTheListenerRunning) {
  ListenerHarness harness(w::system_api());
  ASSERT_TRUE(harness.listener) << harness.error;
  ASSERT_TRUE(w::system_api().PostMessageW(harness.hwnd(), w::kWmClose, 0, 0));
  ASSERT_TRUE(put_text_elsewhere(u"after close"));
  harness.expect_exactly(1);
}

TEST(SystemClipboard, ReadsAndWritesAreBusyWhileAnotherThreadHoldsTheClipboard) {
  ListenerHarness owner(w::system_api());  // the listener window owns the writes, as in the program
  ASSERT_TRUE(owner.listener) << owner.error;
  ASSERT_TRUE(put_text_elsewhere(u"held"));
  // The holder owns what it shares, so that a test that gives up on it can leave it behind; it
  // lets the clipboard go when released, or after its own patience.
  auto opened = std::make_shared<std::promise<bool>>();
  auto release = std::make_shared<std::promise<void>>();
  auto was_opened = opened->get_future();
  std::thread holder([opened, released = release->get_future()] {
    // With a window of its own: Wine lets two threads of one process hold the clipboard together
    // when both open it without one.
    auto& api = w::system_api();
    const auto instance = api.GetModuleHandleW();
    api.RegisterClassW(w::WindowClass{0, plain_window_proc, instance, u"Lindevar.Test.Other"});
    const auto hwnd = api.CreateWindowExW(0, u"Lindevar.Test.Other", u"", 0, 0, 0, 0, 0, w::kHwndMessage, instance);
    const bool ok = hwnd != 0 && api.OpenClipboard(hwnd);
    opened->set_value(ok);
    released.wait_for(test::kPatience);
    if (ok) api.CloseClipboard();
    if (hwnd != 0) api.DestroyWindow(hwnd);
  });
  if (was_opened.wait_for(test::kPatience) != std::future_status::ready || !was_opened.get()) {
    ADD_FAILURE() << "the other thread did not open the clipboard";
    release->set_value();
    holder.detach();
    return;
  }
  ClipboardReader reader("runtime-a");
  EXPECT_EQ(read_clipboard_snapshot(w::system_api(), reader), fail("BUSY"));
  EXPECT_EQ(write_clipboard_transfer(w::system_api(), "mine", kMarker, std::nullopt, owner.hwnd()), fail("BUSY"));
  release->set_value();
  holder.join();
  EXPECT_EQ(current_text(), "held");
}

// The number a write returns is the one read before CloseClipboard; Wine synthesizes CF_LOCALE,
// CF_TEXT and CF_OEMTEXT at the close, which moves the number on, so the snapshot is compared
// with the number current after the write.
TEST(SystemClipboard, AWriteReadsBackAsItsTextDigestAndMarker) {
  auto& api = w::system_api();
  ListenerHarness owner(api);
  ASSERT_TRUE(owner.listener) << owner.error;
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80";
  auto sequence = write_clipboard_transfer(api, text, kMarker, std::nullopt, owner.hwnd());
  ASSERT_TRUE(sequence) << sequence.error();
  const std::uint32_t after_close = api.GetClipboardSequenceNumber();
  EXPECT_GE(after_close, *sequence);
  ClipboardReader reader("runtime-a");
  auto snapshot = read_clipboard_snapshot(api, reader);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->text, text);
  EXPECT_EQ(snapshot->marker, kMarker);
  EXPECT_EQ(snapshot->fingerprint, fingerprint_clipboard_text(after_close, text, "runtime-a"));
}

// Steps on one clipboard, each followed by what both the history and the cloud format hold.
TEST(SystemClipboard, AWriteIsKeptOutOfHistoryAndCloudAndAnotherProgramsCopyIsNot) {
  auto& api = w::system_api();
  ListenerHarness owner(api);
  ASSERT_TRUE(owner.listener) << owner.error;
  const auto write = [&] {
    return write_clipboard_transfer(api, "received", kMarker, std::nullopt, owner.hwnd()).has_value();
  };
  struct Step {
    const char* name;
    std::function<bool()> act;
    std::string expected;
  };
  const Step steps[] = {
      {"a write", write, "DWORD 0"},
      {"another program copies over it", [] { return put_text_elsewhere(u"copied"); }, "absent"},
      {"a write over another program's copy", write, "DWORD 0"},
      {"another program copies the same text over it", [] { return put_text_elsewhere(u"received"); }, "absent"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.act());
    EXPECT_EQ(test::read_dword_format(api, kClipboardHistoryFormatName), step.expected);
    EXPECT_EQ(test::read_dword_format(api, kCloudClipboardFormatName), step.expected);
  }
}

TEST(SystemClipboard, ClearEmptiesAnUnchangedTextAndLeavesAChangedOne) {
  auto& api = w::system_api();
  ListenerHarness owner(api);
  ASSERT_TRUE(owner.listener) << owner.error;
  ClipboardReader reader("runtime-a");
  const auto write_and_observe = [&]() -> std::optional<ClipboardFingerprint> {
    if (!write_clipboard_transfer(api, "expiring", kMarker, std::nullopt, owner.hwnd())) return std::nullopt;
    auto snapshot = read_clipboard_snapshot(api, reader);
    if (!snapshot) return std::nullopt;
    return snapshot->fingerprint;
  };

  auto unchanged = write_and_observe();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(clear_clipboard_if_unchanged(api, reader, *unchanged), ClearOutcome::Emptied);
  EXPECT_FALSE(api.IsClipboardFormatAvailable(w::kCfUnicodeText));

  auto replaced = write_and_observe();
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(put_text_elsewhere(u"copied later"));
  EXPECT_EQ(clear_clipboard_if_unchanged(api, reader, *replaced), ClearOutcome::Changed);
  EXPECT_EQ(current_text(), "copied later");
}

}  // namespace
}  // namespace lindevar::clipboard
