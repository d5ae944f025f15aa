/*
 * Takes two devices through pairing against the service: one makes a group and issues an invite,
 * the other joins with its code and waits until the first approves or rejects it. Both outcomes
 * start from one helper that returns the id of the pending request, and are then judged by the
 * command answers, the device status and the number of stream starts. A last test covers refused
 * invites, renaming and paging of the feed. The devices share one runtime and are destroyed before
 * it stops.
 */
#include "integration/device_harness.hpp"
#include "session/session_storage.hpp"

namespace lindevar::testing {
namespace {

class PairingFlow : public ::testing::Test {
 protected:
  DeviceService service_;
  DeviceModel model_{service_};
  runtime::Runtime runtime_{4};
  std::unique_ptr<TestDevice> a_ = std::make_unique<TestDevice>(runtime_, service_.base_url());
  std::unique_ptr<TestDevice> b_ = std::make_unique<TestDevice>(runtime_, service_.base_url());

  void TearDown() override {
    a_.reset();
    b_.reset();
    runtime_.stop();
  }

  // A makes a group and an invite; B asks to join with it. The pending request's id.
  std::string pair_up_to_the_request() {
    auto created = a_->ok("create_group", {{"name", "Рабочий стол"}});
    EXPECT_TRUE(created.contains("groupId")) << created;
    EXPECT_EQ(a_->status(), "trusted");
    auto invite = a_->ok("issue_invite");
    EXPECT_TRUE(invite["code"].is_string()) << invite;

    // The spaces around the name must be gone when A lists the request.
    auto joined = b_->ok("join_group", {{"code", invite["code"]}, {"name", " Ноутбук "}});
    EXPECT_EQ(joined["status"], "pending");
    EXPECT_EQ(b_->status(), "pending");

    auto pending = a_->ok("list_pending_pairings");
    EXPECT_EQ(pending.size(), 1u) << pending;
    // ASSERT macros cannot be used in a function that returns a value, so the helper returns an
    // empty id, which its callers check before going on, instead of indexing a list of the wrong
    // size.
    if (pending.size() != 1) return {};
    EXPECT_EQ(pending[0]["verificationCode"], joined["verificationCode"]) << "both screens show one code";
    EXPECT_EQ(pending[0]["name"], "Ноутбук");
    return pending[0]["id"];
  }
};

TEST_F(PairingFlow, ApprovedDeviceBecomesTrustedAndCanBeRevoked) {
  const auto request = pair_up_to_the_request();
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(b_->ok("pairing_status")["status"], "pending");

  a_->ok("approve_pairing", {{"id", request}});
  auto status = b_->ok("pairing_status");
  EXPECT_EQ(status["status"], "approved");
  auto state = b_->ok("state");
  EXPECT_EQ(state["status"], "trusted");
  EXPECT_EQ(state["groupId"], a_->ok("state")["groupId"]);
  auto stored = session::load_stored_session(b_->store());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->device_id, state["deviceId"].get<std::string>());
  EXPECT_FALSE((*stored)->pending);
  // The earlier answer "pending" must not start the stream, and the approval must start it once,
  // so the total is one.
  EXPECT_EQ(b_->services().stream_starts, 1);
  EXPECT_EQ(b_->services().runtime_starts, 1);

  for (auto* device : {a_.get(), b_.get()}) {
    auto devices = device->ok("list_devices");
    ASSERT_EQ(devices.size(), 2u) << devices;
    int current = 0;
    // Each true adds 1, so the sum shows that a device finds exactly one entry marked as itself.
    for (const auto& entry : devices) current += entry["isCurrent"].get<bool>();
    EXPECT_EQ(current, 1);
  }

  // A removes B by the id from B's own state; B's next request is then refused by the service.
  a_->ok("revoke_device", {{"id", state["deviceId"]}});
  auto refused = b_->call("list_devices");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("UNAUTHORIZED: ")) << refused.value;
  EXPECT_EQ(a_->ok("list_devices").size(), 1u);
}

TEST_F(PairingFlow, RejectedDeviceStaysPendingWithTheRejectedStatus) {
  const auto request = pair_up_to_the_request();
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(a_->ok("reject_pairing", {{"id", request}}), json::Json(nullptr));
  EXPECT_EQ(b_->ok("pairing_status")["status"], "rejected");
  // The rejection is what the service answers; the device's own status does not follow it.
  EXPECT_EQ(b_->status(), "pending");
  EXPECT_EQ(b_->services().stream_starts, 0);
  EXPECT_TRUE(a_->ok("list_pending_pairings").empty());
}

TEST_F(PairingFlow, ServiceRefusalsReachThePageAsTheirCodes) {
  a_->ok("create_group", {{"name", "A"}});
  auto wrong = b_->call("join_group", {{"code", "NOPE1234"}, {"name", "B"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.value.get<std::string>().starts_with("INVALID_INVITE: ")) << wrong.value;

  // The invite cancelled: its code no longer works.
  auto invite = a_->ok("issue_invite");
  EXPECT_EQ(a_->ok("cancel_invite"), json::Json(nullptr));
  auto cancelled = b_->call("join_group", {{"code", invite["code"]}, {"name", "B"}});
  EXPECT_TRUE(cancelled.value.get<std::string>().starts_with("INVALID_INVITE: ")) << cancelled.value;

  // Renaming shows in the device list.
  EXPECT_EQ(a_->ok("rename_self", {{"name", "Новое имя"}})["name"], "Новое имя");
  EXPECT_EQ(a_->ok("list_devices")[0]["name"], "Новое имя");

  // The feed as the service keeps it, read with and without a cursor.
  const auto group = a_->ok("state")["groupId"].get<std::string>();
  const auto self = a_->ok("state")["deviceId"].get<std::string>();
  // With one item to a page, two items take two reads. The newest comes first, so the cursor of
  // the first page leads to the older one.
  model_.set_page_size(1);
  ASSERT_TRUE(model_.add_text_item(group, self, "первый", util::Duration::from_seconds(300)));
  ASSERT_TRUE(model_.add_text_item(group, self, "второй", util::Duration::from_seconds(300)));
  auto page = a_->ok("get_feed");
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["text"], "второй");
  auto next = a_->ok("get_feed", {{"cursor", page["nextCursor"]}});
  ASSERT_EQ(next["items"].size(), 1u);
  EXPECT_EQ(next["items"][0]["text"], "первый");
}

}  // namespace
}  // namespace lindevar::testing
