#include <gtest/gtest.h>

#include "network/server_clock.hpp"
#include "support/run_sync.hpp"

namespace lindevar::network {
namespace {

util::UtcTime at(const char* text) { return util::parse_rfc3339(text).value(); }

TEST(ServerClock, OffsetIsServerTimeMinusTheRoundTripMidpoint) {
  struct Case {
    const char* name;
    const char* sent;
    const char* received;
    const char* server;
    util::Duration offset;
  } cases[] = {
      {"worked example", "2026-03-01T12:00:00.000Z", "2026-03-01T12:00:00.200Z", "2026-03-01T12:00:10.100Z", {10, 0}},
      {"service behind", "2026-03-01T12:00:00Z", "2026-03-01T12:00:02Z", "2026-03-01T11:59:58Z", {-3, 0}},
      {"odd round trip rounds down", "2026-03-01T12:00:00Z", "2026-03-01T12:00:00.000000003Z", "2026-03-01T12:00:00Z",
       util::Duration::from_nanos(-1)},
      {"negative odd round trip rounds toward the earlier time", "2026-03-01T12:00:00.000000003Z",
       "2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z", util::Duration::from_nanos(-1)},
      {"offset in another zone", "2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z", "2026-03-01T15:00:05+03:00", {5, 0}},
  };
  for (const auto& c : cases) {
    auto offset = estimate_offset(at(c.sent), at(c.received), at(c.server));
    ASSERT_TRUE(offset) << c.name;
    EXPECT_EQ(*offset, c.offset) << c.name;
  }
}

TEST(ServerClock, ServerNowFollowsTheLastObservation) {
  runtime::Runtime runtime(2);
  ServerClock clock;
  auto local = util::now_utc();
  auto before = testing::run_sync(runtime, clock.server_now());
  EXPECT_LE(local, before) << "before any answer the service's clock is the local one";
  EXPECT_LE(util::difference(before, local)->seconds, 1);

  auto observe_and_read = [&](util::Duration shift) {
    auto now = util::now_utc();
    testing::run_sync(runtime, clock.observe_server_time(now, now, util::add(now, shift).value()));
    auto server = testing::run_sync(runtime, clock.server_now());
    return util::difference(server, util::now_utc()).value();
  };
  auto ahead = observe_and_read({3600, 0});
  EXPECT_GE(ahead.seconds, 3599);
  EXPECT_LE(ahead.seconds, 3600);
  auto behind = observe_and_read({-7200, 0});
  EXPECT_GE(behind.seconds, -7201);
  EXPECT_LE(behind.seconds, -7200);
  EXPECT_EQ(testing::run_sync(runtime, clock.offset()), (util::Duration{-7200, 0})) << "the last observation wins";
}

TEST(ServerClock, AnswerOutsideTheTimeRangeKeepsThePreviousOffset) {
  runtime::Runtime runtime(1);
  ServerClock clock;
  auto now = util::now_utc();
  testing::run_sync(runtime, clock.observe_server_time(now, now, util::add(now, {10, 0}).value()));
  testing::run_sync(runtime, clock.observe_server_time({INT64_MAX - 5, 0}, {INT64_MIN + 5, 0}, now));
  EXPECT_EQ(testing::run_sync(runtime, clock.offset()), (util::Duration{10, 0}));

  // Readable server times whose estimate leaves the years that can be written are ignored too;
  // those just inside are taken.
  struct Case {
    std::string server_time;
    bool taken;
  };
  const Case cases[] = {
      {"9999-12-31T23:59:59-23:59", false},
      {"0000-01-01T00:00:00+23:59", false},
      {"+10000-01-01T00:00:00Z", false},
      {"9999-12-31T23:00:00Z", true},
      {"0000-01-01T01:00:00Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_time);
    auto server_time = util::parse_rfc3339(c.server_time);
    if (!server_time) {
      EXPECT_FALSE(c.taken) << server_time.error();
      continue;
    }
    const auto before = testing::run_sync(runtime, clock.offset());
    const auto at = util::now_utc();
    testing::run_sync(runtime, clock.observe_server_time(at, at, *server_time));
    const auto after = testing::run_sync(runtime, clock.offset());
    EXPECT_EQ(after != before, c.taken);
    if (c.taken) {
      auto sent = util::format_rfc3339(testing::run_sync(runtime, clock.server_now()));
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ(util::parse_rfc3339(*sent).has_value(), true) << *sent;
    }
  }
}

}  // namespace
}  // namespace lindevar::network
