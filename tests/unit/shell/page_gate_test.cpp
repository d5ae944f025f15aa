#include "shell/page_host/page_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"

namespace lindevar::shell {
namespace {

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
  // A tab secret, traded for a fresh launch token.
  std::string secret() {
    auto secret = gate.trade_launch_token(token());
    EXPECT_TRUE(secret);
    return secret.value_or("");
  }
};

TEST(PageGate, AdmitsRequestsThatNameThisHostAndUpgradesFromItsOrigin) {
  struct Case {
    const char* name;
    std::string target = "/";
    std::vector<std::string_view> hosts = {kHost};
    std::vector<std::string_view> origins;
    bool upgrade = false;
    std::optional<std::string> admitted;  // the origin-form target; nullopt: refused
  };
  const std::vector<Case> cases = {
      {.name = "the page", .admitted = "/"},
      {.name = "a path with a query", .target = "/app.js?x=1", .admitted = "/app.js?x=1"},
      {.name = "any Cookie or Origin does not matter for a file", .origins = {"http://evil.example"},
       .admitted = "/"},
      {.name = "absolute form for this host", .target = "http://127.0.0.1:49152/app.js", .admitted = "/app.js"},
      {.name = "absolute form with an upper-case scheme", .target = "HTTP://127.0.0.1:49152/", .admitted = "/"},
      {.name = "absolute form without a path", .target = "http://127.0.0.1:49152", .admitted = "/"},
      {.name = "absolute form with only a query", .target = "http://127.0.0.1:49152?a", .admitted = "/?a"},
      {.name = "absolute form for another host", .target = "http://evil.example/"},
      {.name = "absolute form for another port", .target = "http://127.0.0.1:1/"},
      {.name = "absolute form for a longer authority", .target = "http://127.0.0.1:491521/"},
      {.name = "absolute form with user info", .target = "http://x@127.0.0.1:49152/"},
      {.name = "absolute form of another scheme", .target = "https://127.0.0.1:49152/"},
      {.name = "asterisk form", .target = "*"},
      {.name = "authority form", .target = "127.0.0.1:49152"},
      {.name = "host by name", .hosts = {"localhost:49152"}},
      {.name = "host with another port", .hosts = {"127.0.0.1:49153"}},
      {.name = "no host", .hosts = {}},
      {.name = "two hosts, the first right", .hosts = {kHost, "evil.example"}},
      {.name = "two hosts, both right", .hosts = {kHost, kHost}},
      {.name = "upgrade from own origin", .target = "/.lindevar/bridge", .origins = {kOrigin}, .upgrade = true,
       .admitted = "/.lindevar/bridge"},
      {.name = "upgrade from foreign origin", .origins = {"http://evil.example"}, .upgrade = true},
      {.name = "upgrade from named loopback origin", .origins = {"http://localhost:49152"}, .upgrade = true},
      {.name = "upgrade from another port", .origins = {"http://127.0.0.1:1"}, .upgrade = true},
      {.name = "upgrade without origin", .upgrade = true},
      {.name = "upgrade with two origins", .origins = {kOrigin, kOrigin}, .upgrade = true},
      {.name = "upgrade with a foreign host", .hosts = {"evil.example"}, .origins = {kOrigin}, .upgrade = true},
  };
  Gate g;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(g.gate.admit({.target = c.target, .hosts = c.hosts, .origins = c.origins, .websocket_upgrade = c.upgrade}),
              c.admitted);
  }
}

