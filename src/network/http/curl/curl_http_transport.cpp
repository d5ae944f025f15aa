// The Linux HTTP transport: libcurl easy transfers run on the blocking pool, sharing one
// connection cache, with their answer handed to the awaiting coroutine through a channel.
#include <curl/curl.h>

#include <array>
#include <mutex>
#include <variant>

#include "network/http/transfer.hpp"
#include "network/http_transport.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"

namespace lindevar::network {

namespace {

using transfer::Clock;
using transfer::End;
using transfer::Event;
using transfer::Failure;
using transfer::Flow;
using transfer::Handed;
using transfer::sending_error;

// One connection cache, DNS cache and TLS session cache for every transfer of the process.
class CurlShare {
 public:
  CurlShare() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlShare() {
    if (share_) curl_share_cleanup(share_);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::array<std::mutex, kLocks> locks_;
};

// Only absolute http and https URLs are used; curl would otherwise guess a scheme for "host/path".
std::optional<std::string> url_problem(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return "out of memory";
  std::optional<std::string> problem;
  if (auto rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    problem = std::string("invalid URL: ") + curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
      problem = "URL scheme is not allowed";
    }
    curl_free(scheme);
  }
  curl_url_cleanup(parsed);
  return problem;
}

class Transfer {
 public:
  Transfer(std::shared_ptr<CurlShare> share, HttpTimeouts timeouts, HttpRequest request,
           runtime::ChannelSender<Event> events, std::shared_ptr<Flow> flow)
      : share_(std::move(share)),
        timeouts_(timeouts),
        request_(std::move(request)),
        events_(std::move(events)),
        flow_(std::move(flow)),
        deadline_(Clock::now() + timeouts.total) {}

  void perform() {
    CURL* easy = curl_easy_init();
    easy_ = easy;
    if (!easy) {
      events_.send(Failure{sending_error(request_.url, "could not create a transfer")});
      return;
    }
    curl_slist* headers = nullptr;
    for (const auto& h : request_.headers) {
      auto line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_SHARE, share_->get());
    curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    if (request_.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (request_.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body->data());
    } else if (request_.body_source) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request_.body_length));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
    }

    CURLcode rc = curl_easy_perform(easy);
    if (rc == CURLE_OK && !head_sent_) {
      // curl counts a connection closed inside the header block as a complete answer.
      events_.send(Failure{sending_error(request_.url, "the connection closed before the answer's head was complete")});
    } else if (rc == CURLE_OK) {
      events_.send(End{});
    } else {
      std::string detail = body_error_       ? *body_error_
                           : timed_out_      ? std::string("operation timed out")
                           : error_buffer[0] ? std::string(error_buffer)
                                             : std::string(curl_easy_strerror(rc));
      events_.send(
          Failure{head_sent_ ? "error decoding response body: " + detail : sending_error(request_.url, detail)});
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      self->head_.headers.clear();  // a new block (after an interim 1xx answer)
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && !self->head_sent_) self->publish_head();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
          s.remove_suffix(1);
        return s;
      };
      self->head_.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
    return size * count;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::size_t n = size * count;
    // Body bytes can only follow the blank line that ends the head.
    if (!self->head_sent_) return 0;
    switch (self->flow_->hand_over(self->events_, std::string(data, n), self->deadline_)) {
      case Handed::ok:
        return n;
      case Handed::timed_out:
        self->timed_out_ = true;
        return 0;
      case Handed::abandoned:
        return 0;
    }
    return 0;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (self->is_abandoned()) return CURL_READFUNC_ABORT;
    auto piece = self->request_.body_source(std::span<char>(buffer, size * count));
    if (!piece) {
      self->body_error_ = std::move(piece.error());
      return CURL_READFUNC_ABORT;
    }
    return *piece;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self_ptr)->is_abandoned() ? 1 : 0;
  }

  bool is_abandoned() { return flow_->is_over(); }

  void publish_head() {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    head_.status = static_cast<int>(status);
    head_sent_ = true;
    if (request_.on_headers) request_.on_headers();
    events_.send(std::move(head_));
  }

  std::shared_ptr<CurlShare> share_;
  HttpTimeouts timeouts_;
  HttpRequest request_;
  runtime::ChannelSender<Event> events_;
  std::shared_ptr<Flow> flow_;
  Clock::time_point deadline_;
  HttpResponseHead head_;
  bool head_sent_ = false;
  bool timed_out_ = false;
  std::optional<std::string> body_error_;
  CURL* easy_ = nullptr;
};

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport(HttpTimeouts timeouts, std::shared_ptr<CurlShare> share)
      : timeouts_(timeouts), share_(std::move(share)) {}

  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    if (auto checked = transfer::check_request(request); !checked) co_return fail(checked.error());
    if (auto problem = url_problem(request.url)) co_return fail(sending_error(request.url, *problem));

    auto [sender, receiver] = runtime::make_unbounded_channel<Event>();
    auto flow = std::make_shared<Flow>();
    std::string url = request.url;
    auto job = std::make_shared<Transfer>(share_, timeouts_, std::move(request), std::move(sender), flow);
    runtime::blocking_pool().post([job] { job->perform(); });
    // libcurl keeps the time limits itself.
    auto head = transfer::await_head(std::move(receiver), std::move(flow), std::nullopt, std::move(url));
    co_return co_await std::move(head);
  }

 private:
  HttpTimeouts timeouts_;
  std::shared_ptr<CurlShare> share_;
};

}  // namespace

Result<std::shared_ptr<HttpTransport>> make_system_http_transport(HttpTimeouts timeouts) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fail(std::string("libcurl could not start: ") + curl_easy_strerror(global));
  auto share = std::make_shared<CurlShare>();
  if (!share->get()) return fail("libcurl could not create its connection cache");
  return std::make_shared<CurlTransport>(timeouts, std::move(share));
}

}  // namespace lindevar::network
