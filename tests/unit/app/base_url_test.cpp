/*
 * Checks how the service's base URL is chosen: the variable if it is usable, else the given
 * default, else the local address. The rule is tested as a pure function on passed-in values, and
 * one separate test changes the real process environment to check the reading.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/base_url.hpp"

namespace lindevar::app {
namespace {

// Sets the variable, or removes it for a null value, and tells whether that worked. The 1 makes
// setenv replace a value that is already there.
bool set_variable(const char* value) {
#ifdef _WIN32
  return _putenv_s("LINDEVAR_DEVICE_API_URL", value ? value : "") == 0;  // "" removes it
#else
  return (value ? setenv("LINDEVAR_DEVICE_API_URL", value, 1) : unsetenv("LINDEVAR_DEVICE_API_URL")) == 0;
#endif
}

TEST(BaseUrlTest, RuleTable) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string default_url;
    std::string expected;
  };
  const std::string builtin(kDefaultApiBaseUrl);
  // Blank or malformed text counts as no variable, but text that passes is used untouched: blanks
  // at its ends and trailing slashes stay. A blank default falls through to the local address.
  const Case cases[] = {
      {"unset", std::nullopt, builtin, builtin},
      {"empty", "", builtin, builtin},
      {"blanks only", " \t\r\n ", builtin, builtin},
      {"Unicode blanks only (NBSP, ideographic space)", "\u00a0\u3000", builtin, builtin},
      {"not UTF-8", "http://h\xff/", builtin, builtin},
      {"an unpaired surrogate, as WTF-8", "http://h\xed\xa0\x80/", builtin, builtin},
      {"taken as it stands, blanks included", "  http://127.0.0.1:3100/x  ", builtin, "  http://127.0.0.1:3100/x  "},
      {"trailing slashes kept here", "http://127.0.0.1:3100///", builtin, "http://127.0.0.1:3100///"},
      {"not checked as a URL", "not a url", builtin, "not a url"},
      {"blank default, no variable", std::nullopt, "  ", std::string(kLocalApiBaseUrl)},
      {"empty default, blank variable", " ", "", "http://127.0.0.1:3100"},
      {"default used untrimmed", std::nullopt, " https://d.example/devices-api ", " https://d.example/devices-api "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> variable;
    // Left empty for an unset variable, which keeps that case apart from a variable set to "". The
    // view points into the row, which outlives the call.
    if (c.variable) variable = *c.variable;
    EXPECT_EQ(device_api_base_url(variable, c.default_url), c.expected);
  }
}

TEST(BaseUrlTest, BuiltInDefaultIsTheServiceOverHttps) {
  EXPECT_TRUE(kDefaultApiBaseUrl.starts_with("https://"));
  EXPECT_TRUE(kDefaultApiBaseUrl.ends_with("/devices-api"));
}

TEST(BaseUrlTest, ReadsTheVariableAsTheProcessSeesIt) {
  ASSERT_TRUE(set_variable(" http://127.0.0.1:9/ "));
  EXPECT_EQ(read_device_api_url_variable(), " http://127.0.0.1:9/ ");
  // Also leaves the variable unset for whatever runs later in this process.
  ASSERT_TRUE(set_variable(nullptr));
  EXPECT_EQ(read_device_api_url_variable(), std::nullopt);
}

}  // namespace
}  // namespace lindevar::app
