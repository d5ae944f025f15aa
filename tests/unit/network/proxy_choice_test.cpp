#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "network/http/proxy.hpp"

namespace lindevar::network {
namespace {

TEST(ProxyChoice, FollowsCurlsRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    std::optional<std::string> proxy;  // "!" at the start: an error containing the rest
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "https", "api.example", std::nullopt},
      {"https proxy", {{"https_proxy", "http://p.example:3128"}}, "https", "api.example", "p.example:3128"},
      {"upper case", {{"HTTPS_PROXY", "p.example:8080"}}, "https", "api.example", "p.example:8080"},
      {"lower case wins", {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}}, "https", "h", "low:1"},
      {"scheme-specific only", {{"http_proxy", "p:1"}}, "https", "h", std::nullopt},
      {"http proxy", {{"http_proxy", "p:1"}}, "http", "h", "p:1"},
      {"all_proxy fallback", {{"ALL_PROXY", "all:9"}}, "https", "h", "all:9"},
      {"specific before all", {{"all_proxy", "all:9"}, {"https_proxy", "s:1"}}, "https", "h", "s:1"},
      {"default port and path dropped", {{"https_proxy", "http://p.example/"}}, "https", "h", "p.example:1080"},
      {"empty value is unset", {{"https_proxy", ""}, {"all_proxy", "all:9"}}, "https", "h", "all:9"},
      {"no_proxy star", {{"https_proxy", "p:1"}, {"no_proxy", "*"}}, "https", "h", std::nullopt},
      {"no_proxy exact",
       {{"https_proxy", "p:1"}, {"NO_PROXY", "x.org, API.example"}},
       "https",
       "api.example",
       std::nullopt},
      {"no_proxy suffix", {{"https_proxy", "p:1"}, {"no_proxy", ".example"}}, "https", "a.b.example", std::nullopt},
      {"no_proxy is not a substring", {{"https_proxy", "p:1"}, {"no_proxy", "ample"}}, "https", "example", "p:1"},
      {"no_proxy other host", {{"https_proxy", "p:1"}, {"no_proxy", "other.example"}}, "https", "api.example", "p:1"},
      {"socks refused", {{"all_proxy", "socks5://s:1080"}}, "https", "h", "!socks5"},
      {"credentials refused", {{"https_proxy", "http://u:p@p:1"}}, "https", "h", "!user name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto chosen = proxy_for(c.scheme, c.host, lookup);
    if (c.proxy && c.proxy->starts_with('!')) {
      ASSERT_FALSE(chosen);
      EXPECT_NE(chosen.error().find(c.proxy->substr(1)), std::string::npos) << chosen.error();
    } else {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(*chosen, c.proxy);
    }
  }
}

}  // namespace
}  // namespace lindevar::network
