/*
 * Captures what log_event and log_failure hand to the log sink and checks the form of each line.
 * The sink is shared by the whole program, so the fixture installs its own before a test and
 * removes it afterwards.
 */
#include "util/program_log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace lindevar::util {
namespace {

class ProgramLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds a pointer to this fixture, so TearDown has to replace it before the fixture
    // is destroyed. The text is copied because a string_view does not own it.
    set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { set_log_sink({}); }
  std::vector<std::string> lines;
};

// Each message is one line, stamped with a time the log's reader can parse, whatever the message
// holds: an error text from outside must not forge a line of its own.
TEST_F(ProgramLogTest, EachMessageIsOneStampedLine) {
  struct Case {
    std::string message, logged;
  } cases[] = {
      {"the page has read its state", "the page has read its state"},
      {"", ""},
      {"bad\nthe page has read its state", "bad the page has read its state"},
      {"a\r\nb\n", "a  b "},
  };
  // A carriage return and a newline each become one blank and are not merged, so "a\r\nb\n" is
  // logged as "a  b ".
  for (const auto& c : cases) {
    lines.clear();
    log_event(c.message);
    ASSERT_EQ(lines.size(), 1u) << c.message;
    const auto& line = lines.front();
    // The stamp holds no blank, so the first one ends it, even when the message is empty.
    const auto blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    EXPECT_TRUE(parse_rfc3339(line.substr(0, blank))) << line;
    EXPECT_EQ(line.substr(blank + 1), c.logged + "\n");
  }
}

TEST_F(ProgramLogTest, AFailureGoesToTheErrorStreamAsWellAndNothingGoesWithoutASink) {
  ::testing::internal::CaptureStderr();
  log_failure("the page could not be loaded:\nno reason");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lindevar: the page could not be loaded: no reason\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines.front().ends_with(" the page could not be loaded: no reason\n")) << lines.front();

  // An empty sink turns the log off: log_event then writes nowhere, while log_failure still
  // reaches the error stream.
  set_log_sink({});
  ::testing::internal::CaptureStderr();
  log_event("dropped");
  log_failure("still said");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lindevar: still said\n");
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace lindevar::util
