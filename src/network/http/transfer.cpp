#include "network/http/transfer.hpp"

#include <algorithm>
#include <utility>

#include "runtime/timeout.hpp"

namespace lindevar::network::transfer {

namespace {

using Waited = std::optional<std::optional<Event>>;

// The next event, or nullopt when `deadline` passes first.
asio::awaitable<Waited> next_event(runtime::ChannelReceiver<Event>& events, std::optional<Clock::time_point> deadline) {
  if (!deadline) co_return Waited(co_await events.recv());
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    if (auto event = events.try_recv()) co_return Waited(std::move(event));
    co_return Waited();
  }
  auto wait = events.recv();
  co_return co_await runtime::with_timeout(left, std::move(wait));
}

class TransferBody final : public HttpBody {
 public:
  TransferBody(runtime::ChannelReceiver<Event> events, std::shared_ptr<Flow> flow,
               std::optional<Clock::time_point> deadline)
      : events_(std::move(events)), flow_(std::move(flow)), deadline_(deadline) {}
  ~TransferBody() override { flow_->abandon(); }

  asio::awaitable<Result<std::string>> read_some() override {
    if (finished_) co_return std::string();
    if (!asked_) {
      asked_ = true;
      flow_->want();
    }
    Waited waited;
    try {
      waited = co_await next_event(events_, deadline_);
    } catch (...) {
      flow_->abandon();
      throw;
    }
    if (!waited) {
      finished_ = true;
      flow_->expire();
      co_return fail("error decoding response body: operation timed out");
    }
    auto& event = *waited;
    if (!event) {
      finished_ = true;
      co_return fail("error decoding response body: the transfer ended unexpectedly");
    }
    if (auto* piece = std::get_if<std::string>(&*event)) {
      flow_->consumed(piece->size());
      co_return std::move(*piece);
    }
    finished_ = true;
    if (auto* failure = std::get_if<Failure>(&*event)) co_return fail(std::move(failure->text));
    co_return std::string();
  }

 private:
  runtime::ChannelReceiver<Event> events_;
  std::shared_ptr<Flow> flow_;
  std::optional<Clock::time_point> deadline_;
  bool asked_ = false;
  bool finished_ = false;
};

}  // namespace

void Flow::abandon() { set_and_wake(&Flow::abandoned); }
void Flow::expire() { set_and_wake(&Flow::expired); }
void Flow::want() { set_and_wake(&Flow::wanted); }

void Flow::consumed(std::size_t n) {
  {
    std::lock_guard lock(mutex);
    buffered -= std::min(buffered, n);
  }
  wake.notify_all();
}

bool Flow::is_over() {
  std::lock_guard lock(mutex);
  return abandoned || expired;
}

void Flow::set_and_wake(bool Flow::*flag) {
  {
    std::lock_guard lock(mutex);
    this->*flag = true;
  }
  wake.notify_all();
}

Handed Flow::hand_over(runtime::ChannelSender<Event>& events, std::string piece, Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex);
    if (abandoned) return Handed::abandoned;
    if (expired) return Handed::timed_out;
    buffered += piece.size();
  }
  if (!events.send(std::move(piece))) return Handed::abandoned;
  std::unique_lock lock(mutex);
  const bool ready =
      wake.wait_until(lock, deadline, [&] { return abandoned || expired || buffered <= kMaxBufferedBytes; });
  if (!ready || expired) return Handed::timed_out;
  return abandoned ? Handed::abandoned : Handed::ok;
}

Handed Flow::await_reader(Clock::time_point deadline) {
  std::unique_lock lock(mutex);
  const bool ready = wake.wait_until(lock, deadline, [&] { return wanted || abandoned || expired; });
  if (!ready || expired) return Handed::timed_out;
  return abandoned ? Handed::abandoned : Handed::ok;
}

Result<void> check_request(const HttpRequest& request) {
  if (has_control_character(request.url) || has_control_character(request.method)) {
    return fail("builder error: the URL or method holds a control character");
  }
  if (request.method.empty() || request.method.find(' ') != std::string::npos) {
    return fail("builder error: the method is not valid");
  }
  for (const auto& h : request.headers) {
    if (has_control_character(h.name) || has_control_character(h.value) || h.name.empty() ||
        h.name.find(':') != std::string::npos) {
      return fail("builder error: a header holds a control character");
    }
  }
  return {};
}

std::string sending_error(std::string_view url, std::string_view detail) {
  return "error sending request for url (" + std::string(url) + "): " + std::string(detail);
}

asio::awaitable<Result<HttpResponse>> await_head(runtime::ChannelReceiver<Event> events, std::shared_ptr<Flow> flow,
                                                 std::optional<Clock::time_point> deadline, std::string url) {
  Waited waited;
  try {
    waited = co_await next_event(events, deadline);
  } catch (...) {
    flow->abandon();
    throw;
  }
  if (!waited) {
    flow->expire();
    co_return fail(sending_error(url, "operation timed out"));
  }
  auto& event = *waited;
  if (!event) co_return fail("error sending request: the transfer ended unexpectedly");
  if (auto* failure = std::get_if<Failure>(&*event)) co_return fail(std::move(failure->text));
  if (auto* head = std::get_if<HttpResponseHead>(&*event)) {
    co_return HttpResponse{std::move(*head), std::make_unique<TransferBody>(std::move(events), flow, deadline)};
  }
  co_return fail("error sending request: the answer had no status line");
}

}  // namespace lindevar::network::transfer
