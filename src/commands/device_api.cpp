/*
 * Turns each command's arguments into a method, a path and perhaps a JSON body, then hands them to
 * request(), which sends them with the session's authorization. Arguments are read and checked
 * first, so a missing or malformed one ends the command with its error before any request is made.
 * The commands differ in whether the service's data reaches the caller or is replaced by null.
 */
#include "commands/device_api.hpp"

#include "core/app_state.hpp"
#include "core/arguments.hpp"
#include "core/session_access.hpp"
#include "util/percent.hpp"

namespace lindevar::commands {

namespace asio = boost::asio;

namespace {

// `null` is for requests whose success is all the caller needs to know: the answer's content is
// discarded, while errors still come through.
enum class Answer { data, null };

// The one pattern of these commands: an authorized request, its data or null, errors unchanged.
asio::awaitable<Result<json::Json>> request(const shell::AppHandlePtr& app, std::string method, std::string path,
                                            Answer answer, std::optional<nlohmann::json> body = std::nullopt) {
  // `app` is only a reference here; it stays valid across the wait because each command holds its
  // own pointer in its coroutine frame while it awaits this one.
  auto data =
      co_await core::authorized_request(*core::app_state(app), std::move(method), std::move(path), std::move(body));
  if (!data) co_return fail(std::move(data.error()));
  if (answer == Answer::null) co_return json::Json(nullptr);
  co_return std::move(*data);
}

// "{prefix}{id}{suffix}" with the id as one path segment; "." and ".." never leave their place.
Result<std::string> path_with_id(const shell::Invocation& call, std::string_view prefix, std::string_view suffix = {}) {
  // With prefix "/v1/pairing-requests/", id "42" and suffix "/reject" the result is
  // "/v1/pairing-requests/42/reject". An id that cannot be encoded is an error, not a shortened
  // path.
  auto id = core::required_string(call, "id");
  if (!id) return fail(std::move(id.error()));
  auto segment = util::encode_path_segment(*id);
  if (!segment) return fail(std::move(segment.error()));
  return std::string(prefix) + *segment + std::string(suffix);
}

}  // namespace

asio::awaitable<Result<json::Json>> get_feed(shell::AppHandlePtr app, const shell::Invocation& call) {
  // Two layers: the Result fails for a bad argument, and the optional inside is empty when no
  // cursor was given, in which case the path carries no query.
  auto cursor = core::optional_string(call, "cursor");
  if (!cursor) co_return fail(std::move(cursor.error()));
  std::string path = "/v1/feed";
  if (*cursor) path += "?cursor=" + util::percent_encode(**cursor);
  co_return co_await request(app, "GET", std::move(path), Answer::data);
}

asio::awaitable<Result<json::Json>> rename_self(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto name = core::required_string(call, "name");
  if (!name) co_return fail(std::move(name.error()));
  // The outer braces hold one key and value pair, which makes this a JSON object.
  nlohmann::json body = {{"name", std::move(*name)}};
  co_return co_await request(app, "PATCH", "/v1/devices/self", Answer::data, std::move(body));
}

asio::awaitable<Result<json::Json>> revoke_device(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto path = path_with_id(call, "/v1/devices/");
  if (!path) co_return fail(std::move(path.error()));
  co_return co_await request(app, "DELETE", std::move(*path), Answer::null);
}

asio::awaitable<Result<json::Json>> reject_pairing(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto path = path_with_id(call, "/v1/pairing-requests/", "/reject");
  if (!path) co_return fail(std::move(path.error()));
  co_return co_await request(app, "POST", std::move(*path), Answer::null);
}

// Unlike reject_pairing, passes the service's data on to the caller.
asio::awaitable<Result<json::Json>> approve_pairing(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto path = path_with_id(call, "/v1/pairing-requests/", "/approve");
  if (!path) co_return fail(std::move(path.error()));
  co_return co_await request(app, "POST", std::move(*path), Answer::data);
}

asio::awaitable<Result<json::Json>> list_pending_pairings(shell::AppHandlePtr app, const shell::Invocation&) {
  co_return co_await request(app, "GET", "/v1/pairing-requests", Answer::data);
}

asio::awaitable<Result<json::Json>> cancel_invite(shell::AppHandlePtr app, const shell::Invocation&) {
  co_return co_await request(app, "DELETE", "/v1/invites", Answer::null);
}

asio::awaitable<Result<json::Json>> issue_invite(shell::AppHandlePtr app, const shell::Invocation&) {
  co_return co_await request(app, "POST", "/v1/invites", Answer::data);
}

asio::awaitable<Result<json::Json>> list_devices(shell::AppHandlePtr app, const shell::Invocation&) {
  co_return co_await request(app, "GET", "/v1/devices", Answer::data);
}

}  // namespace lindevar::commands
