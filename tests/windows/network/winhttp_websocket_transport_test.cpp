// The WebSocket port over WinHTTP against a Beast WebSocket server on 127.0.0.1 (plain ws): the
// contract every WebSocket transport keeps.
#include <gtest/gtest.h>

#include "unit/network/websocket_transport_contract.hpp"

namespace lindevar::network::websocket_contract {
// Wine reports a broken frame as it reports a cut connection: end rather than error. WinHTTP sends
// no pings.
using WinHttpMaker = SystemWebSocketMaker</*broken_frame_is_error=*/false, /*sends_pings=*/false>;
INSTANTIATE_TYPED_TEST_SUITE_P(WinHttp, WebSocketTransportContract, WinHttpMaker);
}  // namespace lindevar::network::websocket_contract