TEST(PageGate, ALaunchTokenIsTradedOnceWithinAMinuteForATabSecret) {
  struct Case {
    const char* name;
    seconds wait{0};
    bool used_before = false;
    bool unknown = false;
    bool traded;
  };
  const std::vector<Case> cases = {
      {.name = "fresh", .traded = true},
      {.name = "just in time", .wait = seconds(59), .traded = true},
      {.name = "after 60 s", .wait = seconds(60), .traded = false},
      {.name = "used before", .used_before = true, .traded = false},
      {.name = "never issued", .unknown = true, .traded = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    const auto earlier = g.secret();
    auto token = g.token();
    if (c.used_before) {
      ASSERT_TRUE(g.gate.trade_launch_token(token));
    }
    if (c.unknown) token = std::string(64, '0');
    g.clock.advance(c.wait);
    const auto secret = g.gate.trade_launch_token(token);
    ASSERT_EQ(secret.has_value(), c.traded);
    if (secret) {
      EXPECT_EQ(secret->size(), 64u);
      EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_NE(*secret, earlier);
      EXPECT_NE(*secret, token);
      // Both tabs' secrets are live; a launch token is no secret.
      EXPECT_TRUE(g.gate.knows_tab_secret(*secret));
      EXPECT_TRUE(g.gate.knows_tab_secret(earlier));
      EXPECT_FALSE(g.gate.knows_tab_secret(token));
    }
  }
}

TEST(PageGate, ATradeGivenBackTradesOnceMoreWithinTheTokensMinute) {
  struct Case {
    const char* name;
    seconds before{0};  // from the token's issue to the trade
    seconds after{0};   // from the give-back to the second trade
    bool traded_again;
  };
  const std::vector<Case> cases = {
      {.name = "at once", .traded_again = true},
      {.name = "late in its minute", .before = seconds(30), .after = seconds(29), .traded_again = true},
      {.name = "its minute over", .before = seconds(30), .after = seconds(30), .traded_again = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    const auto other = g.secret();
    const auto token = g.token();
    g.clock.advance(c.before);
    const auto secret = g.gate.trade_launch_token(token);
    ASSERT_TRUE(secret);
    g.gate.give_back_launch_token(*secret);
    // Whoever got the first answer after all may still use it.
    EXPECT_TRUE(g.gate.knows_tab_secret(*secret));
    EXPECT_TRUE(g.gate.knows_tab_secret(other));
    g.clock.advance(c.after);
    const auto again = g.gate.trade_launch_token(token);
    ASSERT_EQ(again.has_value(), c.traded_again);
    if (again) {
      EXPECT_NE(*again, *secret);
      // Given back once, traded once more: it is used up as any traded token.
      EXPECT_FALSE(g.gate.trade_launch_token(token));
    }
  }
  // Only a trade's own secret gives its token back.
  Gate g;
  const auto token = g.token();
  ASSERT_TRUE(g.gate.trade_launch_token(token));
  g.gate.give_back_launch_token(std::string(64, '0'));
  EXPECT_FALSE(g.gate.trade_launch_token(token));
}

TEST(PageGate, OnlySecretsItHandedOutAreKnown) {
  Gate g;
  const auto secret = g.secret();
  EXPECT_TRUE(g.gate.knows_tab_secret(secret));
  for (const std::string& other : {std::string(), std::string(64, '0'), secret.substr(1), secret + "0",
                                   secret.substr(0, 63) + (secret.back() == 'a' ? "b" : "a")}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(g.gate.knows_tab_secret(other));
  }
  // A tab secret is not a launch token either.
  EXPECT_FALSE(g.gate.trade_launch_token(secret));
}

TEST(PageGate, LaunchUrlCarriesAFreshTokenInItsFragment) {
  Gate g;
  const auto a = g.token();
  const auto b = g.token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(g.gate.launch_url(a), "http://127.0.0.1:49152/#launch=" + a);
}

TEST(PageGate, OldestTokensAndSecretsGoPastTheirCaps) {
  Gate g;
  const auto first_secret = g.secret();
  std::string last_secret;
  for (std::size_t i = 1; i < PageGate::kMaxTabSecrets; ++i) last_secret = g.secret();
  EXPECT_TRUE(g.gate.knows_tab_secret(first_secret));
  g.secret();
  EXPECT_FALSE(g.gate.knows_tab_secret(first_secret));
  EXPECT_TRUE(g.gate.knows_tab_secret(last_secret));

  std::vector<std::string> tokens;
  for (std::size_t i = 0; i <= PageGate::kMaxLaunchTokens; ++i) tokens.push_back(g.token());
  EXPECT_FALSE(g.gate.trade_launch_token(tokens.front()));
  EXPECT_TRUE(g.gate.trade_launch_token(tokens[1]));
  EXPECT_TRUE(g.gate.trade_launch_token(tokens.back()));
}

}  // namespace
}  // namespace lindevar::shell
