#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace lindevar::network {

namespace asio = boost::asio;

struct HttpHeader {
  std::string name;
  std::string value;
};

// Pulls the next piece of a streamed request body into `buffer` on the transfer's own thread:
// the number of bytes written, 0 at the end, or an error text that fails the request.
using BodySource = std::function<Result<std::size_t>(std::span<char> buffer)>;

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  // The body: absent, whole in memory, or streamed from `body_source` (exactly `body_length` bytes).
  std::optional<std::string> body;
  BodySource body_source;
  std::uint64_t body_length = 0;
  // Called once, on the transfer's thread, the moment status and headers are complete.
  std::function<void()> on_headers;
};

struct HttpResponseHead {
  int status = 0;
  std::vector<HttpHeader> headers;

  // The first header of that name, compared without regard to ASCII letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// The body of an answer, read in pieces. Dropping it abandons the transfer.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // The next piece, an empty string at the end, or an error text (broken connection, time-out).
  virtual asio::awaitable<Result<std::string>> read_some() = 0;
  // Reads to the end.
  asio::awaitable<Result<std::string>> read_all();
};

struct HttpResponse {
  HttpResponseHead head;
  std::unique_ptr<HttpBody> body;
};

struct HttpTimeouts {
  std::chrono::milliseconds connect{10'000};  // establishing a connection
  std::chrono::milliseconds total{60'000};    // from the start until the body has been read to the end
};

// One client for the whole process, safe for concurrent use; connections are reused.
// Redirects are never followed, so a bearer token never travels to another origin.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Completes once status and headers are in, or with the client's description of the failure.
  // Cancelling the awaiting operation abandons the transfer.
  virtual asio::awaitable<Result<HttpResponse>> send(HttpRequest request) = 0;
};

// The operating system's transport (libcurl on Linux).
Result<std::shared_ptr<HttpTransport>> make_system_http_transport(HttpTimeouts timeouts = {});

// True when the text holds a byte that must never reach a request line or header (CR, LF, NUL,
// any other control character, DEL).
bool has_control_character(std::string_view text);

}  // namespace lindevar::network
