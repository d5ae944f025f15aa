#include "network/websocket.hpp"

namespace lindevar::network {

Result<std::shared_ptr<WebSocketTransport>> make_system_websocket_transport(WebSocketOptions) {
  return fail("no WebSocket transport is built for this system");
}

}  // namespace lindevar::network
