/*
 * Holds parse_websocket_url and check_upgrade_headers to tables of inputs and exact results. Good
 * URLs are compared part by part, while bad URLs and headers must fail with the very text in their
 * row, so rewording a message means changing its row here. SCOPED_TRACE names the row in a
 * failure, as the rows of a table share their assertions.
 */
#include <gtest/gtest.h>

#include "network/websocket/ws_url.hpp"

namespace lindevar::network {
namespace {

TEST(WebSocketUrl, GoodUrlsSplitIntoWhatTheUpgradeNeeds) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    unsigned short port;
    const char* host_header;
    const char* request_target;
  } cases[] = {
      {"ws://127.0.0.1:3100/v1/events?since=5", false, "127.0.0.1", 3100, "127.0.0.1:3100", "/v1/events?since=5"},
      {"wss://devices.example/v1/events", true, "devices.example", 443, "devices.example", "/v1/events"},
      {"wss://devices.example:8443", true, "devices.example", 8443, "devices.example:8443", "/"},
      {"ws://h:80?token=abc", false, "h", 80, "h", "/?token=abc"},
      {"ws://[::1]:9/x", false, "::1", 9, "[::1]:9", "/x"},
      {"wss://[::1]", true, "::1", 443, "[::1]", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = parse_websocket_url(c.url);
    // Must be an ASSERT, since the lines below dereference target. A failure ends the whole test,
    // so later rows are not tried.
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->secure, c.secure);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->host_header, c.host_header);
    EXPECT_EQ(target->request_target, c.request_target);
  }
}

// The scheme is matched with its case, an escape such as %62 in the host is not decoded, and a
// colon with no digits after it is an error instead of the default port.
TEST(WebSocketUrl, BadUrlsFailWithTheirReason) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://127.0.0.1/x", "not a ws:// or wss:// URL"},
      {"WS://127.0.0.1/x", "not a ws:// or wss:// URL"},
      {"ws://127.0.0.1/a b", "the URL holds a space or a control character"},
      {"ws://127.0.0.1/\r\n", "the URL holds a space or a control character"},
      {"ws://127.0.0.1/x#part", "a WebSocket URL has no fragment"},
      {"ws://user@127.0.0.1/", "the URL must not carry user information"},
      {"ws://[::1/", "the URL's IPv6 host has no closing bracket"},
      {"ws://[::1]x/", "the URL's host is followed by something other than a port"},
      {"ws://[127.0.0.1]/", "the URL's bracketed host is not an IPv6 address"},
      {"wss://", "the URL has no host"},
      {"ws://:80/x", "the URL has no host"},
      {"ws://a%62/", "the URL's host is not a host name or address"},
      {"ws://127.0.0.1:notaport/", "the URL's port is not a number"},
      {"ws://127.0.0.1:/", "the URL's port is not a number"},
      {"ws://127.0.0.1:99999/", "the URL's port is out of range"},
      {"ws://127.0.0.1:0/", "the URL's port is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = parse_websocket_url(c.url);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), c.error);
  }
}

TEST(WebSocketUrl, UpgradeHeadersMustBeTokensWithCleanValuesNotSetByTheTransport) {
  struct Case {
    HttpHeader header;
    const char* error;  // empty: accepted
  } cases[] = {
      {{"Authorization", "Bearer t"}, ""},
      {{"X-Device-Name", "desk one"}, ""},
      {{"Bad Name", "x"}, "the header name \"Bad Name\" is not valid"},
      {{"", "x"}, "the header name \"\" is not valid"},
      {{"X-Token", "a\r\nInjected: 1"}, "the value of header X-Token holds a control character"},
      {{"host", "elsewhere"}, "the header host is set by the transport"},
      {{"Upgrade", "x"}, "the header Upgrade is set by the transport"},
      {{"sec-websocket-extensions", "x"}, "the header sec-websocket-extensions is set by the transport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.name);
    // A good header goes first, so the check has to look past the first one to find the bad one.
    auto checked = check_upgrade_headers({{"Accept", "*/*"}, c.header});
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      // The lower-case rows show that reserved names match in either case, and that the message
      // repeats the name as the caller spelled it.
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace lindevar::network
