#pragma once

// Who may use the loopback page host. A browser on this machine gets in only through a launch URL
// the program opened itself; every later request must carry the session cookie that URL set, name
// the host by its loopback address (a rebound DNS name never matches) and, for the WebSocket, come
// from the host's own origin.
//
// Rules:
// - A launch token is 32 random bytes in hex, good for one use within 60 seconds. Any request whose
//   target is `/?launch=<token>` with a known token consumes it, even when the request is refused
//   for another reason, so a token never gets a second try.
// - Host and Origin are compared byte for byte with `127.0.0.1:PORT` and `http://127.0.0.1:PORT`.
// - At most 64 launch tokens wait and 256 sessions live; past that the oldest goes. Sessions last
//   as long as the gate.
// - If the system cannot give random bytes for a session, the launch is refused.
//
// Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "util/result.hpp"

namespace lindevar::shell {

inline constexpr std::string_view kSessionCookieName = "lindevar_session";

// An incoming request as far as the gate looks at it; an absent header is nullopt.
struct GateRequest {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> host;
  std::optional<std::string_view> cookie;
  std::optional<std::string_view> origin;
  bool websocket_upgrade = false;
};

struct GateDecision {
  enum class Kind {
    allow,          // serve the request
    start_session,  // answer 303 to `location` with the `set_cookie` header
    forbid,         // answer 403 with no body; nothing runs
  };
  Kind kind = Kind::forbid;
  std::string set_cookie;
  std::string location;
};

class PageGate {
 public:
  static constexpr std::size_t kMaxLaunchTokens = 64;
  static constexpr std::size_t kMaxSessions = 256;
  static constexpr runtime::Clock::duration kLaunchLifetime = std::chrono::seconds(60);

  // `clock` must outlive the gate.
  PageGate(std::uint16_t port, const runtime::Clock& clock);

  Result<std::string> issue_launch_token();
  std::string launch_url(std::string_view token) const;

  GateDecision decide(const GateRequest& request);

 private:
  struct LaunchToken {
    std::string value;
    runtime::Clock::time_point issued;
  };

  GateDecision start_session(const GateRequest& request);
  bool has_session(std::string_view cookie_header) const;
  void drop_expired_tokens(runtime::Clock::time_point now);

  const runtime::Clock& clock_;
  const std::string host_;    // 127.0.0.1:PORT
  const std::string origin_;  // http://127.0.0.1:PORT
  mutable std::mutex mutex_;
  std::deque<LaunchToken> tokens_;  // oldest first
  std::deque<std::string> sessions_;  // oldest first
};

}  // namespace lindevar::shell
