// The Windows HTTP transport: synchronous WinHTTP requests run on the blocking pool, sharing one
// session (and so its connection pool), with their answer handed to the awaiting coroutine
// through a channel.
#include <algorithm>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "network/http/proxy.hpp"
#include "network/http/transfer.hpp"
#include "network/http_transport.hpp"
#include "network/winhttp/winhttp_support.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"

namespace lindevar::network {

namespace {

using transfer::Clock;
using transfer::End;
using transfer::Event;
using transfer::Failure;
using transfer::Handed;
using transfer::sending_error;
using winhttp::Handle;

constexpr DWORD kPieceSize = 64 * 1024;

// The shared flow, and the request handle. That handle is only ever closed by the transfer
// thread: WinHTTP handle values are reused (small integers under Wine), so closing one under a
// call in progress could let that call land on another transfer's request. A blocking call is
// bounded by the per-call time limits instead, and the awaiting side keeps the total limit itself.
struct Flow : transfer::Flow {
  HINTERNET request = nullptr;

  // Hands the request handle over; false (and the handle closed) when the transfer already ended.
  bool attach(HINTERNET handle) {
    std::lock_guard lock(mutex);
    if (abandoned || expired) {
      WinHttpCloseHandle(handle);
      return false;
    }
    request = handle;
    return true;
  }
  void close_request() {
    std::lock_guard lock(mutex);
    if (request) WinHttpCloseHandle(request);
    request = nullptr;
  }
};

// The detail of a transfer the reader no longer waits for.
std::optional<std::string> reader_gone(Handed handed) {
  switch (handed) {
    case Handed::ok:
      return std::nullopt;
    case Handed::timed_out:
      return "operation timed out";
    case Handed::abandoned:
      break;
  }
  return "the transfer was abandoned";
}

int to_ms(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 1, 0x7fffffff));
}

std::vector<HttpHeader> parse_raw_headers(const std::string& raw) {
  std::vector<HttpHeader> headers;
  std::size_t start = raw.find("\r\n");  // past the status line
  while (start != std::string::npos && start + 2 < raw.size()) {
    start += 2;
    auto end = raw.find("\r\n", start);
    std::string_view line(raw.data() + start, (end == std::string::npos ? raw.size() : end) - start);
    if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    start = end;
  }
  return headers;
}

class Transfer {
 public:
  Transfer(HINTERNET session, HttpTimeouts timeouts, HttpRequest request, winhttp::UrlParts url,
           runtime::ChannelSender<Event> events, std::shared_ptr<Flow> flow)
      : session_(session),
        timeouts_(timeouts),
        request_(std::move(request)),
        url_(std::move(url)),
        events_(std::move(events)),
        flow_(std::move(flow)),
        deadline_(Clock::now() + timeouts.total) {}

  void perform() {
    auto outcome = run();
    flow_->close_request();
    if (auto failure = outcome; failure) {
      events_.send(
          Failure{head_sent_ ? "error decoding response body: " + *failure : sending_error(request_.url, *failure)});
    } else {
      events_.send(End{});
    }
  }

