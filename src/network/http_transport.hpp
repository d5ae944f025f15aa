#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  // The body length that Content-Length announces: absent when the header is missing or not a
  // number, or when a Transfer-Encoding overrides it.
  std::optional<std::uint64_t> content_length() const;
};

// The body of an answer, read in pieces. Dropping it abandons the transfer: no more bytes are
// read and its connection is not reused.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // The next piece, an empty string at the end, or an error text (broken connection, time-out).
  virtual asio::awaitable<Result<std::string>> read_some() = 0;
};

// The most that all answers being read whole at the same time may hold together, in this process.
// Whole bodies are small JSON documents; only downloads, which stream to disk, are larger.
inline constexpr std::uint64_t kMaxWholeBodyBytes = std::uint64_t{256} << 20;
static_assert(std::has_single_bit(kMaxWholeBodyBytes), "whole bodies grow in powers of two up to the cap");

// A share of the process's whole-body budget, returned when it is dropped.
class WholeBodyLease {
 public:
  WholeBodyLease() = default;
  WholeBodyLease(WholeBodyLease&& other) noexcept : held_(std::exchange(other.held_, 0)) {}
  WholeBodyLease& operator=(WholeBodyLease&& other) noexcept;
  ~WholeBodyLease();

  // Makes the share `bytes` in all; false (and the share unchanged) when the budget has not that much left.
  bool hold(std::size_t bytes);
  std::size_t held() const { return held_; }

 private:
  std::size_t held_ = 0;
};

// What the process's answers read whole hold at this moment.
std::size_t whole_body_bytes_held();

// A body read whole; its memory counts against the budget for as long as it lives.
struct WholeBody {
  std::string bytes;
  WholeBodyLease lease;
};

struct HttpResponse {
  HttpResponseHead head;
  std::unique_ptr<HttpBody> body;

  // Reads the body to its end. One that is, or is announced as, larger than kMaxWholeBodyBytes,
  // or that would grow past what the process's budget has left, fails, and the transfer is dropped
  // (`body` becomes null) as soon as that is known.
  asio::awaitable<Result<WholeBody>> read_all();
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
