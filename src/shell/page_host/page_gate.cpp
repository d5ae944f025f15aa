#include "shell/page_host/page_gate.hpp"

#include <algorithm>
#include <array>

#include "platform/crypto.hpp"
#include "util/ascii.hpp"

namespace lindevar::shell {
namespace {

constexpr std::string_view kLaunchPrefix = "/#launch=";
constexpr std::string_view kScheme = "http://";

Result<std::string> random_hex() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = platform::random_bytes(bytes); !ok) return fail(ok.error());
  return platform::to_hex(bytes);
}

}  // namespace

PageGate::PageGate(std::uint16_t port, const runtime::Clock& clock)
    : clock_(clock), host_("127.0.0.1:" + std::to_string(port)), origin_(std::string(kScheme) + host_) {}

Result<std::string> PageGate::issue_launch_token() {
  auto token = random_hex();
  if (!token) return token;
  std::lock_guard lock(mutex_);
  drop_expired_tokens(clock_.now());
  if (tokens_.size() >= kMaxLaunchTokens) tokens_.pop_front();
  tokens_.push_back({*token, clock_.now()});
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

std::optional<std::string> PageGate::trade_launch_token(std::string_view token) {
  std::lock_guard lock(mutex_);
  drop_expired_tokens(clock_.now());
  const auto found =
      std::ranges::find_if(tokens_, [&](const LaunchToken& t) { return platform::same_secret(token, t.value); });
  if (found == tokens_.end()) return std::nullopt;
  LaunchToken traded = std::move(*found);
  tokens_.erase(found);
  auto secret = random_hex();
  if (!secret) return std::nullopt;
  if (secrets_.size() >= kMaxTabSecrets) secrets_.pop_front();
  secrets_.push_back(*secret);
  if (trades_.size() >= kMaxLaunchTokens) trades_.pop_front();
  trades_.push_back({std::move(traded), *secret});
  return std::move(*secret);
}

void PageGate::give_back_launch_token(std::string_view secret) {
  std::lock_guard lock(mutex_);
  drop_expired_tokens(clock_.now());
  const auto trade = std::ranges::find(trades_, secret, &Trade::secret);
  if (trade == trades_.end()) return;
  // Back in its place by age, so the cap still drops the oldest first.
  const auto at = std::ranges::upper_bound(tokens_, trade->token.issued, {}, &LaunchToken::issued);
  tokens_.insert(at, std::move(trade->token));
  trades_.erase(trade);
  if (tokens_.size() > kMaxLaunchTokens) tokens_.pop_front();
}

bool PageGate::knows_tab_secret(std::string_view secret) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(secrets_, [&](const std::string& s) { return platform::same_secret(secret, s); });
}

void PageGate::drop_expired_tokens(runtime::Clock::time_point now) {
  std::erase_if(tokens_, [&](const LaunchToken& t) { return now - t.issued >= kLaunchLifetime; });
  std::erase_if(trades_, [&](const Trade& t) { return now - t.token.issued >= kLaunchLifetime; });
}

}  // namespace lindevar::shell
