/*
 * Checks three UUID helpers from different sides: fresh identifiers by shape and distinctness, the
 * formatter by exact strings for fixed bytes, and the validator by a table of good and bad texts.
 * The cases share no state and can run in any order. The first leans on the validator too, so one
 * that refuses too much fails there as well.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "platform/random_uuid.hpp"
#include "util/uuid.hpp"

namespace lindevar::util {
namespace {

TEST(Uuid, NewV4HasLayoutVersionAndVariant) {
  std::set<std::string> seen;
  // Several draws, so that a version or variant nibble that merely happened to be right by
  // chance is caught.
  for (int i = 0; i < 64; ++i) {
    const auto id = platform::new_uuid_v4();
    ASSERT_TRUE(id.has_value()) << id.error();
    SCOPED_TRACE(*id);
    ASSERT_EQ(id->size(), 36u);
    EXPECT_TRUE(is_uuid(*id));
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef-"), std::string::npos) << "not lower case hex";
    EXPECT_EQ((*id)[14], '4');
    // Digit 19 opens the fourth group; its top two bits are fixed at 10, which leaves 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, FormatSetsVersionAndVariantOverTheGivenBytes) {
  // Byte 6 keeps its low four bits and byte 8 its low six: 0xcd becomes 4d and 0x10 becomes 90.
  const struct {
    std::array<std::uint8_t, 16> bytes;
    std::string expected;
  } cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe},
       "01234567-89ab-4def-9032-547698badcfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_uuid_v4(c.bytes), c.expected);
  }
}

TEST(Uuid, IsUuidTable) {
  // Version and variant are not judged: the all-zero text and a version 1 text both pass.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},    {"123E4567-E89B-12D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},    {"", false},
      {"123e4567e89b12d3a456426614174000", false},       {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},  {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123e456-7e89b-12d3-a456-426614174000", false},   {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false}, {" 23e4567-e89b-12d3-a456-426614174000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uuid(c.text), c.valid);
  }
}

}  // namespace
}  // namespace lindevar::util
