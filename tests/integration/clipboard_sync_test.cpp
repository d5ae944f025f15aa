// Two paired devices in one process, each with its own emulated clipboard and a real clipboard
// runtime (real one-second ticks on a multi-threaded run time), talking through one stand-in
// service. The service's clock is what moves time forward for expiry: each device learns it from
// the serverTime of its next answer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "clipboard/clipboard_access.hpp"
#include "clipboard/clipboard_runtime.hpp"
#include "core/service_life.hpp"
#include "integration/device_harness.hpp"
#include "session/session_storage.hpp"
#include "support/eventually.hpp"

namespace lindevar::testing {
namespace {

using namespace std::chrono_literals;
using platform::win32::EmulatedWin32;

// Long enough for two ticks of the runtime and the requests they start.
constexpr auto kTwoTicks = 2500ms;

// The clipboards are read and written as another program would: a runtime writes its text and
// marker in one open-and-close, and a copy made while a runtime holds the clipboard open waits.
EmulatedWin32::Contents contents_of(EmulatedWin32& clipboard) {
  auto contents = clipboard.read_as_other_program();
  EXPECT_TRUE(contents) << "the clipboard stayed open";
  return contents.value_or(EmulatedWin32::Contents{});
}

std::optional<std::u16string> text_of(EmulatedWin32& clipboard) { return contents_of(clipboard).text; }

std::uint32_t sequence_of(EmulatedWin32& clipboard) { return contents_of(clipboard).sequence; }

std::optional<std::string> marker_of(EmulatedWin32& clipboard) {
  auto bytes = contents_of(clipboard).bytes(clipboard.RegisterClipboardFormatW(clipboard::kTransferFormatName));
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  return text.substr(0, text.find('\0'));
}

class ClipboardSync : public ::testing::Test {
 protected:
  DeviceService service_;
  DeviceModel model_{service_};
  // Before the run time: the runtimes' tasks may outlive their handles until it has stopped.
  EmulatedWin32 clipboard_a_;
  EmulatedWin32 clipboard_b_;
  runtime::Runtime runtime_{4};
  std::unique_ptr<TestDevice> a_;
  std::unique_ptr<TestDevice> b_;
  std::string group_;
  std::string id_a_;
  std::string id_b_;

  void SetUp() override {
    ASSERT_TRUE(service_.start_result());
    a_ = std::make_unique<TestDevice>(runtime_, service_.base_url(), clipboard_a_);
    b_ = std::make_unique<TestDevice>(runtime_, service_.base_url(), clipboard_b_);
    group_ = a_->ok("create_group", {{"name", "Стол"}})["groupId"];
    id_a_ = a_->ok("state")["deviceId"];
    ASSERT_NO_FATAL_FAILURE(pair_b());
    ASSERT_TRUE(a_->ok("state")["clipboardWatching"]);
    ASSERT_TRUE(b_->ok("state")["clipboardWatching"]);
    // The first feed reading after a start only sets where each device starts from.
    ASSERT_TRUE(eventually([&] { return feed_reads(*a_) >= 1 && feed_reads(*b_) >= 1; }));
    std::this_thread::sleep_for(300ms);
  }

  // B joins A's group through an invite A approves.
  void pair_b() {
    auto invite = a_->ok("issue_invite");
    b_->ok("join_group", {{"code", invite["code"]}, {"name", "Ноутбук"}});
    auto pending = a_->ok("list_pending_pairings");
    ASSERT_EQ(pending.size(), 1u);
    a_->ok("approve_pairing", {{"id", pending[0]["id"]}});
    ASSERT_EQ(b_->ok("pairing_status")["status"], "approved");
    id_b_ = b_->ok("state")["deviceId"];
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    runtime_.stop();
  }

  std::string secret_of(TestDevice& device) {
    auto stored = session::load_stored_session(device.store());
    return stored && *stored && (*stored)->secret ? *(*stored)->secret : std::string();
  }

  std::size_t feed_reads(TestDevice& device) {
    const std::string bearer = "Bearer " + secret_of(device);
    auto requests = service_.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const RecordedRequest& r) {
      return r.method == "GET" && r.target == "/v1/feed" && r.header("Authorization") == bearer;
    });
  }

  // What the live events will do once they are wired: the device reads the feed again. Returns
  // once that reading has reached the service and its answer (with the service's time) has had
  // a moment to arrive.
  void resync(TestDevice& device) {
    const auto before = feed_reads(device);
    run_sync(runtime_, core::request_feed_resync(device.app()));
    ASSERT_TRUE(eventually([&] { return feed_reads(device) > before; })) << "no feed reading after a resync";
    std::this_thread::sleep_for(300ms);
  }

  // The texts of the group's feed, oldest first.
  std::vector<std::string> feed_texts() {
    std::vector<std::string> texts;
    for (const auto& item : model_.feed_items(group_)) texts.insert(texts.begin(), item.text);
    return texts;
  }

