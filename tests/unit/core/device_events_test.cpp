/*
 * Feeds device events to core::dispatch_device_event under a trusted session and checks what they
 * do to the running services, the session and the page. The fixture puts a stream stop sender and
 * a fake clipboard runtime into the shared state, both under the tag of the current secret, and
 * keeps the receiver and a raw pointer to watch them. Effects may land after the dispatch returns,
 * so the tests poll for the expected result, and sleep before checking that something did not
 * happen.
 */
#include "core/device_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "session/session_storage.hpp"
#include "unit/commands/commands_fixture.hpp"
#include "support/eventually.hpp"

namespace lindevar::testing {
namespace {

using namespace std::chrono_literals;

class DeviceEventsTest : public CommandsTest {
 protected:
  // Not owned: the clipboard slot holds the object, so this dangles once the slot lets go of it.
  FakeRuntimeHandle* runtime_handle_ = nullptr;
  std::optional<runtime::WatchReceiver<bool>> stream_stop_;

  void SetUp() override {
    CommandsTest::SetUp();
    set_session(trusted());
    // The stored copy gives a revocation a record to change, and gives the failed write an old
    // record to leave behind.
    ASSERT_TRUE(session::persist_session(*store_, trusted()));
    run([&]() -> boost::asio::awaitable<void> {
      auto [sender, receiver] = runtime::make_watch<bool>(false);
      {
        // The inner scope drops this lock before the clipboard slot is locked, so the two are not
        // held together.
        auto slot = co_await state_->event_stream.lock();
        *slot = core::EventStreamHandle{std::move(sender), tag()};
      }
      stream_stop_.emplace(std::move(receiver));
      auto handle = std::make_unique<FakeRuntimeHandle>(true, services_.runtimes_alive);
      runtime_handle_ = handle.get();
      auto slot = co_await state_->clipboard_runtime.lock();
      *slot = core::ClipboardRuntime{std::move(handle), tag()};
    }());
  }

  // Must come from the secret that trusted() carries, or the dispatches below would count as
  // another session's.
  static std::string tag() { return core::session_tag("s3cr3t"); }


  std::vector<json::Json> page_events() {
    std::vector<json::Json> payloads;
    for (auto& [name, payload] : app_->events()) {
      EXPECT_EQ(name, "device-event");
      payloads.push_back(payload);
    }
    return payloads;
  }
};

// The type is matched exactly: another letter case, a trailing blank, a number or a payload that
// is no object is forwarded unchanged without a resync. An absent event reaches the page as
// "reconnected".
TEST_F(DeviceEventsTest, EachEventIsActedOnAndForwardedAsItsTypeSays) {
  const struct {
    std::optional<json::Json> event;
    bool resync;
    json::Json forwarded;
  } cases[] = {
      {std::nullopt, true, {{"type", "reconnected"}}},
      {json::Json{{"type", "reconnected"}}, true, {{"type", "reconnected"}}},
      {json::Json{{"type", "feed.changed"}, {"groupId", "g1"}}, true, {{"type", "feed.changed"}, {"groupId", "g1"}}},
      {json::Json{{"type", "Feed.Changed"}}, false, {{"type", "Feed.Changed"}}},
      {json::Json{{"type", "feed.changed "}}, false, {{"type", "feed.changed "}}},
      {json::Json{{"type", 7}}, false, {{"type", 7}}},
      {json::Json{{"kind", "feed.changed"}}, false, {{"kind", "feed.changed"}}},
      {json::Json::array({"feed.changed"}), false, json::Json::array({"feed.changed"})},
      {json::Json("session.revoked"), false, json::Json("session.revoked")},
      {json::Json(nullptr), false, json::Json(nullptr)},
  };
  int resyncs = 0;
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forwarded.dump());
    core::dispatch_device_event(app_, tag(), c.event);
    if (c.resync) ++resyncs;
    // The count runs over all cases, so a case without a resync can pass at once; a late stray one
    // shows in the check after the loop.
    ASSERT_TRUE(eventually([&] { return runtime_handle_->resyncs() == resyncs; })) << runtime_handle_->resyncs();
    auto events = page_events();
    ASSERT_EQ(events.size(), ++forwarded);
    EXPECT_EQ(events.back(), c.forwarded);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runtime_handle_->resyncs(), resyncs);
  EXPECT_EQ(call("state")->value["status"], "trusted");
}

TEST_F(DeviceEventsTest, ARevocationMarksAndStoresTheSessionStopsBothServicesThenTellsThePage) {
  core::dispatch_device_event(app_, tag(), json::Json{{"type", "session.revoked"}, {"reason", "removed"}});
  // The page is told last, so once its event is there the checks below need no polling.
  ASSERT_TRUE(eventually([&] { return !page_events().empty(); }));
  EXPECT_EQ(page_events(), std::vector<json::Json>{json::Json({{"type", "session.revoked"}})});
  const auto state = call("state")->value;
  EXPECT_EQ(state["status"], "revoked");
  EXPECT_EQ(state["clipboardWatching"], false);
  // Read from the shared counter, since runtime_handle_ may no longer point to a live object.
  EXPECT_EQ(*services_.runtimes_alive, 0);
  EXPECT_TRUE(stream_stop_->borrow()) << "the stream goes on with a secret the service refuses";
  auto stored = session::load_stored_session(*store_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->revoked);

  // A second one marks and stores again and finds nothing left to stop.
  core::dispatch_device_event(app_, tag(), json::Json{{"type", "session.revoked"}});
  EXPECT_TRUE(eventually([&] { return page_events().size() == 2; }));
}

TEST_F(DeviceEventsTest, AStreamOfAnEarlierSessionLeavesTheCurrentOneAlone) {
  const std::string earlier = core::session_tag("old-secret");
  core::dispatch_device_event(app_, earlier, json::Json{{"type", "session.revoked"}});
  core::dispatch_device_event(app_, earlier, json::Json{{"type", "feed.changed"}});
  ASSERT_TRUE(eventually([&] { return page_events().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(call("state")->value["status"], "trusted");
  EXPECT_EQ(*services_.runtimes_alive, 1);
  EXPECT_FALSE(stream_stop_->borrow());
  EXPECT_EQ(runtime_handle_->resyncs(), 0) << "an earlier session's stream steered this session's runtime";
}

TEST_F(DeviceEventsTest, AFailedStoreLeavesTheFlagSetInMemory) {
  store_->fail(platform::MemoryCredentialStore::Operation::write, "locked");
  core::dispatch_device_event(app_, tag(), json::Json{{"type", "session.revoked"}});
  ASSERT_TRUE(eventually([&] { return !page_events().empty(); }));
  EXPECT_EQ(call("state")->value["status"], "revoked");
  store_->heal();
  // The refused write left the record from SetUp in place, so memory says revoked while the store
  // does not.
  auto stored = session::load_stored_session(*store_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->revoked);
}

}  // namespace
}  // namespace lindevar::testing
