#pragma once

// Who may use the loopback page host. The page's files are the program's own public bytes: any
// request that names the host by its loopback address gets them (a rebound DNS name never
// matches). The bridge, which runs commands, takes a browser only with a credential no browser
// sends by itself: the launch URL the program opened carries a one-use token in its fragment, and
// the tab's script trades it, by proof (page_proof.hpp), for a tab secret that both ends derive;
// the tab keeps the secret in its own storage and proves it on every later connection (a reload,
// a reconnect). Neither credential ever travels after the URL.
//
// Rules:
// - A request is let through when it has exactly one Host, `127.0.0.1:PORT`, and its target is in
//   origin form or in absolute form naming that authority; the upgrade also needs exactly one
//   Origin, `http://127.0.0.1:PORT`. Both are compared byte for byte.
// - A launch token is 32 random bytes in hex and waits 60 seconds from its issue. A launch proof
//   that matches a waiting token trades it: tab_secret(token, host nonce) becomes live, and the
//   token is in use by that connection until it is given back or the trade is made final.
// - Proving a trade's secret (the confirm that follows a launch, or a resume) makes the trade
//   final: its token is gone for good.
// - A connection that ends before its trade is final gives the token back: it waits again, within
//   its own 60 seconds. Its secret stays live (the tab may have heard of it) until the token's next
//   trade revokes it, so one token holds at most one live secret, and however often one token is
//   traded, no other tab's secret is pushed out.
// - A tab secret lasts as long as the gate, unless revoked.
// - At most 64 launch tokens are held (waiting, or in use) and 256 tab secrets live; past that the
//   oldest goes.
// - Every comparison with a credential or a proof takes the same time however much of it matched;
//   a proof is tried against every waiting token or live secret.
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
#include "shell/page_host/page_proof.hpp"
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

  struct Trade {
    std::string secret;
    // The host's proof of the token to the tab: host_proof(token, launch, nonces).
    std::string host_proof;
    // Secrets that stopped being live with this trade: the token's earlier one, and the oldest
    // when the cap was reached. Their sessions must go.
    std::vector<std::string> revoked;
  };
  // Trades the waiting token whose launch proof over `nonces` is `proof`; nullopt when none is.
  std::optional<Trade> trade_launch_token(std::string_view proof, const Nonces& nonces);
  // True when `proof` is the confirm of the live `secret` over `nonces`; its trade is then final.
  bool confirm_tab_secret(std::string_view secret, std::string_view proof, const Nonces& nonces);
  // The live secret whose resume proof over `nonces` is `proof`, its trade now final; nullopt
  // when none is.
  std::optional<std::string> prove_tab_secret(std::string_view proof, const Nonces& nonces);
  // The connection that traded a token for `secret` ended before the trade was final.
  void give_back_launch_token(std::string_view secret);
  bool knows_tab_secret(std::string_view secret) const;

 private:
  struct LaunchToken {
    std::string value;
    runtime::Clock::time_point issued;
    std::string secret;  // of its latest trade; empty before the first
    bool in_use = false;
  };

  void drop_expired_tokens(runtime::Clock::time_point now);
  // Under the lock.
  void make_final(std::string_view secret);
  bool revoke(std::string_view secret);

  const runtime::Clock& clock_;
  const std::string host_;    // 127.0.0.1:PORT
  const std::string origin_;  // http://127.0.0.1:PORT
  mutable std::mutex mutex_;
  std::deque<LaunchToken> tokens_;   // not yet traded for good, oldest first
  std::deque<std::string> secrets_;  // live, oldest first
};

}  // namespace lindevar::shell
