#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "network/http_transport.hpp"
#include "network/server_clock.hpp"
#include "util/result.hpp"

namespace lindevar::network {

// Copies share the HTTP client and the clock: one connection pool and one offset per process.
struct ApiClient {
  std::string base_url;  // every trailing '/' removed
  std::shared_ptr<HttpTransport> http;
  std::shared_ptr<ServerClock> clock;
};

struct ApiRequest {
  std::string method;
  std::string path;  // appended to the base URL as it stands
  // Absent: no body and no Content-Type. Objects are written with their keys in byte order.
  std::optional<nlohmann::json> body;
  std::string token;  // the bearer token
  const ApiClient& api;
};

// Removes every trailing '/', nothing else.
std::string trim_base_url(std::string base_url);

// With the system's HTTP transport. Fails only when that client cannot be built.
Result<ApiClient> new_api_client(std::string base_url);
ApiClient new_api_client(std::string base_url, std::shared_ptr<HttpTransport> http);

// One request with the bearer token: the answer's `data` (JSON null for a 204 answer) or one
// error text: "NETWORK_UNAVAILABLE: {}", "INVALID_RESPONSE: {}", the service's "{}: {}" or
// "{}: {} (retry in {}s)", or "HTTP_{} {}: Request failed".
boost::asio::awaitable<Result<json::Json>> send_api_request(ApiRequest request);

// The error text of an unsuccessful answer that the caller received from the same client.
boost::asio::awaitable<std::string> http_error_text(HttpResponse response);

}  // namespace lindevar::network
