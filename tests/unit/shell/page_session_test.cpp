/*
 * Drives a PageSession through fake connections and watches what reaches their queues, which calls
 * it accepts and how much the budget holds. A push numbers a message and queues it on the attached
 * link; sending marks a number as sent, and acknowledge accepts nothing beyond that mark and
 * lowers the budget's total. A later attach replays what the tab has not taken, while drop ends
 * the session and releases what it held. Frames and detaching count only with the current
 * connection's id. The tests open an account on the budget before the first push.
 */
#include "shell/page_host/page_session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace lindevar::shell {
namespace {

// A connection as the session sees it: what reached its writer, in order, and whether it was
// ended.
struct FakeLink {
  // Shared with the close callback, which holds its own copy of the pointer and so stays valid if
  // the session calls it after this struct is gone. Both this and channel must stay declared
  // before link, whose initializer reads them.
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
  std::pair<runtime::ChannelSender<Outgoing>, runtime::ChannelReceiver<Outgoing>> channel =
      runtime::make_unbounded_channel<Outgoing>();
  PageSession::Link link;

  explicit FakeLink(std::uint64_t id)
      : link{.id = id, .sender = channel.first, .close = [closed = closed] { *closed = true; }} {}

  // The seq of every message queued so far; bye as 0.
  std::vector<std::uint64_t> queued() {
    // Reading empties the channel, so a second call returns just what has arrived since the first.
    std::vector<std::uint64_t> seqs;
    while (auto item = channel.second.try_recv()) seqs.push_back(item->what == Outgoing::What::bye ? 0 : item->seq);
    return seqs;
  }
};

struct Fixture {
  std::shared_ptr<PageBudget> budget = std::make_shared<PageBudget>(1 << 20);
  // Must stay declared after budget: members are initialized in declaration order and this lambda
  // uses it. The callback given to open does nothing here; the last test passes one that records
  // being cut off.
  std::shared_ptr<PageSession> session = [&] {
    auto s = std::make_shared<PageSession>(1, "secret", "load", budget);
    s->account = budget->open([] {});
    return s;
  }();

