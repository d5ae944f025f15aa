#include "shell/page_host/page_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace lindevar::shell {
namespace {

// Tabs on one budget, each counting how often it was cut off.
struct Tabs {
  explicit Tabs(std::size_t limit) : budget(limit) {}
  PageBudget::Account& open() {
    cuts.push_back(std::make_shared<int>(0));
    accounts.push_back(budget.open([cut = cuts.back()] { ++*cut; }));
    return *accounts.back();
  }
  int cut(std::size_t tab) const { return *cuts[tab]; }

  PageBudget budget;
  std::vector<std::shared_ptr<int>> cuts;
  std::vector<std::shared_ptr<PageBudget::Account>> accounts;
};

TEST(PageBudget, ATabPastItsShareIsCutOffAndWhatItHeldReturns) {
  Tabs tabs(1000);
  auto& a = tabs.open();
  auto& b = tabs.open();
  auto& c = tabs.open();
  auto& d = tabs.open();
  // Four tabs: a share of 250 each.
  EXPECT_TRUE(tabs.budget.take(a, 200));
  EXPECT_TRUE(tabs.budget.take(a, 50));
  EXPECT_TRUE(tabs.budget.take(b, 100));
  EXPECT_EQ(tabs.budget.total(), 350u);
  EXPECT_FALSE(tabs.budget.take(a, 1));
  EXPECT_EQ(tabs.cut(0), 1);
  EXPECT_EQ(tabs.budget.total(), 100u);
  // Once cut, nothing more is taken, given or cut.
  EXPECT_FALSE(tabs.budget.take(a, 1));
  tabs.budget.give(a, 250);
  EXPECT_EQ(tabs.cut(0), 1);
  EXPECT_EQ(tabs.budget.total(), 100u);
  // Three tabs left: a share of 333; a single piece over it cuts its tab too.
  EXPECT_TRUE(tabs.budget.take(c, 333));
  EXPECT_FALSE(tabs.budget.take(d, 334));
  EXPECT_EQ(tabs.cut(3), 1);
  tabs.budget.give(b, 100);
  EXPECT_EQ(tabs.budget.total(), 333u);
  EXPECT_EQ(tabs.cut(1) + tabs.cut(2), 0);
}

TEST(PageBudget, WhenNewTabsShrinkTheSharesTheLargestMakesRoom) {
  Tabs tabs(1000);
  auto& big = tabs.open();
  EXPECT_TRUE(tabs.budget.take(big, 900));  // alone, the whole is its share
  auto& small = tabs.open();
  auto& other = tabs.open();
  // Shares of 333: the small tab's piece fits its share but not the whole; the big tab goes.
  EXPECT_TRUE(tabs.budget.take(small, 200));
  EXPECT_EQ(tabs.cut(0), 1);
  EXPECT_EQ(tabs.cut(1), 0);
  EXPECT_EQ(tabs.budget.total(), 200u);
  // With the big tab gone the shares are 500.
  EXPECT_TRUE(tabs.budget.take(other, 500));
  EXPECT_EQ(tabs.budget.total(), 700u);
  // A tab opened later shrinks the shares again: `other` now holds more than its 333, and makes
  // room when the whole would pass.
  auto& late = tabs.open();
  EXPECT_TRUE(tabs.budget.take(late, 300));  // exactly the whole
  EXPECT_EQ(tabs.cut(2), 0);
  EXPECT_TRUE(tabs.budget.take(late, 10));
  EXPECT_EQ(tabs.cut(2), 1);
  EXPECT_EQ(tabs.budget.total(), 510u);
  tabs.budget.close(small);
  tabs.budget.close(late);
  EXPECT_EQ(tabs.budget.total(), 0u);
  EXPECT_EQ(tabs.cut(1) + tabs.cut(3), 0);
}

}  // namespace
}  // namespace lindevar::shell
