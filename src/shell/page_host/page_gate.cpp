#include "shell/page_host/page_gate.hpp"

#include <algorithm>

#include "platform/crypto.hpp"
#include "util/ascii.hpp"

namespace lindevar::shell {
namespace {

constexpr std::string_view kLaunchPrefix = "/#launch=";
constexpr std::string_view kScheme = "http://";

}  // namespace

PageGate::PageGate(std::uint16_t port, const runtime::Clock& clock)
    : clock_(clock), host_("127.0.0.1:" + std::to_string(port)), origin_(std::string(kScheme) + host_) {}

Result<std::string> PageGate::issue_launch_token() {
  auto token = random_hex64();
  if (!token) return token;
  std::lock_guard lock(mutex_);
  drop_expired_tokens(clock_.now());
  if (tokens_.size() >= kMaxLaunchTokens) tokens_.pop_front();
  tokens_.push_back({.value = *token, .issued = clock_.now()});
  return token;
}

std::string PageGate::launch_url(std::string_view token) const {
  return origin_ + std::string(kLaunchPrefix) + std::string(token);
}

std::optional<std::string> PageGate::admit(const GateRequest& request) const {
  if (request.hosts.size() != 1 || request.hosts.front() != host_) return std::nullopt;
  if (request.websocket_upgrade && (request.origins.size() != 1 || request.origins.front() != origin_))
    return std::nullopt;
  std::string_view target = request.target;
  if (target.starts_with('/')) return std::string(target);
  // The absolute form a proxy would be sent: only for this very host.
  if (!util::ascii_istarts_with(target, kScheme)) return std::nullopt;
  target.remove_prefix(kScheme.size());
  const auto path = target.find_first_of("/?#");
  if (target.substr(0, path) != host_) return std::nullopt;
  if (path == std::string_view::npos) return std::string("/");
  if (target[path] != '/') return "/" + std::string(target.substr(path));
  return std::string(target.substr(path));
}

std::optional<PageGate::Trade> PageGate::trade_launch_token(std::string_view proof, const Nonces& nonces) {
  std::lock_guard lock(mutex_);
  drop_expired_tokens(clock_.now());
  // Every waiting token is tried, so the time taken tells nothing of which one matched.
  LaunchToken* traded = nullptr;
  for (LaunchToken& token : tokens_)
    if (platform::same_secret(proof, tab_proof(token.value, ProofMode::launch, nonces)) && !token.in_use)
      traded = &token;
  if (!traded) return std::nullopt;
  Trade trade{.secret = tab_secret(traded->value, nonces.host),
              .host_proof = host_proof(traded->value, ProofMode::launch, nonces)};
  // One token, one live secret: the tab of a given-back trade that might have heard of its secret
  // is the one that trades again now.
  if (!traded->secret.empty() && revoke(traded->secret)) trade.revoked.push_back(traded->secret);
  traded->secret = trade.secret;
  traded->in_use = true;
  if (secrets_.size() >= kMaxTabSecrets) {
    trade.revoked.push_back(std::move(secrets_.front()));
    secrets_.pop_front();
  }
  secrets_.push_back(trade.secret);
  return trade;
}

bool PageGate::confirm_tab_secret(std::string_view secret, std::string_view proof, const Nonces& nonces) {
  const bool proven = platform::same_secret(proof, tab_proof(secret, ProofMode::confirm, nonces));
  std::lock_guard lock(mutex_);
  const bool live = std::ranges::any_of(secrets_, [&](const std::string& s) { return platform::same_secret(secret, s); });
  if (!proven || !live) return false;
  make_final(secret);
  return true;
}

std::optional<std::string> PageGate::prove_tab_secret(std::string_view proof, const Nonces& nonces) {
  std::lock_guard lock(mutex_);
  const std::string* proven = nullptr;
  for (const std::string& secret : secrets_)
    if (platform::same_secret(proof, tab_proof(secret, ProofMode::resume, nonces))) proven = &secret;
  if (!proven) return std::nullopt;
  std::string secret = *proven;
  make_final(secret);
  return secret;
}

void PageGate::give_back_launch_token(std::string_view secret) {
  std::lock_guard lock(mutex_);
  drop_expired_tokens(clock_.now());
  // It keeps its place by age, so the cap still drops the oldest first.
  for (LaunchToken& token : tokens_)
    if (token.in_use && token.secret == secret) token.in_use = false;
}

bool PageGate::knows_tab_secret(std::string_view secret) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(secrets_, [&](const std::string& s) { return platform::same_secret(secret, s); });
}

void PageGate::drop_expired_tokens(runtime::Clock::time_point now) {
  std::erase_if(tokens_, [&](const LaunchToken& t) { return now - t.issued >= kLaunchLifetime; });
}

void PageGate::make_final(std::string_view secret) {
  std::erase_if(tokens_, [&](const LaunchToken& t) { return !t.secret.empty() && t.secret == secret; });
}

bool PageGate::revoke(std::string_view secret) {
  return std::erase_if(secrets_, [&](const std::string& s) { return s == secret; }) > 0;
}

}  // namespace lindevar::shell
