#include "shell/page_host/page_gate.hpp"

#include <algorithm>
#include <array>

#include "platform/crypto.hpp"
#include "util/ascii.hpp"

namespace lindevar::shell {
namespace {

constexpr std::string_view kLaunchPrefix = "/?launch=";

Result<std::string> random_hex() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = platform::random_bytes(bytes); !ok) return fail(ok.error());
  return platform::to_hex(bytes);
}

std::string_view trim(std::string_view text) { return util::ascii_trim(text, util::ascii_is_http_space); }

}  // namespace

PageGate::PageGate(std::uint16_t port, const runtime::Clock& clock)
    : clock_(clock), host_("127.0.0.1:" + std::to_string(port)), origin_("http://" + host_) {}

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

GateDecision PageGate::decide(const GateRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.target.starts_with(kLaunchPrefix)) return start_session(request);
  const bool allowed = request.host == host_ && request.cookie && has_session(*request.cookie) &&
                       (!request.websocket_upgrade || request.origin == origin_);
  return {allowed ? GateDecision::Kind::allow : GateDecision::Kind::forbid, {}, {}};
}

GateDecision PageGate::start_session(const GateRequest& request) {
  const auto now = clock_.now();
  drop_expired_tokens(now);
  const auto token = request.target.substr(kLaunchPrefix.size());
  const auto found =
      std::ranges::find_if(tokens_, [&](const LaunchToken& t) { return platform::same_secret(token, t.value); });
  if (found == tokens_.end()) return {};
  tokens_.erase(found);
  if (request.host != host_ || request.method != "GET" || request.websocket_upgrade) return {};

  auto session = random_hex();
  if (!session) return {};
  if (sessions_.size() >= kMaxSessions) sessions_.pop_front();
  sessions_.push_back(*session);
  return {GateDecision::Kind::start_session,
          std::string(kSessionCookieName) + "=" + *session + "; HttpOnly; SameSite=Strict; Path=/", "/"};
}

bool PageGate::has_session(std::string_view cookie_header) const {
  while (!cookie_header.empty()) {
    const auto end = cookie_header.find(';');
    const auto pair = trim(cookie_header.substr(0, end));
    cookie_header = end == std::string_view::npos ? std::string_view{} : cookie_header.substr(end + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != kSessionCookieName) continue;
    const auto given = trim(pair.substr(eq + 1));
    if (std::ranges::any_of(sessions_, [&](const std::string& s) { return platform::same_secret(given, s); }))
      return true;
  }
  return false;
}

void PageGate::drop_expired_tokens(runtime::Clock::time_point now) {
  std::erase_if(tokens_, [&](const LaunchToken& t) { return now - t.issued >= kLaunchLifetime; });
}

}  // namespace lindevar::shell
