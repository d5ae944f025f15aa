// The main of every test program: GoogleTest's, with a watchdog over each test from its fixture's
// construction to its destruction. A test that hangs, in its body or in its teardown (a thread
// that is never joined, an io_context that waits for an operation the system never completes),
// ends the program with its name instead of running into the test runner's limit unnamed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/watchdog.hpp"

namespace {

// Far more than any test takes on a busy machine, under Wine too (the slowest takes about 15 s),
// more than a fixture's own watchdog (60 s, then 20 s for its teardown), and less than the least
// the test command gives a program (120 s).
constexpr std::chrono::seconds kLimit{100};

class WatchEachTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    watchdog_.arm(kLimit, std::string(test.test_suite_name()) + "." + test.name() + " did not finish within " +
                              std::to_string(kLimit.count()) + " s: it hangs");
  }
  void OnTestEnd(const ::testing::TestInfo&) override { watchdog_.disarm(); }

  lindevar::testing::Watchdog watchdog_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchEachTest);
  return RUN_ALL_TESTS();
}
