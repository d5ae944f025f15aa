#include "network/api_client.hpp"

#include "network/records/api_records.hpp"
#include "util/http_status.hpp"

namespace lindevar::network {

namespace {

std::string error_text_from_body(int status, const Result<WholeBody>& body) {
  if (body) {
    if (auto document = json::parse_document(body->bytes)) {
      if (auto envelope = read_error_envelope(std::move(*document))) {
        const auto& error = envelope->error;
        if (error.retry_after_seconds) {
          return error.code + ": " + error.message + " (retry in " + std::to_string(*error.retry_after_seconds) + "s)";
        }
        return error.code + ": " + error.message;
      }
    }
  }
  const auto phrase = util::standard_reason_phrase(status).value_or("<unknown status code>");
  return "HTTP_" + std::to_string(status) + " " + std::string(phrase) + ": Request failed";
}

}  // namespace

std::string trim_base_url(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return base_url;
}

Result<ApiClient> new_api_client(std::string base_url) {
  auto http = make_system_http_transport();
  if (!http) return fail("native HTTP client: " + http.error());
  return new_api_client(std::move(base_url), std::move(*http));
}

ApiClient new_api_client(std::string base_url, std::shared_ptr<HttpTransport> http) {
  return ApiClient{trim_base_url(std::move(base_url)), std::move(http), std::make_shared<ServerClock>()};
}

boost::asio::awaitable<Result<json::Json>> send_api_request(ApiRequest request) {
  // Read first, so building the request counts as part of the round trip.
  const util::UtcTime sent_at = util::now_utc();
  const ApiClient& api = request.api;

  HttpRequest http_request;
  http_request.method = std::move(request.method);
  http_request.url = api.base_url + request.path;
  // A CR or LF here would let the token or URL add headers or requests of its own.
  if (has_control_character(http_request.url) || has_control_character(request.token)) {
    co_return fail("NETWORK_UNAVAILABLE: builder error: the URL or bearer token holds a control character");
  }
  http_request.headers.push_back({"Authorization", "Bearer " + request.token});
  if (request.body) {
    http_request.body = json::write_compact(*request.body);
    http_request.headers.push_back({"Content-Type", "application/json"});
  }
  auto received_at = std::make_shared<std::optional<util::UtcTime>>();
  http_request.on_headers = [received_at] { *received_at = util::now_utc(); };

  auto response = co_await api.http->send(std::move(http_request));
  if (!response) co_return fail("NETWORK_UNAVAILABLE: " + response.error());

  const int status = response->head.status;
  if (status == 204) co_return json::Json(nullptr);
  if (status >= 200 && status <= 299) {
    auto body = co_await response->read_all();
    if (!body) co_return fail("INVALID_RESPONSE: " + body.error());
    auto document = json::parse_document(body->bytes);
    if (!document) co_return fail("INVALID_RESPONSE: error decoding response body");
    auto clocked = read_clocked_response(std::move(*document));
    if (!clocked) co_return fail("INVALID_RESPONSE: error decoding response body");
    co_await api.clock->observe_server_time(sent_at, received_at->value_or(util::now_utc()), clocked->server_time);
    co_return std::move(clocked->data);
  }
  co_return fail(co_await http_error_text(std::move(*response)));
}

boost::asio::awaitable<std::string> http_error_text(HttpResponse response) {
  auto body = co_await response.read_all();
  co_return error_text_from_body(response.head.status, body);
}

}  // namespace lindevar::network
