#include "shell/page_host/page_gate.hpp"

#include <gtest/gtest.h>

#include <functional>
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

// One connection's fresh nonces.
struct Connection {
  std::string host = random_hex64().value_or("");
  std::string tab = random_hex64().value_or("");
  Nonces nonces() const { return {host, tab}; }
};

struct Gate {
  runtime::ManualClock clock;
  PageGate gate{kPort, clock};

  std::string token() {
    auto token = gate.issue_launch_token();
    EXPECT_TRUE(token) << token.error();
    return token.value_or("");
  }
  // The tab's launch proof of `token` over a connection's nonces.
  std::optional<PageGate::Trade> launch(const std::string& token, const Connection& c = {}) {
    return gate.trade_launch_token(tab_proof(token, ProofMode::launch, c.nonces()), c.nonces());
  }
  bool confirm(const std::string& secret, const Connection& c) {
    return gate.confirm_tab_secret(secret, tab_proof(secret, ProofMode::confirm, c.nonces()), c.nonces());
  }
  std::optional<std::string> resume(const std::string& secret, const Connection& c = {}) {
    return gate.prove_tab_secret(tab_proof(secret, ProofMode::resume, c.nonces()), c.nonces());
  }
  // A tab secret, traded for a fresh launch token and confirmed.
  std::string secret() {
    const Connection c;
    auto trade = launch(token(), c);
    EXPECT_TRUE(trade);
    if (!trade) return "";
    EXPECT_TRUE(confirm(trade->secret, c));
    return trade->secret;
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

TEST(PageGate, ALaunchProofTradesAWaitingTokenForTheSecretBothEndsDerive) {
  struct Case {
    const char* name;
    seconds wait{0};
    bool in_use = false;      // traded by another connection, not given back
    bool final = false;       // traded and confirmed before
    bool unknown = false;
    bool traded;
  };
  const std::vector<Case> cases = {
      {.name = "fresh", .traded = true},
      {.name = "just in time", .wait = seconds(59), .traded = true},
      {.name = "after 60 s", .wait = seconds(60), .traded = false},
      {.name = "in use by another connection", .in_use = true, .traded = false},
      {.name = "traded for good before", .final = true, .traded = false},
      {.name = "never issued", .unknown = true, .traded = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    const auto earlier = g.secret();
    auto token = g.token();
    if (c.in_use || c.final) {
      const Connection first;
      auto trade = g.launch(token, first);
      ASSERT_TRUE(trade);
      if (c.final) {
        ASSERT_TRUE(g.confirm(trade->secret, first));
      }
    }
    if (c.unknown) token = std::string(64, '0');
    g.clock.advance(c.wait);
    const Connection connection;
    const auto trade = g.launch(token, connection);
    ASSERT_EQ(trade.has_value(), c.traded);
    if (trade) {
      // Derived, not sent: the tab makes the same from the token and the host's nonce.
      EXPECT_EQ(trade->secret, tab_secret(token, connection.host));
      EXPECT_EQ(trade->host_proof, host_proof(token, ProofMode::launch, connection.nonces()));
      EXPECT_TRUE(trade->revoked.empty());
      // Both tabs' secrets are live; a launch token is no secret.
      EXPECT_TRUE(g.gate.knows_tab_secret(trade->secret));
      EXPECT_TRUE(g.gate.knows_tab_secret(earlier));
      EXPECT_FALSE(g.gate.knows_tab_secret(token));
    }
  }
}

TEST(PageGate, OnlyTheTabsOwnProofOverThisConnectionsNoncesPasses) {
  enum class Step { launch, confirm, resume };
  struct Keys {
    std::string token;   // waiting
    std::string secret;  // traded over `now`, not yet confirmed (for a confirm), or live (for a resume)
    std::string other;   // another tab's live secret
    Connection now, earlier;
  };
  using Proof = std::function<std::string(const Keys&)>;
  struct Case {
    const char* name;
    Step step;
    Proof proof;
    bool passes;
  };
  const auto n = [](const Connection& c) { return c.nonces(); };
  const std::vector<Case> cases = {
      {"launch: right", Step::launch, [&](const Keys& k) { return tab_proof(k.token, ProofMode::launch, n(k.now)); },
       true},
      {"launch: the host's own proof reflected", Step::launch,
       [&](const Keys& k) { return host_proof(k.token, ProofMode::launch, n(k.now)); }, false},
      {"launch: a resume proof of the token", Step::launch,
       [&](const Keys& k) { return tab_proof(k.token, ProofMode::resume, n(k.now)); }, false},
      {"launch: a confirm proof of the token", Step::launch,
       [&](const Keys& k) { return tab_proof(k.token, ProofMode::confirm, n(k.now)); }, false},
      {"launch: replayed from an earlier connection", Step::launch,
       [&](const Keys& k) { return tab_proof(k.token, ProofMode::launch, n(k.earlier)); }, false},
      {"launch: nonces swapped", Step::launch,
       [&](const Keys& k) { return tab_proof(k.token, ProofMode::launch, {k.now.tab, k.now.host}); }, false},
      {"launch: the token in clear", Step::launch, [&](const Keys& k) { return k.token; }, false},
      {"launch: a live secret's launch proof", Step::launch,
       [&](const Keys& k) { return tab_proof(k.other, ProofMode::launch, n(k.now)); }, false},
      {"launch: upper-case hex of the right proof", Step::launch,
       [&](const Keys& k) {
         std::string proof = tab_proof(k.token, ProofMode::launch, n(k.now));
         for (char& ch : proof) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return proof;
       },
       false},
      {"confirm: right", Step::confirm,
       [&](const Keys& k) { return tab_proof(k.secret, ProofMode::confirm, n(k.now)); }, true},
      {"confirm: a resume proof", Step::confirm,
       [&](const Keys& k) { return tab_proof(k.secret, ProofMode::resume, n(k.now)); }, false},
      {"confirm: the host's resume proof reflected", Step::confirm,
       [&](const Keys& k) { return host_proof(k.secret, ProofMode::resume, n(k.now)); }, false},
      {"confirm: replayed from an earlier connection", Step::confirm,
       [&](const Keys& k) { return tab_proof(k.secret, ProofMode::confirm, n(k.earlier)); }, false},
      {"confirm: the launch proof again", Step::confirm,
       [&](const Keys& k) { return tab_proof(k.token, ProofMode::launch, n(k.now)); }, false},
      {"confirm: of another tab's secret", Step::confirm,
       [&](const Keys& k) { return tab_proof(k.other, ProofMode::confirm, n(k.now)); }, false},
      {"resume: right", Step::resume, [&](const Keys& k) { return tab_proof(k.secret, ProofMode::resume, n(k.now)); },
       true},
      {"resume: the host's own proof reflected", Step::resume,
       [&](const Keys& k) { return host_proof(k.secret, ProofMode::resume, n(k.now)); }, false},
      {"resume: a launch proof of the secret", Step::resume,
       [&](const Keys& k) { return tab_proof(k.secret, ProofMode::launch, n(k.now)); }, false},
      {"resume: a confirm proof of the secret", Step::resume,
       [&](const Keys& k) { return tab_proof(k.secret, ProofMode::confirm, n(k.now)); }, false},
      {"resume: replayed from an earlier connection", Step::resume,
       [&](const Keys& k) { return tab_proof(k.secret, ProofMode::resume, n(k.earlier)); }, false},
      {"resume: the secret in clear", Step::resume, [&](const Keys& k) { return k.secret; }, false},
      {"resume: a waiting token's resume proof", Step::resume,
       [&](const Keys& k) { return tab_proof(k.token, ProofMode::resume, n(k.now)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    Keys k{.token = g.token(), .secret = {}, .other = g.secret()};
    if (c.step != Step::launch) {
      // The secret comes from a trade over `now` (for a confirm) or an earlier connection.
      auto trade = g.launch(g.token(), c.step == Step::confirm ? k.now : k.earlier);
      ASSERT_TRUE(trade);
      k.secret = trade->secret;
    }
    const std::string proof = c.proof(k);
    bool passed = false;
    switch (c.step) {
      case Step::launch: {
        const auto trade = g.gate.trade_launch_token(proof, n(k.now));
        passed = trade.has_value();
        if (trade) {
          EXPECT_EQ(trade->secret, tab_secret(k.token, k.now.host));
        }
        break;
      }
      case Step::confirm:
        passed = g.gate.confirm_tab_secret(k.secret, proof, n(k.now));
        break;
      case Step::resume: {
        const auto proven = g.gate.prove_tab_secret(proof, n(k.now));
        passed = proven.has_value();
        if (proven) {
          EXPECT_EQ(*proven, k.secret);
        }
        break;
      }
    }
    EXPECT_EQ(passed, c.passes);
    // A failed proof spends nothing: the right one still passes after it.
    if (!c.passes && c.step == Step::launch) {
      EXPECT_TRUE(g.launch(k.token, k.now));
    }
    if (!c.passes && c.step == Step::confirm) {
      EXPECT_TRUE(g.confirm(k.secret, k.now));
    }
    if (!c.passes && c.step == Step::resume) {
      EXPECT_EQ(g.resume(k.secret, k.now), k.secret);
    }
    EXPECT_TRUE(g.gate.knows_tab_secret(k.other));
  }
}

TEST(PageGate, ATradeGivenBackTradesOnceMoreWithinTheTokensMinuteAndRevokesItsSecret) {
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
    const auto first = g.launch(token);
    ASSERT_TRUE(first);
    g.gate.give_back_launch_token(first->secret);
    // Whoever got the first session answer may have derived the secret and may still use it.
    EXPECT_TRUE(g.gate.knows_tab_secret(first->secret));
    g.clock.advance(c.after);
    const Connection again;
    const auto second = g.launch(token, again);
    ASSERT_EQ(second.has_value(), c.traded_again);
    if (second) {
      EXPECT_NE(second->secret, first->secret);
      // One launch, one live secret: the earlier one is revoked, and its sessions must go.
      EXPECT_EQ(second->revoked, std::vector<std::string>{first->secret});
      EXPECT_FALSE(g.gate.knows_tab_secret(first->secret));
      EXPECT_FALSE(g.resume(first->secret));
      EXPECT_TRUE(g.gate.knows_tab_secret(second->secret));
      // In use by this connection, it cannot be traded by another.
      EXPECT_FALSE(g.launch(token));
      ASSERT_TRUE(g.confirm(second->secret, again));
    } else {
      EXPECT_TRUE(g.gate.knows_tab_secret(first->secret));
    }
    EXPECT_TRUE(g.gate.knows_tab_secret(other));
  }
  // Only a trade's own secret gives its token back.
  Gate g;
  const auto token = g.token();
  ASSERT_TRUE(g.launch(token));
  g.gate.give_back_launch_token(std::string(64, '0'));
  EXPECT_FALSE(g.launch(token));
}

TEST(PageGate, ProvingATradesSecretMakesTheTradeFinal) {
  struct Case {
    const char* name;
    std::function<bool(Gate&, const std::string& secret, const Connection& trade)> prove;
    bool final;
  };
  const std::vector<Case> cases = {
      {"the confirm over the trade's nonces",
       [](Gate& g, const std::string& secret, const Connection& c) { return g.confirm(secret, c); }, true},
      {"a resume over a later connection",
       [](Gate& g, const std::string& secret, const Connection&) { return g.resume(secret) == secret; }, true},
      {"neither", [](Gate&, const std::string&, const Connection&) { return true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    const auto token = g.token();
    const Connection connection;
    const auto trade = g.launch(token, connection);
    ASSERT_TRUE(trade);
    ASSERT_TRUE(c.prove(g, trade->secret, connection));
    // The connection ends; a final trade has no token left to give back.
    g.gate.give_back_launch_token(trade->secret);
    const auto again = g.launch(token);
    EXPECT_EQ(again.has_value(), !c.final);
    EXPECT_EQ(g.gate.knows_tab_secret(trade->secret), c.final);
  }
}

TEST(PageGate, TradeChurnOfOneTokenNeverPushesOutAnotherTabsSecret) {
  Gate g;
  // Every other slot is taken by a confirmed tab.
  std::vector<std::string> others;
  for (std::size_t i = 1; i < PageGate::kMaxTabSecrets; ++i) others.push_back(g.secret());
  const auto token = g.token();
  std::string last;
  for (int round = 0; round < 300; ++round) {
    const auto trade = g.launch(token);
    ASSERT_TRUE(trade) << round;
    if (!last.empty()) {
      EXPECT_EQ(trade->revoked, std::vector<std::string>{last}) << round;
    }
    last = trade->secret;
    // The connection ends before its confirm.
    g.gate.give_back_launch_token(trade->secret);
  }
  for (const auto& secret : others) EXPECT_TRUE(g.gate.knows_tab_secret(secret));
  EXPECT_TRUE(g.gate.knows_tab_secret(last));
}

TEST(PageGate, LaunchUrlCarriesAFreshTokenInItsFragment) {
  Gate g;
  const auto a = g.token();
  const auto b = g.token();
  EXPECT_TRUE(is_hex64(a));
  EXPECT_NE(a, b);
  EXPECT_EQ(g.gate.launch_url(a), "http://127.0.0.1:49152/#launch=" + a);
}

TEST(PageGate, OldestTokensAndSecretsGoPastTheirCaps) {
  Gate g;
  const auto first_secret = g.secret();
  std::string last_secret;
  for (std::size_t i = 1; i < PageGate::kMaxTabSecrets; ++i) last_secret = g.secret();
  EXPECT_TRUE(g.gate.knows_tab_secret(first_secret));
  const auto trade = g.launch(g.token());
  ASSERT_TRUE(trade);
  // Pushed out, and said so, so that its sessions go too.
  EXPECT_EQ(trade->revoked, std::vector<std::string>{first_secret});
  EXPECT_FALSE(g.gate.knows_tab_secret(first_secret));
  EXPECT_FALSE(g.resume(first_secret));
  EXPECT_TRUE(g.gate.knows_tab_secret(last_secret));

  std::vector<std::string> tokens;
  for (std::size_t i = 0; i <= PageGate::kMaxLaunchTokens; ++i) tokens.push_back(g.token());
  EXPECT_FALSE(g.launch(tokens.front()));
  EXPECT_TRUE(g.launch(tokens[1]));
  EXPECT_TRUE(g.launch(tokens.back()));
}

}  // namespace
}  // namespace lindevar::shell
