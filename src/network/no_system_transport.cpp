#include "network/http_transport.hpp"

namespace lindevar::network {

Result<std::shared_ptr<HttpTransport>> make_system_http_transport(HttpTimeouts) {
  return fail("no HTTP transport is built for this system");
}

}  // namespace lindevar::network
