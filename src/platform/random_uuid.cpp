/*
 * Draws 16 random bytes and formats them as UUID text, passing on the error when the draw fails.
 */
#include "platform/random_uuid.hpp"

#include <array>
#include <cstdint>

#include "platform/crypto.hpp"
#include "util/uuid.hpp"

namespace lindevar::platform {

Result<std::string> new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = random_bytes(bytes); !ok) return fail(ok.error());
  return util::format_uuid_v4(bytes);
}

}  // namespace lindevar::platform
