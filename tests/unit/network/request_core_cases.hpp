#pragma once

#include <string>
#include <vector>

#include "network/http_transport.hpp"

namespace lindevar::testing {

// One answer of the service and what send_api_request must make of it. Run against the fake
// transport (every target) and against the stand-in service over real HTTP (Linux).
struct AnswerCase {
  std::string name;
  int status;
  std::string body;
  bool ok;               // a result rather than an error text
  std::string expected;  // the result as compact JSON, or the error text (a prefix when it ends with '*')
  bool moves_clock;
};

inline std::vector<AnswerCase> answer_cases() {
  const std::string t = R"("serverTime":"2030-01-01T00:00:00Z")";
  return {
      {"data object", 200, "{" + t + R"(,"data":{"b":[1,2],"a":"x"}})", true, R"({"b":[1,2],"a":"x"})", true},
      {"201 as 200", 201, "{" + t + R"(,"data":1})", true, "1", true},
      {"299 as 200", 299, "{" + t + R"(,"data":"z"})", true, R"("z")", true},
      {"data null and an extra key", 200, "{" + t + R"(,"data":null,"extra":{"deep":[1]}})", true, "null", true},
      {"array form", 200, R"(["2030-01-01T00:00:00Z",[true]])", true, "[true]", true},
      {"trailing white space", 200, "{" + t + ",\"data\":2}\r\n\t ", true, "2", true},
      {"204 ignores its body", 204, "not json at all", true, "null", false},
      {"empty body", 200, "", false, "INVALID_RESPONSE: *", false},
      {"no data", 200, "{" + t + "}", false, "INVALID_RESPONSE: *", false},
      {"data twice", 200, "{" + t + R"(,"data":1,"data":2})", false, "INVALID_RESPONSE: *", false},
      {"trailing data", 200, "{" + t + R"(,"data":1} {})", false, "INVALID_RESPONSE: *", false},
      {"bad serverTime", 200, R"({"serverTime":"yesterday","data":1})", false, "INVALID_RESPONSE: *", false},
      {"retry after", 429, R"({"error":{"code":"RATE_LIMITED","message":"Slow down","retryAfterSeconds":30}})", false,
       "RATE_LIMITED: Slow down (retry in 30s)", false},
      {"retry after null", 429, R"({"error":{"code":"RATE_LIMITED","message":"Slow down","retryAfterSeconds":null}})",
       false, "RATE_LIMITED: Slow down", false},
      {"retry after fractional", 429, R"({"error":{"code":"RATE_LIMITED","message":"m","retryAfterSeconds":1.5}})",
       false, "HTTP_429 Too Many Requests: Request failed", false},
      {"retry after negative", 429, R"({"error":{"code":"RATE_LIMITED","message":"m","retryAfterSeconds":-1}})", false,
       "HTTP_429 Too Many Requests: Request failed", false},
      {"envelope without retry", 403, R"({"error":{"code":"GROUP_DEVICE_LIMIT","message":"Full"}})", false,
       "GROUP_DEVICE_LIMIT: Full", false},
      {"unknown keys skipped", 400, R"({"x":1,"error":{"hint":[{}],"code":"INVALID_INVITE","message":"No"},"y":null})",
       false, "INVALID_INVITE: No", false},
      {"empty message kept", 409, R"({"error":{"code":"CONFLICT","message":""}})", false, "CONFLICT: ", false},
      {"envelope as arrays", 400, R"([["INVALID_INVITE","No",null]])", false, "INVALID_INVITE: No", false},
      {"html page", 500, "<html><body>oops</body></html>", false, "HTTP_500 Internal Server Error: Request failed",
       false},
      {"code without message", 404, R"({"error":{"code":"NOT_FOUND"}})", false, "HTTP_404 Not Found: Request failed",
       false},
      {"envelope with trailing data", 400, R"({"error":{"code":"A","message":"b"}}x)", false,
       "HTTP_400 Bad Request: Request failed", false},
      {"status without reason phrase", 599, "", false, "HTTP_599 <unknown status code>: Request failed", false},
      {"redirect is not followed", 302, "", false, "HTTP_302 Found: Request failed", false},
  };
}

}  // namespace lindevar::testing