  void push(int n) {
    for (int i = 0; i < n; ++i) session->push(Json{{"kind", "event"}, {"n", i}});
  }
};

TEST(PageSession, NumbersItsMessagesAndKeepsThemUntilAcknowledged) {
  Fixture f;
  FakeLink first(1);
  ASSERT_TRUE(f.session->attach(first.link, 0).ok);
  f.push(3);
  EXPECT_EQ(first.queued(), (std::vector<std::uint64_t>{1, 2, 3}));
  const std::size_t held = f.budget->total();
  EXPECT_GT(held, 0u);
  // Not sent yet: nothing to acknowledge that far.
  EXPECT_FALSE(f.session->acknowledge(1));
  // With 1 to 3 marked as sent, 4 is still out of reach. Acknowledging 2 frees part of what is
  // held, the repeated 1 is accepted although already covered, and 3 frees the rest.
  for (std::uint64_t seq = 1; seq <= 3; ++seq) f.session->sending(seq);
  EXPECT_FALSE(f.session->acknowledge(4));
  EXPECT_TRUE(f.session->acknowledge(2));
  EXPECT_LT(f.budget->total(), held);
  EXPECT_TRUE(f.session->acknowledge(1));  // old news
  EXPECT_TRUE(f.session->acknowledge(3));
  EXPECT_EQ(f.budget->total(), 0u);
}

TEST(PageSession, AnotherConnectionTakesItOverWithWhatIsOwedAfterWhatTheTabTook) {
  struct Case {
    const char* name;
    std::uint64_t taken;
    bool ok;
    std::vector<std::uint64_t> again;
  };
  // The number taken is the last seq the tab has, so the replay starts one above it: 2 gives 3 and
  // 4, and 4 gives nothing. Since 4 was the last one sent, 5 can't be true and the attach is
  // refused.
  const std::vector<Case> cases = {
      {"nothing taken", 0, true, {1, 2, 3, 4}},
      {"some taken", 2, true, {3, 4}},
      {"all taken", 4, true, {}},
      {"more than was sent", 5, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FakeLink first(1);
    ASSERT_TRUE(f.session->attach(first.link, 0).ok);
    f.push(4);
    // This also empties the first queue, so the check at the end of the loop sees only what came
    // after the takeover.
    EXPECT_EQ(first.queued(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    for (std::uint64_t seq = 1; seq <= 4; ++seq) f.session->sending(seq);
    ASSERT_TRUE(f.session->count_frame(1));
    ASSERT_TRUE(f.session->count_frame(1));
    FakeLink second(2);
    const auto attached = f.session->attach(second.link, c.taken);
    EXPECT_EQ(attached.ok, c.ok);
    EXPECT_EQ(second.queued(), c.again);
    if (!attached.ok) {
      // Nothing changed: the first connection still speaks for it.
      EXPECT_TRUE(f.session->count_frame(1));
      continue;
    }
    // The two frames counted on connection 1 belong to the session, so the new connection is told
    // about them.
    EXPECT_EQ(attached.received, 2u);
    // The old link's close function is handed to the caller to run; the ASSERT keeps an empty one
    // from being called.
    ASSERT_TRUE(attached.close_before);
    attached.close_before();
    EXPECT_TRUE(*first.closed);
    // The old connection's frames are no longer the session's; new messages go to the new one.
    EXPECT_FALSE(f.session->count_frame(1));
    EXPECT_TRUE(f.session->count_frame(2));
    f.push(1);
    // Numbering goes on from 4 across the takeover; it does not restart with the connection.
    EXPECT_EQ(second.queued(), std::vector<std::uint64_t>{5});
    EXPECT_TRUE(first.queued().empty());
  }
}

TEST(PageSession, WithoutAConnectionItKeepsWhatComesAndSaysSince) {
  Fixture f;
  FakeLink first(1);
  ASSERT_TRUE(f.session->attach(first.link, 0).ok);
  EXPECT_FALSE(f.session->detached_since());
  // Only its own connection's end detaches it.
  EXPECT_FALSE(f.session->detach(2, runtime::Clock::time_point(std::chrono::seconds(5))));
  EXPECT_TRUE(f.session->detach(1, runtime::Clock::time_point(std::chrono::seconds(7))));
  // Seven, not five: the refused detach left no time behind.
  EXPECT_EQ(f.session->detached_since(), runtime::Clock::time_point(std::chrono::seconds(7)));
  EXPECT_FALSE(f.session->say_bye());
  EXPECT_FALSE(f.session->count_frame(1));
  // Pushed with no link and never marked as sent, these still get numbers 1 and 2 and are
  // delivered by the next attach.
  f.push(2);
  FakeLink back(3);
  ASSERT_TRUE(f.session->attach(back.link, 0).ok);
  EXPECT_FALSE(f.session->detached_since());
  EXPECT_EQ(back.queued(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(f.session->say_bye());
  EXPECT_EQ(back.queued(), std::vector<std::uint64_t>{0});
}

TEST(PageSession, DroppedOrPastItsShareItTakesNothingMore) {
  Fixture f;
  FakeLink first(1);
  ASSERT_TRUE(f.session->attach(first.link, 0).ok);
  f.push(1);
  const auto close = f.session->drop();
  ASSERT_TRUE(close);
  close();
  EXPECT_TRUE(*first.closed);
  EXPECT_TRUE(f.session->dropped());
  EXPECT_EQ(f.budget->total(), 0u);
  // Pushed after the drop, so it must not reach the link: the queue read next holds just the 1
  // from before.
  f.push(1);
  EXPECT_EQ(first.queued(), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(f.session->count_frame(1));

  // Past its share the budget cuts it off: the message is not kept.
  auto budget = std::make_shared<PageBudget>(64);
  auto session = std::make_shared<PageSession>(2, "secret", "load", budget);
  bool cut = false;
  session->account = budget->open([&] { cut = true; });
  FakeLink link(1);
  ASSERT_TRUE(session->attach(link.link, 0).ok);
  session->push(Json{{"kind", "event"}, {"payload", std::string(100, 'x')}});
  EXPECT_TRUE(cut);
  EXPECT_TRUE(link.queued().empty());
  EXPECT_EQ(budget->total(), 0u);
}

}  // namespace
}  // namespace lindevar::shell
