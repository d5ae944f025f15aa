#pragma once

// What both HTTP transports share around their blocking transfers: a transfer runs on the
// blocking pool and hands its answer (head, body pieces, end or failure) to the awaiting
// coroutine through a channel, and holds back while the reader lags behind.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "network/http_transport.hpp"
#include "runtime/channel.hpp"

namespace lindevar::network::transfer {

using Clock = std::chrono::steady_clock;

// A transfer that has handed this many unread bytes to its reader waits for the reader, so a
// body the caller is not reading yet (a save dialog is open) is not piled up in memory.
inline constexpr std::size_t kMaxBufferedBytes = 1 << 20;

struct Failure {
  std::string text;
};
struct End {};
using Event = std::variant<HttpResponseHead, std::string, End, Failure>;

// How handing something to the reader went, seen from the transfer's thread.
enum class Handed { ok, abandoned, timed_out };

// State that the transfer thread and the reader both touch.
struct Flow {
  std::mutex mutex;
  std::condition_variable wake;
  bool abandoned = false;  // the reader dropped the answer
  bool expired = false;    // the reader's own time limit ran out
  bool wanted = false;     // the reader has asked for the body
  std::size_t buffered = 0;

  void abandon();
  void expire();
  void want();
  void consumed(std::size_t n);
  bool is_over();

  // Transfer thread: sends a body piece, then waits until the reader has room again.
  Handed hand_over(runtime::ChannelSender<Event>& events, std::string piece, Clock::time_point deadline);
  // Transfer thread: waits until the reader asks for the body.
  Handed await_reader(Clock::time_point deadline);

 private:
  void set_and_wake(bool Flow::*flag);
};

// The checks every transport makes before any traffic, with the texts of the failures.
Result<void> check_request(const HttpRequest& request);

std::string sending_error(std::string_view url, std::string_view detail);

// Awaits the answer's head. With a `deadline`, the awaiting side keeps that time limit itself, so
// a stalled blocking call on the transfer's thread never holds the caller; the body's reads keep
// the same limit. Cancelling the awaiting operation abandons the transfer.
asio::awaitable<Result<HttpResponse>> await_head(runtime::ChannelReceiver<Event> events, std::shared_ptr<Flow> flow,
                                                 std::optional<Clock::time_point> deadline, std::string url);

}  // namespace lindevar::network::transfer
