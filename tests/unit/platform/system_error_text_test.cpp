// The system's words for an error, on a Russian system (the test runs with LC_ALL=ru_RU.UTF-8
// under Wine): UTF-8 the page can show, never the bytes of the ANSI code page.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include <boost/system/error_code.hpp>

#include "platform/file_io.hpp"
#include "platform/windows/system_error_text.hpp"
#include "support/temp_folder.hpp"
#include "util/unicode.hpp"

namespace lindevar::testing {
namespace {

bool has_cyrillic(const std::string& text) {
  // Every letter of the Russian alphabet is U+0400 to U+04FF: D0 to D3 as a UTF-8 lead byte.
  for (unsigned char c : text)
    if (c >= 0xD0 && c <= 0xD3) return true;
  return false;
}

TEST(SystemErrorText, IsTheUsersLanguageInUtf8WithoutItsLineBreakAndFullStop) {
  ASSERT_EQ(GetACP(), 1251u) << "the test must run under a Russian locale";
  const std::string text = platform::system_error_text(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(util::is_valid_utf8(text)) << text;
  EXPECT_TRUE(has_cyrillic(text)) << text;
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '.');
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;

  EXPECT_EQ(platform::system_error_text(0xFFFFFFF0u), "error 4294967280");
}

TEST(SystemErrorText, BoostsTextsForTheNetworkCodeAreUtf8Too) {
  const std::string text = boost::system::error_code(ERROR_ACCESS_DENIED, boost::system::system_category()).message();
  EXPECT_TRUE(util::is_valid_utf8(text)) << text;
  EXPECT_TRUE(has_cyrillic(text)) << text;
}

TEST(SystemErrorText, IsWhatAFileCallReports) {
  Folder dir;
  const auto target = write_file(dir / "read-only.txt", "old");
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  auto refused = platform::begin_replacement(target, "0123456789abcdef");
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), platform::system_error_text(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(has_cyrillic(refused.error())) << refused.error();
}

}  // namespace
}  // namespace lindevar::testing
