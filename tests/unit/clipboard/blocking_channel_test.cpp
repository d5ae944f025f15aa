#include "clipboard/blocking_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace lindevar::clipboard {
namespace {

using namespace std::chrono_literals;

TEST(BlockingChannel, ValuesFromSeveralThreadsArriveOnceInEachSendersOrderThenTheStreamEnds) {
  auto [tx, rx] = make_blocking_channel<int>();
  constexpr int producers = 3;
  constexpr int per_producer = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, sender = tx] {
      for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(sender.send(p * per_producer + i));
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> last(producers, -1);
  int received = 0;
  while (auto value = rx.recv()) {
    const int p = *value / per_producer;
    EXPECT_GT(*value, last[p]);
    last[p] = *value;
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, producers * per_producer);
}

TEST(BlockingChannel, ReceiveWaitsForASendAndEndsOnlyWithTheLastSender) {
  auto [tx, rx] = make_blocking_channel<int>();
  auto copy = tx;
  auto first = std::async(std::launch::async, [&rx] { return rx.recv(); });
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(copy.send(7));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get(), 7);

  auto end = std::async(std::launch::async, [&rx] { return rx.recv(); });
  { auto gone = std::move(tx); }
  EXPECT_EQ(end.wait_for(50ms), std::future_status::timeout) << "one sender is still there";
  { auto gone = std::move(copy); }
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(end.get(), std::nullopt);
}

TEST(BlockingChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_blocking_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace lindevar::clipboard
