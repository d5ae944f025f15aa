// The HTTP port over WinHTTP against a scripted server on 127.0.0.1: the contract every HTTP
// transport keeps, and the proxy variables, which WinHTTP leaves to the transport.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>

#include "network/http_transport.hpp"
#include "unit/network/http_transport_contract.hpp"

namespace lindevar::network {
namespace http_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(WinHttp, HttpTransportContract, SystemHttpMaker);
}  // namespace http_contract

namespace {

// Sets process environment variables for one test and clears them again.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> values) : values_(std::move(values)) {
    for (const auto& [name, value] : values_) _putenv_s(name.c_str(), value.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : values_) _putenv_s(name.c_str(), "");
  }

 private:
  std::map<std::string, std::string> values_;
};

using testing::ScriptedReply;

class WinHttpTransport : public http_contract::HttpTransportContract<http_contract::SystemHttpMaker> {};

TEST_F(WinHttpTransport, EnvironmentProxyCarriesRequestsUnlessExempt) {
  // WinHTTP may or may not spell out the default port in the absolute URL.
  server_.script("GET", "http://far.example/x", ScriptedReply{.body = "via proxy"});
  server_.script("GET", "http://far.example:80/x", ScriptedReply{.body = "via proxy"});
  server_.script("GET", "/direct", ScriptedReply{.body = "direct"});
  ScopedEnv env({{"HTTP_PROXY", server_.base_url()}, {"NO_PROXY", "localhost, .127.0.0.1"}});
  auto proxied = exchange(HttpRequest{.method = "GET", .url = "http://far.example/x"});
  EXPECT_EQ(proxied.body, "via proxy") << proxied.error;
  auto direct = exchange(HttpRequest{.method = "GET", .url = server_.base_url() + "/direct"});
  EXPECT_EQ(direct.body, "direct") << direct.error;
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].target.starts_with("http://far.example")) << requests[0].target;
  EXPECT_EQ(requests[1].target, "/direct");
}

}  // namespace
}  // namespace lindevar::network
