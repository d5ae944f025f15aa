// LINDEVAR_DEVICE_API_URL as the Windows program reads it: UTF-16 from the process environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/base_url.hpp"
#include "app/windows/environment.hpp"
#include "shell/win32/win32_shell.hpp"

namespace {

using lindevar::app::read_windows_device_api_url;

constexpr const wchar_t* kName = L"LINDEVAR_DEVICE_API_URL";

struct EnvCase {
  const char* name;
  std::optional<std::u16string> value;  // nullopt: unset
  std::optional<std::string> expected;
};

class DeviceApiVariable : public testing::Test {
 protected:
  void TearDown() override { SetEnvironmentVariableW(kName, nullptr); }
  static void set(const std::optional<std::u16string>& value) {
    if (!value) {
      ASSERT_TRUE(SetEnvironmentVariableW(kName, nullptr) || GetLastError() == ERROR_ENVVAR_NOT_FOUND);
      return;
    }
    const std::wstring wide(value->begin(), value->end());
    ASSERT_TRUE(SetEnvironmentVariableW(kName, wide.c_str()));
    // The value is there as written, unpaired surrogates too: nullopt then comes from the reading.
    ASSERT_EQ(GetEnvironmentVariableW(kName, nullptr, 0), wide.size() + 1);
  }
};

TEST_F(DeviceApiVariable, ReadsTheUtf16ValueAndTreatsUnpairedSurrogatesAsUnset) {
  const std::u16string long_value = u"https://devices.example/" + std::u16string(600, u'a');
  const EnvCase cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty is set", u"", ""},
      {"plain", u"https://h.example/devices-api", "https://h.example/devices-api"},
      {"blanks kept", u"  https://h.example/  ", "  https://h.example/  "},
      {"non-ASCII", u"https://\u00e9x.example/", "https://\xc3\xa9x.example/"},
      {"surrogate pair", u"https://h/\xD83D\xDE00", "https://h/\xF0\x9F\x98\x80"},
      {"lone high surrogate", u"https://h/\xD83D", std::nullopt},
      {"lone low surrogate", u"\xDE00https://h/", std::nullopt},
      {"reversed pair", u"https://h/\xDE00\xD83D", std::nullopt},
      {"longer than the first buffer", long_value, "https://devices.example/" + std::string(600, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.value);
    EXPECT_EQ(read_windows_device_api_url(), c.expected);
  }
}

TEST_F(DeviceApiVariable, UnreadableValueFallsBackToTheDefaultAddress) {
  set(u"https://h/\xD800");
  EXPECT_EQ(lindevar::app::device_api_base_url(read_windows_device_api_url()), lindevar::app::kDefaultApiBaseUrl);
  set(u" https://h.example/x ");
  EXPECT_EQ(lindevar::app::device_api_base_url(read_windows_device_api_url()), " https://h.example/x ");
}

TEST(IconDimension, NonPositiveSystemSizesCountAs32) {
  const struct {
    int reported;
    unsigned expected;
  } cases[] = {{-5, 32}, {0, 32}, {1, 1}, {32, 32}, {48, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    EXPECT_EQ(lindevar::shell::icon_dimension_or_default(c.reported), c.expected);
  }
}

}  // namespace
