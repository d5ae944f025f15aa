#pragma once

// What both WebSocket transports check before any traffic: the ws/wss URL and the caller's
// upgrade headers.

#include <string>
#include <string_view>
#include <vector>

#include "network/http_transport.hpp"
#include "util/result.hpp"

namespace lindevar::network {

struct WebSocketTarget {
  bool secure = false;
  std::string host;  // as resolved and verified: an IPv6 literal without its brackets
  unsigned short port = 0;
  std::string host_header;     // the Host header: the port only when it is not the scheme's default
  std::string request_target;  // path and query, at least "/"
};

// Accepts only absolute ws:// and wss:// URLs (scheme in lower case) without user information or
// fragment. The URL is not echoed in the error texts: its query may carry a secret.
Result<WebSocketTarget> parse_websocket_url(std::string_view url);

// Refuses a header whose name is not a token, whose value holds a control character, or that the
// transport writes itself.
Result<void> check_upgrade_headers(const std::vector<HttpHeader>& headers);

}  // namespace lindevar::network
