#include "shell/page_host/page_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/clock.hpp"

namespace lindevar::shell {

void PrintTo(GateDecision::Kind kind, std::ostream* out) {
  constexpr const char* kNames[] = {"allow", "start_session", "forbid"};
  *out << kNames[static_cast<int>(kind)];
}

namespace {

using Kind = GateDecision::Kind;
using std::chrono::seconds;

constexpr std::uint16_t kPort = 49152;
constexpr std::string_view kHost = "127.0.0.1:49152";
constexpr std::string_view kOrigin = "http://127.0.0.1:49152";

struct Gate {
  runtime::ManualClock clock;
  PageGate gate{kPort, clock};

  std::string token() {
    auto token = gate.issue_launch_token();
    EXPECT_TRUE(token) << token.error();
    return token.value_or("");
  }
  GateDecision launch(std::string_view token, std::string_view host = kHost) {
    const std::string target = "/?launch=" + std::string(token);
    return gate.decide({.method = "GET", .target = target, .host = host});
  }
  // The cookie value a successful launch sets.
  std::string session() {
    const auto decision = launch(token());
    EXPECT_EQ(decision.kind, Kind::start_session);
    const auto start = decision.set_cookie.find('=') + 1;
    return decision.set_cookie.substr(start, decision.set_cookie.find(';') - start);
  }
  Kind get(std::string_view cookie, bool upgrade = false, std::optional<std::string_view> origin = {}) {
    return gate.decide({.method = "GET", .target = "/", .host = kHost, .cookie = cookie, .origin = origin,
                        .websocket_upgrade = upgrade})
        .kind;
  }
};

// "$S" in a cookie stands for a live session's value, "$T" in a target for an issued launch token.
struct Case {
  const char* name;
  std::string target = "/";
  std::optional<std::string> host = std::string(kHost);
  std::optional<std::string> cookie = "lindevar_session=$S";
  std::optional<std::string> origin;
  bool upgrade = false;
  std::string method = "GET";
  bool token_used_before = false;
  seconds wait{0};
  Kind expected = Kind::forbid;
};

std::string fill(std::string text, std::string_view mark, std::string_view value) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
    text.replace(at, mark.size(), value);
  return text;
}

TEST(PageGate, DecidesByCookieHostOriginAndLaunchToken) {
  const std::string zeros(64, '0');
  const std::vector<Case> cases = {
      {.name = "session request", .expected = Kind::allow},
      {.name = "session cookie among others, spaced", .cookie = "a=1;  lindevar_session=$S ;b=2",
       .expected = Kind::allow},
      {.name = "upgrade from own origin", .origin = std::string(kOrigin), .upgrade = true, .expected = Kind::allow},
      {.name = "no cookie", .cookie = std::nullopt},
      {.name = "wrong cookie", .cookie = "lindevar_session=" + zeros},
      {.name = "session value under another name", .cookie = "xlindevar_session=$S"},
      {.name = "host by name", .host = "localhost:49152"},
      {.name = "host with another port", .host = "127.0.0.1:49153"},
      {.name = "no host", .host = std::nullopt},
      {.name = "upgrade from foreign origin", .origin = "http://evil.example", .upgrade = true},
      {.name = "upgrade from named loopback origin", .origin = "http://localhost:49152", .upgrade = true},
      {.name = "upgrade without origin", .upgrade = true},
      {.name = "valid launch", .target = "/?launch=$T", .cookie = std::nullopt, .expected = Kind::start_session},
      {.name = "launch just in time", .target = "/?launch=$T", .cookie = std::nullopt, .wait = seconds(59),
       .expected = Kind::start_session},
      {.name = "launch used twice", .target = "/?launch=$T", .cookie = std::nullopt, .token_used_before = true},
      {.name = "launch after 60 s", .target = "/?launch=$T", .cookie = std::nullopt, .wait = seconds(60)},
      {.name = "unknown launch token", .target = "/?launch=" + zeros, .cookie = std::nullopt},
      {.name = "used launch token with a live session", .target = "/?launch=$T", .token_used_before = true},
      {.name = "launch with wrong host", .target = "/?launch=$T", .host = "localhost:49152", .cookie = std::nullopt},
      {.name = "launch by POST", .target = "/?launch=$T", .cookie = std::nullopt, .method = "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    const auto session = g.session();
    const auto token = g.token();
    if (c.token_used_before) {
      ASSERT_EQ(g.launch(token).kind, Kind::start_session);
    }
    g.clock.advance(c.wait);

    const auto target = fill(c.target, "$T", token);
    const auto cookie = c.cookie ? std::optional(fill(*c.cookie, "$S", session)) : std::nullopt;
    const auto decision = g.gate.decide({.method = c.method, .target = target, .host = c.host,
                                         .cookie = cookie, .origin = c.origin, .websocket_upgrade = c.upgrade});
    EXPECT_EQ(decision.kind, c.expected);
    if (decision.kind == Kind::start_session) {
      EXPECT_EQ(decision.location, "/");
      ASSERT_TRUE(decision.set_cookie.starts_with("lindevar_session="));
      EXPECT_TRUE(decision.set_cookie.ends_with("; HttpOnly; SameSite=Strict; Path=/"));
      const auto value = decision.set_cookie.substr(17, decision.set_cookie.find(';') - 17);
      EXPECT_EQ(value.size(), 64u);
      EXPECT_NE(value, session);
      // The new session and the older one are both live.
      EXPECT_EQ(g.get("lindevar_session=" + value), Kind::allow);
      EXPECT_EQ(g.get("lindevar_session=" + session), Kind::allow);
    } else {
      EXPECT_TRUE(decision.set_cookie.empty());
    }
  }
}

TEST(PageGate, LaunchUrlCarriesAFreshToken) {
  Gate g;
  const auto a = g.token();
  const auto b = g.token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(g.gate.launch_url(a), "http://127.0.0.1:49152/?launch=" + a);
}

TEST(PageGate, RefusedLaunchStillConsumesItsToken) {
  Gate g;
  const auto token = g.token();
  EXPECT_EQ(g.launch(token, "localhost:49152").kind, Kind::forbid);
  EXPECT_EQ(g.launch(token).kind, Kind::forbid);
}

TEST(PageGate, OldestTokensAndSessionsGoPastTheirCaps) {
  Gate g;
  const auto first_session = g.session();
  std::string last_session;
  for (std::size_t i = 1; i < PageGate::kMaxSessions; ++i) last_session = g.session();
  EXPECT_EQ(g.get("lindevar_session=" + first_session), Kind::allow);
  g.session();
  EXPECT_EQ(g.get("lindevar_session=" + first_session), Kind::forbid);
  EXPECT_EQ(g.get("lindevar_session=" + last_session), Kind::allow);

  std::vector<std::string> tokens;
  for (std::size_t i = 0; i <= PageGate::kMaxLaunchTokens; ++i) tokens.push_back(g.token());
  EXPECT_EQ(g.launch(tokens.front()).kind, Kind::forbid);
  EXPECT_EQ(g.launch(tokens[1]).kind, Kind::start_session);
  EXPECT_EQ(g.launch(tokens.back()).kind, Kind::start_session);
}

}  // namespace
}  // namespace lindevar::shell
