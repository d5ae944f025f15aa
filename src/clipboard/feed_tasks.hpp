#pragma once

// The clipboard runtime's two short-lived child tasks: one read of the group's feed and one post
// of a captured text. Each bounds its whole work by a time-out of its own, shorter than the HTTP
// client's, and hands its outcome back only as its result; the runtime decides what it means.
//
// Cancelling a task (per-operation cancellation) abandons the request in flight and ends the task
// with boost::system::system_error(operation_aborted), as runtime::sleep does, so a cancelled task
// delivers no result. Every other failure is a value.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clipboard/policy.hpp"
#include "json/json.hpp"
#include "network/api_client.hpp"
#include "network/records/api_records.hpp"
#include "runtime/watch.hpp"
#include "util/result.hpp"

namespace lindevar::clipboard {

inline constexpr std::chrono::steady_clock::duration FEED_TIMEOUT = std::chrono::seconds(15);
inline constexpr std::chrono::steady_clock::duration UPLOAD_TIMEOUT = std::chrono::seconds(15);

// The runtime's watching state, published on its `state` channel.
struct WatchState {
  std::uint64_t generation = 0;  // counts the switches of watching
  std::uint32_t baseline_sequence = 0;
  bool watching = true;
  friend bool operator==(const WatchState&, const WatchState&) = default;
};

struct FeedPollResult {
  std::uint32_t sequence = 0;  // as handed in
  Result<std::vector<network::RemoteText>> result;
  std::uint64_t task_id = 0;  // as handed in
};

struct UploadResult {
  std::string capture_id;
  bool uploaded = false;  // true only when the post succeeded
  std::uint64_t task_id = 0;  // as handed in
};

// GET /v1/feed: the texts of the answer's `items`, in order. Errors: those of send_api_request
// unchanged, "INVALID_RESPONSE: missing feed", "INVALID_RESPONSE: invalid feed".
boost::asio::awaitable<Result<std::vector<network::RemoteText>>> fetch_feed_texts(network::ApiClient api,
                                                                                   std::string secret);

// One fetch_feed_texts bounded by `timeout`; when it runs out: "NETWORK_UNAVAILABLE: feed timed out".
boost::asio::awaitable<FeedPollResult> feed_poll_task(network::ApiClient api, std::string secret,
                                                      std::uint32_t sequence, std::uint64_t task_id,
                                                      std::chrono::steady_clock::duration timeout = FEED_TIMEOUT);

// POST /v1/transfers/text with {captureId, capturedAt, source "clipboard", text, ttlSeconds}: the
// answer's data or the error text of send_api_request.
boost::asio::awaitable<Result<json::Json>> post_clipboard_capture(network::ApiClient api, std::string secret,
                                                                  OutboxItem item);

// Posts the item unless the runtime has stopped, stopped watching, or moved to another generation
// than `generation` by the time the task runs (then no request is made). A stop or switch after
// that does not end the post by itself: the runtime cancels the task.
boost::asio::awaitable<UploadResult> upload_capture_task(network::ApiClient api, std::string secret, OutboxItem item,
                                                         runtime::WatchReceiver<bool> stop,
                                                         runtime::WatchReceiver<WatchState> state,
                                                         std::uint64_t generation, std::uint64_t task_id,
                                                         std::chrono::steady_clock::duration timeout = UPLOAD_TIMEOUT);

}  // namespace lindevar::clipboard