 private:
  // The failure's detail, or nullopt once the body has been read to its end.
  std::optional<std::string> run() {
    Handle connection(WinHttpConnect(session_, url_.host.c_str(), url_.port, 0));
    if (!connection) return winhttp::error_text(GetLastError());
    auto method = winhttp::widen_bytes(request_.method);
    HINTERNET req_handle = WinHttpOpenRequest(
        connection.get(), method.c_str(), url_.path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        (url_.secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
    if (!req_handle) return winhttp::error_text(GetLastError());
    // Held by the flow from here, closed when the transfer ends.
    if (!flow_->attach(req_handle)) return failure_detail();
    HINTERNET req = req_handle;

    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    const int connect_ms = to_ms(std::min<Clock::duration>(timeouts_.connect, timeouts_.total));
    if (!WinHttpSetTimeouts(req, connect_ms, connect_ms, remaining_ms(), remaining_ms())) {
      return winhttp::error_text(GetLastError());
    }

    std::wstring header_block;
    for (const auto& h : request_.headers) header_block += winhttp::widen_bytes(h.name + ": " + h.value) + L"\r\n";

    const bool streamed = !request_.body && static_cast<bool>(request_.body_source);
    DWORD total_length = 0;
    void* optional = WINHTTP_NO_REQUEST_DATA;
    DWORD optional_length = 0;
    if (request_.body) {
      if (request_.body->size() > 0xffffffffu) return "the request body is too large";
      optional_length = total_length = static_cast<DWORD>(request_.body->size());
      optional = optional_length ? request_.body->data() : WINHTTP_NO_REQUEST_DATA;
    } else if (streamed) {
      if (request_.body_length > 0xfffffffeu) {
        // Past what the length argument can hold WinHTTP takes the length from the header.
        header_block += L"Content-Length: " + winhttp::widen_bytes(std::to_string(request_.body_length)) + L"\r\n";
        total_length = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
      } else {
        total_length = static_cast<DWORD>(request_.body_length);
      }
    }
    if (!WinHttpSendRequest(req, header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
                            header_block.empty() ? 0 : static_cast<DWORD>(-1L), optional, optional_length, total_length,
                            0)) {
      return failure_detail();
    }
    if (streamed) {
      if (auto failure = send_body(req)) return failure;
    }
    if (!set_receive_timeout(req) || !WinHttpReceiveResponse(req, nullptr)) return failure_detail();
    if (flow_->is_over()) return "the transfer was abandoned";

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return "the answer had no status line";
    }
    // A complete head ends with its blank line; Wine also hands over one that the connection cut short.
    const std::string raw = raw_headers(req);
    if (!raw.ends_with("\r\n\r\n")) return "the connection closed before the answer's head was complete";
    HttpResponseHead head;
    head.status = static_cast<int>(status);
    head.headers = parse_raw_headers(raw);
    const bool never_a_body = request_.method == "HEAD" || status == 204 || status == 304;
    std::optional<std::uint64_t> expected_length;
    if (!never_a_body) expected_length = head.content_length();
    const bool bodiless = never_a_body || expected_length == 0;
    head_sent_ = true;
    if (request_.on_headers) request_.on_headers();
    if (!events_.send(std::move(head))) return "the transfer was abandoned";

    // Nothing is read before the reader asks: a body refused unread ends the transfer here and
    // then, rather than when a blocking read on its connection returns.
    if (!bodiless) {
      if (auto gone = reader_gone(flow_->await_reader(deadline_))) return gone;
    }
    return read_body(req, expected_length);
  }

  std::optional<std::string> send_body(HINTERNET req) {
    std::vector<char> buffer(kPieceSize);
    std::uint64_t sent = 0;
    while (sent < request_.body_length) {
      if (flow_->is_over()) return "the transfer was abandoned";
      if (Clock::now() >= deadline_) return "operation timed out";
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), request_.body_length - sent));
      auto piece = request_.body_source(std::span<char>(buffer.data(), want));
      if (!piece) return std::move(piece.error());
      if (*piece == 0 || *piece > want) return "the request body did not have the announced length";
      DWORD written = 0;
      if (!WinHttpWriteData(req, buffer.data(), static_cast<DWORD>(*piece), &written)) return failure_detail();
      sent += *piece;
    }
    return std::nullopt;
  }

  std::optional<std::string> read_body(HINTERNET req, std::optional<std::uint64_t> expected_length) {
    std::vector<char> buffer(kPieceSize);
    std::uint64_t received = 0;
    for (;;) {
      if (flow_->is_over()) return "the transfer was abandoned";
      DWORD read = 0;
      if (!set_receive_timeout(req) || !WinHttpReadData(req, buffer.data(), kPieceSize, &read)) {
        return failure_detail();
      }
      if (read == 0) break;
      received += read;
      if (auto gone = reader_gone(flow_->hand_over(events_, std::string(buffer.data(), read), deadline_))) return gone;
    }
    if (expected_length && received < *expected_length) {
      return "the connection closed after " + std::to_string(received) + " of " + std::to_string(*expected_length) +
             " bytes";
    }
    return std::nullopt;
  }

  std::string raw_headers(HINTERNET req) {
    DWORD size = 0;
    WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return {};
    }
    text.resize(size / sizeof(wchar_t));
    return winhttp::narrow(text);
  }

  // Each blocking call may wait only for what is left of the whole transfer's time.
  bool set_receive_timeout(HINTERNET req) {
    DWORD ms = static_cast<DWORD>(remaining_ms());
    if (Clock::now() >= deadline_) {
      SetLastError(ERROR_WINHTTP_TIMEOUT);
      return false;
    }
    // The wait for the answer's head has its own limit beside the one for each later read.
    return WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms) &&
           WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms) &&
           WinHttpSetOption(req, WINHTTP_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
  }

  int remaining_ms() const { return to_ms(deadline_ - Clock::now()); }

  std::string failure_detail() {
    DWORD code = GetLastError();
    {
      std::lock_guard lock(flow_->mutex);
      if (flow_->abandoned) return "the transfer was abandoned";
      if (flow_->expired) return "operation timed out";
    }
    if (code == ERROR_WINHTTP_TIMEOUT || Clock::now() >= deadline_) return "operation timed out";
    return winhttp::error_text(code);
  }

  HINTERNET session_;
  HttpTimeouts timeouts_;
  HttpRequest request_;
  winhttp::UrlParts url_;
  runtime::ChannelSender<Event> events_;
  std::shared_ptr<Flow> flow_;
  Clock::time_point deadline_;
  bool head_sent_ = false;
};

