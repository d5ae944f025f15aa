/*
 * Checks what logout takes down and what it leaves, for each kind of session and service answer.
 * The fixture first builds everything a logout has to remove: the session in memory, its stored
 * copy, an event stream and a clipboard runtime. Each case then compares the state before and
 * after the command. Only a trusted device sends a DELETE; success clears everything, while a
 * refusal by the service must change nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/session_storage.hpp"
#include "unit/commands/commands_fixture.hpp"

namespace lindevar::testing {
namespace {

class LogoutTest : public CommandsTest {
 protected:
  // A device with its stored session, a running event stream and a running clipboard runtime.
  void prepare(const session::DeviceSession& session) {
    set_session(session);
    // A disconnected session has no secret and nothing to store. The others are written to the
    // store, so that a later check for an empty store proves a deletion.
    if (session.secret) {
      ASSERT_TRUE(session::persist_session(*store_, session));
    }
    run([&]() -> boost::asio::awaitable<void> {
      // The state gets the sending end, as for a real stream, and the test keeps the receiving
      // end, where a stop shows as the value turning true.
      auto [sender, receiver] = runtime::make_watch<bool>(false);
      {
        // The inner scope releases the event stream lock before the clipboard runtime lock is
        // taken, so this task does not hold both at once.
        auto slot = co_await state_->event_stream.lock();
        *slot = core::EventStreamHandle{std::move(sender), core::session_tag(session.secret.value_or(""))};
      }
      stream_stop_.emplace(std::move(receiver));
      auto slot = co_await state_->clipboard_runtime.lock();
      *slot = core::ClipboardRuntime{std::make_unique<FakeRuntimeHandle>(true, services_.runtimes_alive),
                                     core::session_tag(session.secret.value_or(""))};
    }());
  }
  // The stream must have been told to stop and the runtime handle destroyed; a handle that is
  // stopped but still alive does not count. Needs a prepare first, since the receiver is empty
  // until then.
  bool services_stopped() { return stream_stop_->borrow() && *services_.runtimes_alive == 0; }

  std::optional<runtime::WatchReceiver<bool>> stream_stop_;
};

// A 401 whose code is exactly UNAUTHORIZED counts as success, because the service no longer knows
// the device. A longer code with the same beginning, or a 401 without an envelope, is an error.
// Revoked, pending and disconnected sessions are cleared without a request.
TEST_F(LogoutTest, OutcomesByStatusAndAnswer) {
  session::DeviceSession pending;
  pending.pending = session::BootstrapAttempt{"req-1", "attempt-secret", "Ноутбук", "windows"};
  // A pending attempt has a secret too, so this case shows that a secret alone does not lead to a
  // DELETE.
  pending.secret = "attempt-secret";
  session::DeviceSession revoked = trusted();
  revoked.revoked = true;
  session::DeviceSession odd_id = trusted();
  odd_id.device_id = "my device/1";

  const std::optional<FakeHttpTransport::Answer> none;
  const struct Case {
    const char* name;
    session::DeviceSession session;
    std::optional<FakeHttpTransport::Answer> answer;  // to the DELETE; none: no request expected
    const char* error;                                // nullptr: success
    const char* path = "/v1/devices/d1";              // of the DELETE
  } cases[] = {
      {"trusted, removed", trusted(), FakeHttpTransport::Answer{204, {}, ""}, nullptr},
      {"trusted, already unknown to the service", trusted(),
       FakeHttpTransport::Answer{401, {}, R"({"error":{"code":"UNAUTHORIZED","message":"Device revoked"}})"}, nullptr},
      {"trusted, id that needs encoding", odd_id, FakeHttpTransport::Answer{204, {}, ""}, nullptr,
       "/v1/devices/my%20device%2F1"},
      {"trusted, a code that only begins with UNAUTHORIZED", trusted(),
       FakeHttpTransport::Answer{401, {}, R"({"error":{"code":"UNAUTHORIZEDX","message":"Device revoked"}})"},
       "UNAUTHORIZEDX: Device revoked"},
      {"trusted, refused otherwise", trusted(),
       FakeHttpTransport::Answer{503, {}, R"({"error":{"code":"UNAVAILABLE","message":"later"}})"},
       "UNAVAILABLE: later"},
      {"trusted, 401 without an envelope", trusted(), FakeHttpTransport::Answer{401, {}, "nope"},
       "HTTP_401 Unauthorized: Request failed"},
      {"trusted, no network", trusted(), FakeHttpTransport::Answer{.failure = "Could not connect"},
       "NETWORK_UNAVAILABLE: "},
      {"revoked", revoked, none, nullptr},
      {"pending", pending, none, nullptr},
      {"disconnected", session::DeviceSession{}, none, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new application state, but the transport, the store and the counters are
    // shared by all of them.
    install();
    const auto sent_before = http_->requests().size();
    prepare(c.session);
    if (c.answer) http_->push(*c.answer);
    const auto before = call("state")->value;
    const auto stored_before = store_->contents();

    auto answer = call("logout");
    ASSERT_TRUE(answer);
    auto requests = http_->requests();
    // Drops the requests of earlier cases, so the checks below see only what this logout sent.
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(sent_before));
    if (c.answer) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, "DELETE");
      EXPECT_EQ(requests[0].url, std::string("https://devices.example") + c.path);
    } else {
      EXPECT_TRUE(requests.empty());
    }
    if (c.error) {
      EXPECT_FALSE(answer->ok);
      EXPECT_TRUE(answer->value.get<std::string>().starts_with(c.error)) << answer->value;
      EXPECT_EQ(call("state")->value, before) << "a failed logout changed the session";
      EXPECT_EQ(store_->contents(), stored_before);
      // Without this, two empty stores would compare equal and the check above would prove
      // nothing.
      EXPECT_FALSE(stored_before.empty());
      EXPECT_FALSE(services_stopped());
    } else {
      EXPECT_TRUE(answer->ok) << answer->value;
      EXPECT_TRUE(answer->value.is_null());
      const auto state = call("state")->value;
      EXPECT_EQ(state["status"], "disconnected");
      EXPECT_TRUE(state["deviceId"].is_null());
      EXPECT_EQ(state["clipboardWatching"], false);
      EXPECT_TRUE(store_->contents().empty());
      EXPECT_TRUE(services_stopped());
    }
    EXPECT_TRUE(app_->events().empty()) << "logout emits nothing";
    // Leave nothing running for the next case.
    stream_stop_.reset();
    run([&]() -> boost::asio::awaitable<void> {
      co_await state_->event_stream.lock();
      auto slot = co_await state_->clipboard_runtime.lock();
      // Failed cases leave their handle alive. Destroying it brings the shared count back to 0, so
      // the next prepare starts from there and the check for stopped services holds.
      slot->reset();
    }());
  }
}

// The service has already accepted the DELETE when the store refuses, so the device cannot stay
// connected: the session is reset and the services are stopped, yet the command reports the
// store's error.
TEST_F(LogoutTest, AStoreThatCannotBeClearedFailsAfterTheDeviceHasLeft) {
  prepare(trusted());
  http_->push({204, {}, ""});
  store_->fail(platform::MemoryCredentialStore::Operation::remove, "locked", "device-secret");
  auto answer = call("logout");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "CREDENTIAL_STORE: locked");
  EXPECT_EQ(call("state")->value["status"], "disconnected");
  EXPECT_TRUE(services_stopped());
  EXPECT_EQ(store_->contents().size(), 2u) << "deletion stops at the first failure";
}

}  // namespace
}  // namespace lindevar::testing
