/*
 * Makes the two server calls of clipboard sync: reading the feed of remote texts and posting one
 * captured text. Each call has a plain request coroutine and a task wrapped around it that adds a
 * time limit. The task turns timeouts and exceptions into an ordinary result tagged with the
 * caller's task id, so a failure comes back as a value. Cancellation is the exception to this: it
 * is rethrown and yields no result.
 */
#include "clipboard/feed_tasks.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "network/server_clock.hpp"
#include "runtime/timeout.hpp"
#include "util/time.hpp"

namespace lindevar::clipboard {

namespace asio = boost::asio;

namespace {

// The text of an unexpected exception; rethrows when the task itself was cancelled, so that a
// cancelled task ends without a result.
asio::awaitable<std::string> failure_text(std::exception_ptr error) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  } catch (...) {
    co_return std::string("unknown error");
  }
}

}  // namespace

asio::awaitable<Result<std::vector<network::RemoteText>>> fetch_feed_texts(network::ApiClient api,
                                                                           std::string secret) {
  network::ApiRequest request{"GET", "/v1/feed", std::nullopt, std::move(secret), api};
  auto data = co_await network::send_api_request(std::move(request));
  if (!data) co_return fail(std::move(data.error()));
  if (!data->is_object()) co_return fail("INVALID_RESPONSE: missing feed");
  const auto items = data->find("items");
  if (items == data->end()) co_return fail("INVALID_RESPONSE: missing feed");
  if (!items->is_array()) co_return fail("INVALID_RESPONSE: invalid feed");
  // The array check above keeps get_ref from throwing a type error. The array is moved out of the
  // response, so `data` must not be read for its items after this.
  auto texts = network::parse_remote_texts(std::move(items->get_ref<json::Json::array_t&>()));
  if (!texts) co_return fail("INVALID_RESPONSE: invalid feed");
  co_return std::move(*texts);
}

asio::awaitable<FeedPollResult> feed_poll_task(network::ApiClient api, std::string secret, std::uint32_t sequence,
                                               std::uint64_t task_id, std::chrono::steady_clock::duration timeout) {
  // Starts out as the timeout outcome and stays so if the time limit passes first. Otherwise it is
  // replaced by whatever the fetch returned, including the fetch's own error text.
  FeedPollResult outcome{sequence, fail("NETWORK_UNAVAILABLE: feed timed out"), task_id};
  std::exception_ptr error;
  try {
    auto fetch = fetch_feed_texts(std::move(api), std::move(secret));
    auto texts = co_await runtime::with_timeout(timeout, std::move(fetch));
    if (texts) outcome.result = std::move(*texts);
  } catch (...) {
    // C++ forbids co_await inside a catch handler, so the exception is only stored here and
    // examined after the block.
    error = std::current_exception();
  }
  if (error) {
    std::string text = co_await failure_text(error);
    outcome.result = fail("NETWORK_UNAVAILABLE: " + text);
  }
  co_return outcome;
}

asio::awaitable<Result<json::Json>> post_clipboard_capture(network::ApiClient api, std::string secret,
                                                           OutboxItem item) {
  // A plain nlohmann::json object writes its keys in byte order, which is the order wanted here.
  auto captured_at = util::format_rfc3339(item.captured_at);
  // A capture time that cannot be formatted ends the call before any request is sent.
  if (!captured_at) co_return fail(std::string(network::kServerTimeOutOfRange));
  nlohmann::json body = nlohmann::json::object();
  body["captureId"] = std::move(item.capture_id);
  body["capturedAt"] = std::move(*captured_at);
  body["source"] = "clipboard";
  body["text"] = std::move(item.text);
  body["ttlSeconds"] = item.ttl_seconds;
  network::ApiRequest request{"POST", "/v1/transfers/text", std::move(body), std::move(secret), api};
  co_return co_await network::send_api_request(std::move(request));
}

asio::awaitable<UploadResult> upload_capture_task(network::ApiClient api, std::string secret, OutboxItem item,
                                                  runtime::WatchReceiver<bool> stop,
                                                  runtime::WatchReceiver<WatchState> state, std::uint64_t generation,
                                                  std::uint64_t task_id, std::chrono::steady_clock::duration timeout) {
  // Copies the capture id now, because `item` is moved into the request below.
  UploadResult outcome{item.capture_id, false, task_id};
  if (stop.borrow()) co_return outcome;
  // One copy of the state, so that both fields tested next belong to the same value.
  const WatchState current = state.borrow();
  // Watching alone is not enough: a capture taken under generation 4 is dropped if the state is at
  // 5, even when watching is on again.
  if (!current.watching || current.generation != generation) co_return outcome;

  std::exception_ptr error;
  try {
    auto post = post_clipboard_capture(std::move(api), std::move(secret), std::move(item));
    auto answer = co_await runtime::with_timeout(timeout, std::move(post));
    // True only if an answer came in time and holds a value; a timeout and an error result both
    // give false.
    outcome.uploaded = answer && answer->has_value();
  } catch (...) {
    error = std::current_exception();
  }
  // Only to rethrow a cancellation; any other failure is a failed upload.
  if (error) {
    [[maybe_unused]] std::string ignored = co_await failure_text(error);
  }
  co_return outcome;
}

}  // namespace lindevar::clipboard
