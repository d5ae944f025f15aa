#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/assets/web_assets.hpp"
#include "unit/assets/support.hpp"

namespace lindevar::shell {
namespace {

using testing::Directive;
using testing::FakeTable;
using testing::kAppPolicy;
using testing::parse_policy;
using testing::sources_of;
using Sources = std::vector<std::string>;

const std::string kScriptHash = "'sha256-yQdUznbfU6mPdhwlnVtpWSpUitP+Ws/eVOBitbUNpnA='";

TEST(ServedPolicy, AddsTheTableHashToScriptSrcAndKeepsTheRest) {
  FakeTable site;
  site.add("/index.html", "<!doctype html>");
  site.add("/app.js", "1");
  site.add("/app.css", "p{}");
  site.table.global_hashes = {{HashKind::script, kScriptHash}};
  site.table.page_hashes["/index.html"] = {};

  const std::vector<Directive> input = parse_policy(kAppPolicy);
  for (const char* request : {"/", "/index.html", "/some/route"}) {
    SCOPED_TRACE(request);
    std::optional<AssetResponse> response = serve_asset(site.table, kAppPolicy, request);
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->content_security_policy.has_value());
    const std::vector<Directive> served = parse_policy(*response->content_security_policy);
    ASSERT_EQ(served.size(), 4u) << *response->content_security_policy;
    for (const char* name : {"default-src", "connect-src", "style-src"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(sources_of(served, name), sources_of(input, name));
    }
    EXPECT_EQ(sources_of(served, "script-src"), (Sources{"'self'", kScriptHash}));
  }
  for (const char* request : {"/app.js", "/app.css"}) {
    SCOPED_TRACE(request);
    std::optional<AssetResponse> response = serve_asset(site.table, kAppPolicy, request);
    ASSERT_TRUE(response.has_value());
    EXPECT_FALSE(response->content_security_policy.has_value());
  }
}

TEST(PolicyWithHashes, AddsEachKindToItsDirective) {
  const HashSource script{HashKind::script, "'sha256-SCRIPT+/='"};
  const HashSource script2{HashKind::script, "'sha256-SECOND'"};
  const HashSource style{HashKind::style, "'sha256-STYLE'"};
  struct Case {
    std::string name;
    std::string csp;
    std::vector<HashSource> hashes;
    std::vector<Directive> expected;
  };
  const std::vector<Directive> app = parse_policy(kAppPolicy);
  const Case cases[] = {
      {"style hash to the existing style-src; no script-src created without script hashes",
       std::string(kAppPolicy),
       {style},
       {app[0], app[1], {"style-src", {"'self'", "'unsafe-inline'", "'sha256-STYLE'"}}}},
      {"'self' already in script-src is not doubled",
       "default-src 'none'; script-src 'self'",
       {script},
       {{"default-src", {"'none'"}}, {"script-src", {"'self'", "'sha256-SCRIPT+/='"}}}},
      {"'self' added to a script-src without it, in any letter case",
       "SCRIPT-SRC https:; script-src 'none'",
       {script, script2},
       {{"script-src", {"https:", "'self'", "'sha256-SCRIPT+/='", "'sha256-SECOND'"}}, {"script-src", {"'none'"}}}},
      {"keyword case ignored, hash present already not doubled",
       "script-src 'SELF' 'sha256-SCRIPT+/='",
       {script, script},
       {{"script-src", {"'SELF'", "'sha256-SCRIPT+/='"}}}},
      {"a hash differing in letter case is another hash",
       "script-src 'self' 'sha256-script+/='",
       {script},
       {{"script-src", {"'self'", "'sha256-script+/='", "'sha256-SCRIPT+/='"}}}},
      {"both directives created when absent",
       "default-src 'self';",
       {style, script},
       {{"default-src", {"'self'"}},
        {"script-src", {"'self'", "'sha256-SCRIPT+/='"}},
        {"style-src", {"'self'", "'sha256-STYLE'"}}}},
      {"an empty policy", "", {script}, {{"script-src", {"'self'", "'sha256-SCRIPT+/='"}}}},
      {"blank directives and blanks around names",
       " ;  default-src   'self' ;; script-src\t'self'  ; ",
       {script},
       {{"default-src", {"'self'"}}, {"script-src", {"'self'", "'sha256-SCRIPT+/='"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string policy = policy_with_hashes(c.csp, c.hashes);
    EXPECT_EQ(parse_policy(policy), c.expected) << policy;
  }
}

TEST(PolicyWithHashes, WithoutHashesThePolicyIsUnchanged) {
  for (std::string csp : {std::string(kAppPolicy), std::string(" script-src 'none' ;; "), std::string()}) {
    SCOPED_TRACE(csp);
    EXPECT_EQ(policy_with_hashes(csp, {}), csp);
  }
}

}  // namespace
}  // namespace lindevar::shell
