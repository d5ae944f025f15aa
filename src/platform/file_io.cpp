#include "platform/file_io.hpp"

namespace lindevar::platform {

std::string replacement_file_name(std::string_view tag) { return ".lindevar-" + std::string(tag) + ".part"; }

}  // namespace lindevar::platform