  std::optional<DeviceModel::FeedItem> feed_item(const std::string& text) {
    for (auto& item : model_.feed_items(group_)) {
      if (item.text == text) return item;
    }
    return std::nullopt;
  }

  void advance_service_clock(std::int64_t seconds) { service_.set_clock_offset(util::Duration::from_seconds(seconds)); }

  // A copy on A, uploaded by A and applied on B.
  void copy_on_a_and_apply_on_b(const std::u16string& text, const std::string& utf8) {
    ASSERT_TRUE(clipboard_a_.copy_text(text));
    ASSERT_TRUE(eventually([&] { return feed_item(utf8).has_value(); })) << "A did not send " << utf8;
    resync(*b_);
    ASSERT_TRUE(eventually([&] { return text_of(clipboard_b_) == text; })) << "B did not apply " << utf8;
  }
};

TEST_F(ClipboardSync, ACopyReachesTheOtherDeviceWithItsMarkerAndGoesNowhereElse) {
  ASSERT_NO_FATAL_FAILURE(copy_on_a_and_apply_on_b(u"Привет с A", "Привет с A"));
  const auto item = *feed_item("Привет с A");
  EXPECT_EQ(item.sender_id, id_a_);
  EXPECT_EQ(item.source, "clipboard");
  EXPECT_EQ(marker_of(clipboard_b_),
            R"({"expiresAt":")" + util::format_rfc3339(item.expires_at).value() + R"(","transferId":")" + item.id + R"("})");
  EXPECT_EQ(marker_of(clipboard_a_), std::nullopt);

  // A reads its own capture in the feed and leaves its clipboard alone; B does not send the
  // text back.
  const auto sequence_a = sequence_of(clipboard_a_);
  resync(*a_);
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(sequence_of(clipboard_a_), sequence_a) << "A wrote its own capture back";
  EXPECT_EQ(feed_texts(), std::vector<std::string>{"Привет с A"}) << "B sent the text back";
}

TEST_F(ClipboardSync, AnExpiredTextIsClearedOnBothDevices) {
  ASSERT_NO_FATAL_FAILURE(copy_on_a_and_apply_on_b(u"на 15 минут", "на 15 минут"));
  advance_service_clock(clipboard::CLIPBOARD_TTL_SECONDS - 60);
  resync(*a_);
  resync(*b_);
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(text_of(clipboard_a_), u"на 15 минут") << "cleared before its time";
  EXPECT_EQ(text_of(clipboard_b_), u"на 15 минут") << "cleared before its time";

  advance_service_clock(clipboard::CLIPBOARD_TTL_SECONDS + 5);
  resync(*a_);
  resync(*b_);
  EXPECT_TRUE(eventually([&] { return !text_of(clipboard_a_) && !text_of(clipboard_b_); }))
      << "A: " << text_of(clipboard_a_).has_value() << ", B: " << text_of(clipboard_b_).has_value();
}

TEST_F(ClipboardSync, ATextTheUserReplacedIsNotClearedWhenTheOldOneExpires) {
  ASSERT_NO_FATAL_FAILURE(copy_on_a_and_apply_on_b(u"старый", "старый"));
  advance_service_clock(600);
  resync(*b_);  // B now knows the later time, so its next capture lives until 600 + 900 s
  ASSERT_TRUE(clipboard_b_.copy_text(u"новый"));
  ASSERT_TRUE(eventually([&] { return feed_item("новый").has_value(); })) << "B did not send its copy";
  const auto sequence_b = sequence_of(clipboard_b_);

  advance_service_clock(clipboard::CLIPBOARD_TTL_SECONDS + 5);  // past "старый", not past "новый"
  resync(*b_);
  resync(*a_);
  // A still holds the expired text and empties its clipboard; emptying it there is a change on A
  // newer than B's text, which A therefore does not write.
  EXPECT_TRUE(eventually([&] { return !text_of(clipboard_a_); }));
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(text_of(clipboard_a_), std::nullopt);
  EXPECT_EQ(text_of(clipboard_b_), u"новый");
  EXPECT_EQ(sequence_of(clipboard_b_), sequence_b) << "B's clipboard was touched";
}

