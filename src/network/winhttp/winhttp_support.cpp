#include "network/winhttp/winhttp_support.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "network/http_transport.hpp"
#include "util/ascii.hpp"

namespace lindevar::network::winhttp {

namespace {

bool is_name_char(char c) { return util::ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool is_ipv6_text(std::string_view host) {
  return !host.empty() && host.find(':') != std::string_view::npos && std::ranges::all_of(host, [](char c) {
    return util::ascii_is_hex_digit(c) || c == ':' || c == '.';
  });
}

}  // namespace

std::optional<std::wstring> widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen_bytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char c : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

std::string error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve the host name";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer could not be parsed";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate or TLS handshake was rejected";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate is not valid for its host name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is not from a trusted authority";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    case ERROR_WINHTTP_INVALID_URL:
      return "invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "URL scheme is not allowed";
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
    case ERROR_INVALID_HANDLE:
      return "the connection was closed";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "out of memory";
    default:
      break;
  }
  return "WinHTTP error " + std::to_string(code);
}

Result<UrlParts> split_url(std::string_view url, std::string_view plain_scheme, std::string_view secure_scheme) {
  UrlParts parts;
  std::string_view rest;
  const std::string plain = std::string(plain_scheme) + "://";
  const std::string secure = std::string(secure_scheme) + "://";
  if (util::ascii_istarts_with(url, secure)) {
    parts.secure = true;
    rest = url.substr(secure.size());
  } else if (util::ascii_istarts_with(url, plain)) {
    rest = url.substr(plain.size());
  } else {
    return fail("URL scheme is not allowed");
  }
  if (has_control_character(url) || url.find(' ') != std::string_view::npos) {
    return fail("invalid URL: it holds a space or a control character");
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  const auto authority_end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, authority_end);
  const auto path = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return fail("invalid URL: user information is not supported");

  std::string_view host;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid URL: unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid URL: bad port");
      port = after.substr(1);
    }
    if (!is_ipv6_text(host)) return fail("invalid URL: bad IPv6 address");
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty() || !std::ranges::all_of(host, is_name_char)) return fail("invalid URL: bad host name");
  }
  unsigned number = parts.secure ? 443 : 80;
  if (port) {
    if (port->empty() || port->size() > 5 || !std::ranges::all_of(*port, [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("invalid URL: bad port");
    }
    std::from_chars(port->data(), port->data() + port->size(), number);
    if (number == 0 || number > 65535) return fail("invalid URL: port out of range");
  }
  parts.host_utf8 = std::string(host);
  parts.host = widen_bytes(host);
  parts.port = static_cast<INTERNET_PORT>(number);
  if (path.empty()) {
    parts.path = L"/";
  } else {
    auto wide_path = widen(path);
    if (!wide_path) return fail("invalid URL: not UTF-8");
    parts.path = path.front() == '?' ? L"/" + *wide_path : *wide_path;
  }
  return parts;
}

}  // namespace lindevar::network::winhttp
