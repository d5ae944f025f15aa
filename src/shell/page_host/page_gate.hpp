#pragma once

// Who may use the loopback page host. The page's files are the program's own public bytes: any
// request that names the host by its loopback address gets them (a rebound DNS name never
// matches). The bridge, which runs commands, takes a browser only with a credential no browser
// sends by itself: the launch URL the program opened carries a one-use token in its fragment, and
// the tab's script trades it, as the first message of its bridge connection, for a tab secret it
// keeps in the tab's own storage and presents first on every later connection (a reload).
//
// Rules:
// - A request is let through when it has exactly one Host, `127.0.0.1:PORT`, and its target is in
//   origin form or in absolute form naming that authority; the upgrade also needs exactly one
//   Origin, `http://127.0.0.1:PORT`. Both are compared byte for byte.
// - A launch token is 32 random bytes in hex, good for one trade within 60 seconds; a trade of a
//   known token consumes it even when it fails for another reason. A trade that the tab has not
//   shown to have reached it can be given back: the token may then be traded once more, within its
//   own 60 seconds, for a new secret. The first secret stays good, as only that tab can know it.
// - A tab secret is 32 random bytes in hex and lasts as long as the gate.
// - At most 64 launch tokens wait and 256 tab secrets live; past that the oldest goes.
// - If the system cannot give random bytes for a tab secret, the trade is refused.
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
#include <vector>

#include "runtime/clock.hpp"
#include "util/result.hpp"

namespace lindevar::shell {

// An incoming request as far as the gate looks at it.
struct GateRequest {
  std::string_view target;
  // Every Host header, in order; the same for Origin.
  std::vector<std::string_view> hosts;
  std::vector<std::string_view> origins;
  bool websocket_upgrade = false;
};

class PageGate {
 public:
  static constexpr std::size_t kMaxLaunchTokens = 64;
  static constexpr std::size_t kMaxTabSecrets = 256;
  static constexpr runtime::Clock::duration kLaunchLifetime = std::chrono::seconds(60);

  // `clock` must outlive the gate.
  PageGate(std::uint16_t port, const runtime::Clock& clock);

  Result<std::string> issue_launch_token();
  // http://127.0.0.1:PORT/#launch=<token>
  std::string launch_url(std::string_view token) const;

  // The request's target in origin form when it may be served; nullopt when it is refused.
  std::optional<std::string> admit(const GateRequest& request) const;

  // A new tab secret for a launch token that is waiting and young enough; nullopt otherwise.
  std::optional<std::string> trade_launch_token(std::string_view token);
  // Lets the token that was traded for `secret` be traded again, its tab maybe never having heard
  // of the secret.
  void give_back_launch_token(std::string_view secret);
  bool knows_tab_secret(std::string_view secret) const;

 private:
  struct LaunchToken {
    std::string value;
    runtime::Clock::time_point issued;
  };
  struct Trade {
    LaunchToken token;
    std::string secret;
  };

  void drop_expired_tokens(runtime::Clock::time_point now);

  const runtime::Clock& clock_;
  const std::string host_;    // 127.0.0.1:PORT
  const std::string origin_;  // http://127.0.0.1:PORT
  mutable std::mutex mutex_;
  std::deque<LaunchToken> tokens_;  // oldest first
  std::deque<Trade> trades_;        // within their tokens' lifetime, oldest first
  std::deque<std::string> secrets_;  // oldest first
};

}  // namespace lindevar::shell
