#include "network/websocket/ws_url.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "util/ascii.hpp"

namespace lindevar::network {

namespace {

bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, util::ascii_is_digit);
}

bool is_ipv6_address(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec && host.find(':') != std::string_view::npos;
}

bool is_token(std::string_view name) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return util::ascii_is_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

Result<WebSocketTarget> parse_websocket_url(std::string_view url) {
  WebSocketTarget target;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    target.secure = true;
    rest = url.substr(6);
  } else {
    return fail("not a ws:// or wss:// URL");
  }
  if (has_control_character(url) || url.find(' ') != std::string_view::npos) {
    return fail("the URL holds a space or a control character");
  }
  if (url.find('#') != std::string_view::npos) return fail("a WebSocket URL has no fragment");

  const auto authority_end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, authority_end);
  const auto path = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return fail("the URL must not carry user information");

  std::string_view host;
  std::optional<std::string_view> port;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("the URL's IPv6 host has no closing bracket");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("the URL's host is followed by something other than a port");
      port = after.substr(1);
    }
    bracketed = true;
    if (!is_ipv6_address(host)) return fail("the URL's bracketed host is not an IPv6 address");
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return fail("the URL has no host");
    const bool name_chars = std::ranges::all_of(
        host, [](char c) { return util::ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
    if (!name_chars) return fail("the URL's host is not a host name or address");
  }

  const unsigned default_port = target.secure ? 443 : 80;
  unsigned port_number = default_port;
  if (port) {
    if (!is_ascii_digits(*port) || port->size() > 5) return fail("the URL's port is not a number");
    std::from_chars(port->data(), port->data() + port->size(), port_number);
    if (port_number == 0 || port_number > 65535) return fail("the URL's port is out of range");
  }

  target.host = std::string(host);
  target.port = static_cast<unsigned short>(port_number);
  target.host_header = bracketed ? "[" + target.host + "]" : target.host;
  if (port_number != default_port) target.host_header += ":" + std::to_string(port_number);
  if (path.empty()) {
    target.request_target = "/";
  } else if (path.front() == '?') {
    target.request_target = "/" + std::string(path);
  } else {
    target.request_target = std::string(path);
  }
  return target;
}

Result<void> check_upgrade_headers(const std::vector<HttpHeader>& headers) {
  // The transport writes these itself; a second copy would make a request the server may read either way.
  constexpr std::string_view reserved[] = {
      "Host", "Connection", "Upgrade", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"};
  for (const auto& header : headers) {
    if (!is_token(header.name)) return fail("the header name \"" + header.name + "\" is not valid");
    if (has_control_character(header.value))
      return fail("the value of header " + header.name + " holds a control character");
    for (auto name : reserved) {
      if (util::ascii_iequals(header.name, name))
        return fail("the header " + header.name + " is set by the transport");
    }
  }
  return {};
}

}  // namespace lindevar::network
