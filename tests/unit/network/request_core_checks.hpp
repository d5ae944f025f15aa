#pragma once

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "unit/network/request_core_cases.hpp"
#include "util/result.hpp"

namespace lindevar::testing {

inline void expect_answer(const AnswerCase& c, const Result<json::Json>& result) {
  SCOPED_TRACE(c.name);
  if (c.ok) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(json::write_compact(*result), c.expected);
  } else {
    ASSERT_FALSE(result.has_value()) << json::write_compact(*result);
    if (c.expected.ends_with('*')) {
      EXPECT_TRUE(result.error().starts_with(c.expected.substr(0, c.expected.size() - 1))) << result.error();
      EXPECT_GT(result.error().size(), c.expected.size() - 1) << "the client's description is missing";
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

}  // namespace lindevar::testing
