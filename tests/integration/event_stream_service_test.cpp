// The event stream with the real WebSocket transport against the stand-in service: the reconnect
// schedule as the service refuses, drops or ends connections, and wss with a test certificate.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "integration/device_harness.hpp"
#include "network/event_stream.hpp"
#include "runtime/sleep.hpp"
#include "session/session_storage.hpp"
#include "support/running_event_stream.hpp"
#include "support/tls/test_tls.hpp"
#include "support/eventually.hpp"

namespace lindevar::testing {
namespace {

using namespace std::chrono_literals;

// A trusted device of a new group: its id and secret.
std::pair<std::string, std::string> trusted_device(runtime::Runtime& runtime, const std::string& base_url) {
  // The device lives only for this call; what outlasts it is the id from its state and the secret
  // from its stored session.
  TestDevice device(runtime, base_url);
  device.ok("create_group", {{"name", "Стол"}});
  const std::string id = device.ok("state")["deviceId"];
  auto stored = session::load_stored_session(device.store());
  // An empty secret stands for a store that fails to load, holds no session or holds one without a
  // secret, so the caller must check it before streaming.
  return {id, stored && *stored && (*stored)->secret ? *(*stored)->secret : std::string()};
}

std::shared_ptr<network::WebSocketTransport> system_transport() {
  auto transport = network::make_system_websocket_transport();
  if (!transport) throw std::runtime_error(transport.error());
  return *transport;
}

TEST(EventStreamAgainstTheService, RefusalsAndDropsFollowTheScheduleAndConnectionsAreAnnounced) {
  DeviceService service;
  DeviceModel model{service};
  runtime::Runtime runtime{4};
  const auto [device_id, secret] = trusted_device(runtime, service.base_url());
  ASSERT_FALSE(secret.empty());

  // The refusals are in place before the stream exists, so its first three attempts meet them and
  // the fourth connects.
  service.refuse_upgrades(401, 3);
  RunningEventStream stream(runtime, system_transport(), service.base_url(), secret);

  ASSERT_TRUE(service.wait_for_live_connections(device_id, 1, 10s)) << "never connected after three refusals";
  EXPECT_TRUE(eventually([&] { return stream.connections() == 1; }));
  // One wait for each refused attempt, doubling from 2.
  EXPECT_EQ(stream.delays(), (std::vector<long>{2, 4, 8}));

  // Set before the drop, because the stream may try again as soon as its connection ends.
  service.refuse_upgrades(401, 2);
  ASSERT_EQ(service.drop_live_connections(), 1u);
  ASSERT_TRUE(eventually([&] { return stream.connections() == 2; })) << "no reconnection after the drop";
  // The drop and the two refusals add three waits. The schedule goes on from 8 to 16, and the next
  // step, which doubling would make 32, is held at 30 from then on.
  EXPECT_EQ(stream.delays(), (std::vector<long>{2, 4, 8, 16, 30, 30})) << "a connection reset the count";

  EXPECT_TRUE(stream.stop());
  EXPECT_TRUE(service.wait_for_live_connections(device_id, 0, 5s)) << "the connection outlived the stop";
  runtime.stop();
}

// The service ends the connection and then holds its socket, neither reading nor closing it: the
// stream must let go at once rather than wait for the service.
TEST(EventStreamAgainstTheService, AServiceThatEndsTheConnectionButHoldsItsSocketIsLeftAtOnce) {
  struct Case {
    const char* name;
    LiveFrame frame;
  };
  // A WebSocket server must neither mask its frames nor send text that is not UTF-8, so the last
  // two cases make the client fail the connection itself, while the first is an ordinary close.
  const Case cases[] = {
      {"close frame", LiveFrame::close_and_hold()},
      {"masked frame", LiveFrame::raw_and_hold(std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8))},
      {"text message that is not UTF-8", LiveFrame::raw_and_hold(std::string("\x81\x02\xc3\x28", 4))},
  };
  runtime::Runtime runtime{4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service and stream for each case keep its counts separate; the stream, declared later,
    // is destroyed before the service it talks to.
    DeviceService service;
    service.set_live_authorizer([](const Request&) { return std::optional<std::string>("device-1"); });
    RunningEventStream stream(runtime, system_transport(), service.base_url(), "secret");
    ASSERT_TRUE(service.wait_for_live_connections("device-1", 1, 5s));

    ASSERT_EQ(service.send_frame("device-1", c.frame), 1u);
    // The service holds the old socket until the end of the test.
    EXPECT_TRUE(eventually([&] { return stream.connections() == 2; }, 1500ms)) << "the stream waited for the service";
    // This stream has had one ended connection, so only the first step of the schedule appears;
    // with two upgrades in all, the reconnection took a single attempt.
    EXPECT_EQ(stream.delays(), (std::vector<long>{2}));
    EXPECT_EQ(service.live_upgrades(), 2u);
    EXPECT_TRUE(stream.stop());
  }
  runtime.stop();
}

TEST(EventStreamAgainstTheService, WssIsAcceptedWithTheTestCaAndRefusedForAnotherHostsCertificate) {
  auto good = make_test_certificates("localhost");
  auto other = make_test_certificates("other.example");
  ASSERT_TRUE(good && other);
  runtime::Runtime runtime{2};
  for (const auto* certificates : {&*good, &*other}) {
    const bool right_host = certificates == &*good;
    SCOPED_TRACE(right_host ? "localhost" : "other.example");
    DeviceServiceOptions service_options;
    service_options.tls = TlsIdentity{certificates->cert_pem, certificates->key_pem};
    DeviceService service(service_options);
    ASSERT_TRUE(service.start_result());
    service.set_live_authorizer([](const Request&) { return std::optional<std::string>("device-1"); });

    network::WebSocketOptions ws_options;
    // The client trusts the CA that goes with each certificate, so in the second round the name in
    // the certificate decides the refusal, not an unknown issuer.
    ws_options.extra_ca_pem = certificates->ca_pem;
    auto transport = network::make_system_websocket_transport(ws_options);
    ASSERT_TRUE(transport) << transport.error();
    const std::string url = network::events_url(service.base_url());
    // The host must be localhost as text, since the certificate is checked against the name in the
    // URL.
    EXPECT_TRUE(url.starts_with("wss://localhost:")) << url;
    std::vector<network::HttpHeader> headers{{"Authorization", "Bearer any"}};
    auto connect = (*transport)->connect(url, std::move(headers));
    auto connected = run_sync(runtime, std::move(connect));
    EXPECT_EQ(connected.has_value(), right_host) << (connected ? "connected" : connected.error());
  }
  runtime.stop();
}

}  // namespace
}  // namespace lindevar::testing