TEST_F(ClipboardSync, PauseStopsBothDirectionsAndResumeStartsAfresh) {
  EXPECT_EQ(b_->ok("set_clipboard_watching", {{"enabled", false}})["clipboardWatching"], false);

  ASSERT_TRUE(clipboard_a_.copy_text(u"пока B спит"));
  ASSERT_TRUE(eventually([&] { return feed_item("пока B спит").has_value(); }));
  run_sync(runtime_, core::request_feed_resync(b_->app()));  // no reading while paused
  ASSERT_TRUE(clipboard_b_.copy_text(u"копия на B в паузе"));
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(text_of(clipboard_b_), u"копия на B в паузе") << "a paused device applied a remote text";
  EXPECT_FALSE(feed_item("копия на B в паузе")) << "a paused device sent a copy";

  // Resuming neither sends what was copied during the pause nor applies what is already in the feed.
  const auto reads = feed_reads(*b_);
  EXPECT_EQ(b_->ok("set_clipboard_watching", {{"enabled", true}})["clipboardWatching"], true);
  ASSERT_TRUE(eventually([&] { return feed_reads(*b_) > reads; })) << "resuming did not read the feed";
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(text_of(clipboard_b_), u"копия на B в паузе");
  EXPECT_FALSE(feed_item("копия на B в паузе"));

  ASSERT_NO_FATAL_FAILURE(copy_on_a_and_apply_on_b(u"после паузы", "после паузы"));
  ASSERT_TRUE(clipboard_b_.copy_text(u"снова с B"));
  EXPECT_TRUE(eventually([&] { return feed_item("снова с B").has_value(); }));
}

TEST_F(ClipboardSync, CapturesHeldBackByARefusingServiceArriveInOrderOnceEach) {
  model_.refuse_transfers(503);
  ASSERT_TRUE(clipboard_a_.copy_text(u"устареет"));
  std::this_thread::sleep_for(300ms);
  advance_service_clock(600);
  resync(*a_);  // A learns the later time: the next captures outlive the first one
  for (const auto* text : {u"первый", u"второй", u"третий"}) {
    ASSERT_TRUE(clipboard_a_.copy_text(text));
    std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_TRUE(model_.feed_items(group_).empty());

  advance_service_clock(clipboard::CLIPBOARD_TTL_SECONDS + 5);  // the first capture has expired
  resync(*a_);
  std::this_thread::sleep_for(1500ms);  // a tick on the later time drops it while uploads are still refused
  service_.clear_requests();
  model_.refuse_transfers(std::nullopt);
  ASSERT_TRUE(eventually([&] { return feed_texts().size() >= 3; })) << "only " << feed_texts().size() << " arrived";
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(feed_texts(), (std::vector<std::string>{"первый", "второй", "третий"}));

  std::map<std::string, int> sends;
  for (const auto& request : service_.requests()) {
    if (request.method != "POST" || request.target != "/v1/transfers/text") continue;
    ++sends[nlohmann::json::parse(request.body)["text"].get<std::string>()];
  }
  EXPECT_EQ(sends, (std::map<std::string, int>{{"первый", 1}, {"второй", 1}, {"третий", 1}}))
      << "a capture was sent again after the service took it, or the expired one was sent";
}

TEST_F(ClipboardSync, TheServicesFeedChangeBringsACopyWithoutAnyResync) {
  ASSERT_TRUE(service_.wait_for_live_connections(id_b_, 1, 5s));
  ASSERT_TRUE(clipboard_a_.copy_text(u"по живому каналу"));
  EXPECT_TRUE(eventually([&] { return text_of(clipboard_b_) == u"по живому каналу"; }));
}

TEST_F(ClipboardSync, ARevokedDeviceStopsSyncingAndSyncsAgainOncePairedAnew) {
  ASSERT_TRUE(service_.wait_for_live_connections(id_b_, 1, 5s));
  a_->ok("revoke_device", {{"id", id_b_}});
  ASSERT_TRUE(eventually([&] { return b_->status() == "revoked"; }));
  // The revocation is marked before the runtime stops, and the two are read apart: wait, as the
  // page does, which is told only once both are done.
  EXPECT_TRUE(eventually([&] { return b_->ok("state")["clipboardWatching"] == false; }))
      << "the revoked device kept watching the clipboard";
  EXPECT_TRUE(service_.wait_for_live_connections(id_b_, 0, 5s)) << "the revoked device kept its stream";
  auto stored = session::load_stored_session(b_->store());
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->revoked);

  ASSERT_TRUE(clipboard_a_.copy_text(u"не для B"));
  ASSERT_TRUE(eventually([&] { return feed_item("не для B").has_value(); }));
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_NE(text_of(clipboard_b_), u"не для B");

  b_->ok("logout");
  EXPECT_EQ(b_->status(), "disconnected");
  ASSERT_NO_FATAL_FAILURE(pair_b());
  ASSERT_TRUE(service_.wait_for_live_connections(id_b_, 1, 5s)) << "no stream for the new session";
  std::this_thread::sleep_for(300ms);  // the new runtime's first feed reading
  ASSERT_TRUE(clipboard_a_.copy_text(u"снова вместе"));
  EXPECT_TRUE(eventually([&] { return text_of(clipboard_b_) == u"снова вместе"; }));
  EXPECT_EQ(b_->status(), "trusted");
}

}  // namespace
}  // namespace lindevar::testing
