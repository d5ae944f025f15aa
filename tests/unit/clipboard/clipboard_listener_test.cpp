/*
 * Runs clipboard listeners against an emulated Win32 API, then exercises the window procedure, the
 * registry and the bridge thread on their own. A change made with `put_text` reaches the
 * listener's window procedure, which sends through the sender filed in the registry; the bridge
 * thread takes it from that blocking channel and forwards it to the runtime side, where it is
 * counted. The registry is shared by all tests, but its entries are looked up by API instance and
 * window, so each test builds its own `EmulatedWin32`. Because a bridge ends when its last sender
 * is dropped, many tests read the end of the bridge as proof that stopping or failing left no
 * sender behind.
 */
#include "clipboard/clipboard_listener.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/win32/emulated_win32.hpp"
#include "runtime/runtime.hpp"
#include "unit/clipboard/listener_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace lindevar::clipboard {
namespace {

namespace w = platform::win32;
using Fn = w::EmulatedWin32::Function;
using test::eventually;
using test::ListenerHarness;

// Counts calls of `function`, up to `limit` of them.
std::shared_ptr<int> count_calls(w::EmulatedWin32& api, Fn function, int limit = 4) {
  // The hooks hold their own references to the counter, so it stays valid however long they remain
  // registered.
  auto calls = std::make_shared<int>(0);
  // One hook is registered per counted call. The tests here expect 0 or 1, so the default of 4
  // leaves room for surplus calls to show up.
  for (int i = 0; i < limit; ++i) api.on_before(function, [calls] { ++*calls; });
  return calls;
}

TEST(ClipboardListener, TenChangesGiveTenNotificationsThroughTheBridge) {
  w::EmulatedWin32 api;
  ListenerHarness harness(api);
  ASSERT_TRUE(harness.listener) << harness.error;
  EXPECT_TRUE(LISTENER_REGISTRY().contains(api, harness.hwnd()));
  EXPECT_EQ(api.listener_count(), 1u);
  // With `i` below 10, `u'0' + i` is a single digit: 3 puts "change 3". No two texts are equal.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(api.put_text(u"change " + std::u16string(1, u'0' + i)));
  harness.expect_exactly(10);
}

TEST(ClipboardListener, ListenersOfOneProcessAreIndependent) {
  w::EmulatedWin32 api;
  ListenerHarness first(api);
  ListenerHarness second(api);
  ASSERT_TRUE(first.listener && second.listener);
  EXPECT_NE(first.hwnd(), second.hwnd());
  ASSERT_TRUE(api.put_text(u"one"));
  first.expect_exactly(1);
  second.expect_exactly(1);

  // Saved before the stop, because the registry is asked about this window after the harness has
  // given up its listener.
  const auto first_hwnd = first.hwnd();
  stop_clipboard_listener(std::move(*first.listener));
  first.listener.reset();
  EXPECT_FALSE(LISTENER_REGISTRY().contains(api, first_hwnd));
  EXPECT_TRUE(LISTENER_REGISTRY().contains(api, second.hwnd()));
  ASSERT_TRUE(api.put_text(u"two"));
  second.expect_exactly(2);
  EXPECT_TRUE(first.bridge_ended());
  // With the first bridge ended nothing can raise this count any more, so 1 shows that "two" went
  // to the second listener alone.
  EXPECT_EQ(first.received(), 1);
}

// Window handles are only unique within one system: each emulation numbers its own windows.
TEST(ClipboardListener, ListenersOfDifferentApiInstancesNeverMeet) {
  w::EmulatedWin32 api_a;
  w::EmulatedWin32 api_b;
  ListenerHarness a(api_a);
  ListenerHarness b(api_b);
  ASSERT_TRUE(a.listener && b.listener);
  ASSERT_TRUE(api_a.put_text(u"for a"));
  a.expect_exactly(1);
  EXPECT_EQ(b.received(), 0);
  ASSERT_TRUE(api_b.put_text(u"for b"));
  // Two changes here against one in `api_a` give the sides different totals, so a notification
  // delivered to the wrong side would show in the counts.
  ASSERT_TRUE(api_b.put_text(u"for b again"));
  b.expect_exactly(2);
  EXPECT_EQ(a.received(), 1);
}

TEST(ClipboardListener, StopWaitsForTheThreadAndLeavesNothingBehind) {
  w::EmulatedWin32 api;
  ListenerHarness harness(api);
  ASSERT_TRUE(harness.listener) << harness.error;
  const auto hwnd = harness.hwnd();
  // Hooked after the start, so that only posts made from the stop onwards are counted.
  const auto posts = count_calls(api, Fn::PostMessageW);

  stop_clipboard_listener(std::move(*harness.listener));
  harness.listener.reset();
  EXPECT_EQ(*posts, 1) << "one stop request, none from dropping the emptied handle";
  EXPECT_FALSE(api.is_window(hwnd));
  EXPECT_FALSE(LISTENER_REGISTRY().contains(api, hwnd));
  EXPECT_EQ(api.listener_count(), 0u);
  EXPECT_TRUE(harness.bridge_ended()) << "the registry held the last notification sender";
  ASSERT_TRUE(api.put_text(u"after"));
  // A notification that must not come can only be ruled out by giving it time to arrive.
  std::this_thread::sleep_for(test::kQuietSpell);
  EXPECT_EQ(harness.received(), 0);
}

TEST(ClipboardListener, StopOfAListenerWhoseWindowIsGoneReturns) {
  w::EmulatedWin32 api;
  ListenerHarness harness(api);
  ASSERT_TRUE(harness.listener) << harness.error;
  const auto hwnd = harness.hwnd();
  // Ends the listener behind the back of the handle, which the harness still holds.
  ASSERT_TRUE(api.PostMessageW(hwnd, WM_LISTENER_STOP, 0, 0));
  ASSERT_TRUE(eventually([&] { return !api.is_window(hwnd); }));
  // Confirms the condition under test: the stop below cannot deliver its own request, and must
  // still return.
  EXPECT_FALSE(api.PostMessageW(hwnd, WM_LISTENER_STOP, 0, 0));
  stop_clipboard_listener(std::move(*harness.listener));
  harness.listener.reset();
  EXPECT_TRUE(harness.bridge_ended());
}

TEST(ClipboardListener, DroppingPostsOneStopAndTheListenerEndsOnItsOwn) {
  w::EmulatedWin32 api;
  ListenerHarness harness(api);
  ASSERT_TRUE(harness.listener) << harness.error;
  const auto hwnd = harness.hwnd();
  const auto posts = count_calls(api, Fn::PostMessageW);
  {
    ClipboardListener moved(std::move(*harness.listener));
    harness.listener.reset();  // the moved-from handle posts nothing
    EXPECT_EQ(*posts, 0);
  }
  EXPECT_EQ(*posts, 1);
  // Polled, because dropping the handle only posts the request; the window and the registry entry
  // go when the listener thread gets to it.
  EXPECT_TRUE(eventually([&] { return !api.is_window(hwnd) && !LISTENER_REGISTRY().contains(api, hwnd); }));
  EXPECT_TRUE(harness.bridge_ended());
}

TEST(ClipboardListener, AssigningOverAHandleDropsTheOneItHeld) {
  w::EmulatedWin32 api;
  ListenerHarness kept(api);
  ListenerHarness replaced(api);
  ASSERT_TRUE(kept.listener && replaced.listener);
  const auto posts = count_calls(api, Fn::PostMessageW);
  *replaced.listener = std::move(*kept.listener);
  EXPECT_EQ(*posts, 1);
  EXPECT_TRUE(replaced.bridge_ended()) << "the listener it held was stopped";
  kept.listener.reset();
  EXPECT_EQ(*posts, 1) << "the moved-from handle posts nothing";
  ASSERT_TRUE(api.put_text(u"still watched"));
  // Only the handle changed hands. The listener now owned by `replaced` still sends into the
  // channel it was started with, so its notifications arrive at `kept`.
  kept.expect_exactly(1);
}

TEST(ClipboardListener, CloseRequestsLeaveTheListenerRunning) {
  w::EmulatedWin32 api;
  ListenerHarness harness(api);
  ASSERT_TRUE(harness.listener) << harness.error;
  ASSERT_TRUE(api.PostMessageW(harness.hwnd(), w::kWmClose, 0, 0));
  ASSERT_TRUE(api.put_text(u"after close"));  // queued behind the close request
  harness.expect_exactly(1);
  EXPECT_TRUE(api.is_window(harness.hwnd()));
  EXPECT_TRUE(LISTENER_REGISTRY().contains(api, harness.hwnd()));
}

TEST(ClipboardListener, StartFailuresEndTheThreadWithoutARegistryEntry) {
  struct Case {
    const char* name;
    Fn function;
    std::uint32_t error;
    std::string expected;
  };
  // Each case fails a different call, the last one when a window already exists. The number in the
  // text is the Win32 error wrapped as an HRESULT: error 5 becomes 0x80070005, error 8 becomes
  // 0x80070008.
  const Case cases[] = {
      {"module handle", Fn::GetModuleHandleW, w::kErrorAccessDenied, "CLIPBOARD_MONITOR: Access is denied. (0x80070005)"},
      {"window", Fn::CreateWindowExW, w::kErrorNotEnoughMemory,
       "CLIPBOARD_MONITOR: Not enough memory resources are available to process this command. (0x80070008)"},
      {"format listener", Fn::AddClipboardFormatListener, w::kErrorAccessDenied,
       "CLIPBOARD_MONITOR: Access is denied. (0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w::EmulatedWin32 api;
    // Must be armed before the harness is built, since its constructor starts the listener.
    api.fail_next(c.function, c.error);
    ListenerHarness harness(api);
    EXPECT_FALSE(harness.listener);
    EXPECT_EQ(harness.error, c.expected);
    EXPECT_EQ(LISTENER_REGISTRY().count(api), 0u);
    EXPECT_EQ(api.listener_count(), 0u);
    EXPECT_TRUE(harness.bridge_ended()) << "the notification sender was dropped";
  }
}

// The window procedure on its own, with a channel filed by hand under a window that has none.
TEST(ListenerWindowProc, NotifiesWhileFiledAndNeverAfterDestroy) {
  w::EmulatedWin32 api;
  constexpr w::Hwnd hwnd = 0x7777;
  auto [tx, rx] = make_blocking_channel<ClipboardChange>();
  // The registry gets a copy of the sender. The test keeps its own, so the channel stays open
  // after the entry is removed and a stray notification could still be received.
  LISTENER_REGISTRY().file(api, hwnd, tx);
  EXPECT_EQ(listener_window_proc(api, hwnd, w::kWmClipboardUpdate, 0, 0), 0);
  EXPECT_TRUE(rx.recv());

  EXPECT_EQ(listener_window_proc(api, hwnd, w::kWmDestroy, 0, 0), 0);
  EXPECT_FALSE(LISTENER_REGISTRY().contains(api, hwnd));
  EXPECT_EQ(listener_window_proc(api, hwnd, w::kWmClipboardUpdate, 0, 0), 0);
  { auto last = std::move(tx); }
  // A queued notification would be returned before the end of the stream, so an empty result shows
  // that the update after the destroy sent none.
  EXPECT_EQ(rx.recv(), std::nullopt) << "nothing was sent after WM_DESTROY";
}

TEST(ListenerRegistry, FilingAgainReplacesAndDropsTheEarlierSender) {
  w::EmulatedWin32 api;
  constexpr w::Hwnd hwnd = 0x7778;
  auto [old_tx, old_rx] = make_blocking_channel<ClipboardChange>();
  auto [new_tx, new_rx] = make_blocking_channel<ClipboardChange>();
  // Both senders are moved in, leaving the registry as their only owner; each receiver therefore
  // sees its stream end exactly when the entry is replaced or removed.
  LISTENER_REGISTRY().file(api, hwnd, std::move(old_tx));
  LISTENER_REGISTRY().file(api, hwnd, std::move(new_tx));
  EXPECT_EQ(old_rx.recv(), std::nullopt);
  EXPECT_EQ(LISTENER_REGISTRY().count(api), 1u);
  EXPECT_TRUE(LISTENER_REGISTRY().remove(api, hwnd));
  // The result tells whether an entry was there, so a second removal is harmless and yields false.
  EXPECT_FALSE(LISTENER_REGISTRY().remove(api, hwnd));
  EXPECT_EQ(new_rx.recv(), std::nullopt);
}

// Receives until the end of the stream, on a runtime as the clipboard task does.
int receive_to_end(runtime::ChannelReceiver<ClipboardChange>& rx) {
  runtime::Runtime runtime(1);
  auto count = boost::asio::co_spawn(
      runtime.executor(),
      [&rx]() -> boost::asio::awaitable<int> {
        int n = 0;
        while (co_await rx.recv()) ++n;
        co_return n;
      },
      boost::asio::use_future);
  // The wait is bounded because `get()` would block for good on a stream that never ends. The -1
  // cannot be mistaken for a count.
  if (count.wait_for(test::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the stream did not end";
    runtime.stop();
    return -1;
  }
  return count.get();
}

TEST(ClipboardBridge, ForwardsEveryNotificationAndEndsWithTheLastListenerSender) {
  auto [tx, rx] = make_blocking_channel<ClipboardChange>();
  // Unbounded, so the bridge can take all 50 notifications before anything reads this side.
  auto [forward, runtime_side] = runtime::make_unbounded_channel<ClipboardChange>();
  std::thread bridge(clipboard_bridge_thread, std::move(rx), std::move(forward));
  // No early return: the bridge must be joined, and it ends once the sender is gone.
  int sent = 0;
  while (sent < 50 && tx.send({})) ++sent;
  EXPECT_EQ(sent, 50) << "the bridge stopped taking notifications";
  { auto gone = std::move(tx); }
  EXPECT_EQ(receive_to_end(runtime_side), 50) << "and the bridge dropped its sender";
  bridge.join();
}

TEST(ClipboardBridge, EndsAtTheNextNotificationOnceTheRuntimeSideIsGone) {
  auto [tx, rx] = make_blocking_channel<ClipboardChange>();
  auto [forward, runtime_side] = runtime::make_unbounded_channel<ClipboardChange>();
  // A `std::thread` has no timed join, so the promise is what lets the test wait with a limit. The
  // thread refers to it by reference, hence the join on both ways out.
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread bridge([rx = std::move(rx), forward = std::move(forward), &done]() mutable {
    clipboard_bridge_thread(std::move(rx), std::move(forward));
    done.set_value();
  });
  { auto gone = std::move(runtime_side); }
  // The bridge is blocked waiting for a notification and does not notice the closed runtime side
  // until it has something to forward.
  EXPECT_EQ(ended.wait_for(test::kQuietSpell), std::future_status::timeout);
  // This send still succeeds, as the bridge holds its receiver until the forwarding fails.
  EXPECT_TRUE(tx.send({}));
  if (ended.wait_for(test::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the bridge went on after the runtime side was gone";
    { auto gone = std::move(tx); }  // the end of the stream lets it go, so that it can be joined
    bridge.join();
    return;
  }
  bridge.join();
  EXPECT_FALSE(tx.send({})) << "the bridge dropped its receiving side";
}

}  // namespace
}  // namespace lindevar::clipboard
