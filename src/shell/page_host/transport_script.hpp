#pragma once

#include <string_view>

namespace lindevar::shell {

// The script the page host serves as its transport: web/src/shell/transport.js, compiled in (the
// definition is generated at build time).
std::string_view transport_script();

}  // namespace lindevar::shell