// The process's WinHTTP sessions: the direct one and one per proxy in use, each with its own
// connection pool. Transfers hold them through the transport's shared_ptr.
class Sessions {
 public:
  Result<HINTERNET> get(const std::optional<std::string>& proxy) {
    std::lock_guard lock(mutex_);
    auto& slot = sessions_[proxy.value_or("")];
    if (!slot) {
      std::wstring name = proxy ? winhttp::widen_bytes(*proxy) : std::wstring();
      // No user agent; a direct session uses no proxy at all.
      slot.reset(proxy ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0)
                       : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
      if (!slot) {
        DWORD code = GetLastError();
        sessions_.erase(proxy.value_or(""));
        return fail("WinHTTP could not start: " + winhttp::error_text(code));
      }
    }
    return slot.get();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Handle> sessions_;
};

class WinHttpTransport final : public HttpTransport {
 public:
  WinHttpTransport(HttpTimeouts timeouts, std::shared_ptr<Sessions> session)
      : timeouts_(timeouts), session_(std::move(session)) {}

  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    if (auto checked = transfer::check_request(request); !checked) co_return fail(checked.error());
    auto url = winhttp::split_url(request.url, "http", "https");
    if (!url) co_return fail(sending_error(request.url, url.error()));
    auto proxy = proxy_for(url->secure ? "https" : "http", url->host_utf8, process_environment);
    if (!proxy) co_return fail(sending_error(request.url, proxy.error()));
    auto session = session_->get(*proxy);
    if (!session) co_return fail(sending_error(request.url, session.error()));

    auto [sender, receiver] = runtime::make_unbounded_channel<Event>();
    auto flow = std::make_shared<Flow>();
    const auto deadline = Clock::now() + timeouts_.total;
    std::string url_text = request.url;
    auto job =
        std::make_shared<Transfer>(*session, timeouts_, std::move(request), std::move(*url), std::move(sender), flow);
    runtime::blocking_pool().post([job, session = session_] { job->perform(); });
    auto head = transfer::await_head(std::move(receiver), std::move(flow), deadline, std::move(url_text));
    co_return co_await std::move(head);
  }

 private:
  HttpTimeouts timeouts_;
  std::shared_ptr<Sessions> session_;
};

}  // namespace

Result<std::shared_ptr<HttpTransport>> make_system_http_transport(HttpTimeouts timeouts) {
  auto sessions = std::make_shared<Sessions>();
  if (auto direct = sessions->get(std::nullopt); !direct) return fail(direct.error());
  return std::make_shared<WinHttpTransport>(timeouts, std::move(sessions));
}

}  // namespace lindevar::network
