/*
 * Sends typed text to the service and puts received text on the clipboard. A send keeps its
 * request body in the shared state under a fingerprint until the service accepts it, so a repeated
 * call can reuse the same capture id and time instead of creating a second capture. Copying
 * touches neither the session nor the network: it checks the given transfer and the main window,
 * then writes the text together with a marker naming the transfer.
 */
#include "commands/text_transfer.hpp"

#include "clipboard/clipboard_access.hpp"
#include "core/app_state.hpp"
#include "core/arguments.hpp"
#include "core/main_window.hpp"
#include "core/session_access.hpp"
#include "network/server_clock.hpp"
#include "platform/crypto.hpp"
#include "platform/random_uuid.hpp"
#include "platform/win32/win32_api.hpp"
#include "util/time.hpp"

namespace lindevar::commands {

namespace asio = boost::asio;

namespace {

// The identity of a send: [secret, text, ttlSeconds as given]. Only its digest is kept, so the
// secret does not sit in memory a second time for the life of the process.
std::string send_fingerprint(const std::string& secret, const std::string& text, std::optional<std::uint64_t> ttl) {
  // An array keeps the borders between the parts: "ab" with "c" and "a" with "bc" give different
  // digests, which plain joining would not. A ttl that was not given becomes null, so it differs
  // from an explicit 900 although both send 900.
  nlohmann::json identity = nlohmann::json::array({secret, text, ttl ? nlohmann::json(*ttl) : nlohmann::json()});
  return platform::to_hex(platform::sha256(identity.dump()));
}

}  // namespace

asio::awaitable<Result<json::Json>> send_text(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto text = core::required_string(call, "text");
  if (!text) co_return fail(std::move(text.error()));
  auto ttl = core::optional_u64(call, "ttlSeconds");
  if (!ttl) co_return fail(std::move(ttl.error()));

  auto state = core::app_state(app);
  auto secret = co_await core::require_session_secret(*state);
  if (!secret) co_return fail(std::move(secret.error()));
  const std::string fingerprint = send_fingerprint(*secret, *text, *ttl);

  // Held across the request: text sends run one at a time, and a retry finds the failed body.
  auto pending = co_await state->pending_text_send.lock();
  // Only one body is kept. If text A fails and text B is sent next, B replaces A, and sending A
  // again gets a new capture id.
  if (!*pending || (*pending)->fingerprint != fingerprint) {
    auto capture_id = platform::new_uuid_v4();
    if (!capture_id) co_return fail(std::move(capture_id.error()));
    auto captured_at = util::format_rfc3339(co_await state->api.clock->server_now());
    if (!captured_at) co_return fail(std::string(network::kServerTimeOutOfRange));
    nlohmann::json body = {
        {"captureId", std::move(*capture_id)},
        {"capturedAt", std::move(*captured_at)},
        {"source", "manual"},
        {"text", *text},
        {"ttlSeconds", ttl->value_or(kDefaultTextTtlSeconds)},
    };
    *pending = core::PendingTextSend{fingerprint, std::move(body)};
  }
  // The body is copied into the request so that the kept one survives a failure.
  network::ApiRequest request{"POST", "/v1/transfers/text", (*pending)->body, std::move(*secret), state->api};
  auto data = co_await network::send_api_request(std::move(request));
  if (data) pending->reset();
  co_return data;
}

asio::awaitable<Result<json::Json>> copy_text(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto transfer = core::required_value(call, "transfer");
  if (!transfer) co_return fail(std::move(transfer.error()));
  // A transfer that is no object, a missing key and a value that is no string all give nothing,
  // and so end in the same "is missing" error.
  auto member = [&](std::string_view key) -> std::optional<std::string> {
    if (!transfer->is_object()) return std::nullopt;
    auto it = transfer->find(key);
    if (it == transfer->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto id = member("id");
  if (!id) co_return fail("INVALID_TRANSFER: id is missing");
  const auto text = member("text");
  if (!text) co_return fail("INVALID_TRANSFER: text is missing");
  const auto expires_at = member("expiresAt");
  if (!expires_at) co_return fail("INVALID_TRANSFER: expiresAt is missing");

  auto window = app->window(core::kMainWindowLabel);
  if (!window) co_return fail("CLIPBOARD_UNAVAILABLE: Main window is missing");
  auto owner = window->native_handle();
  if (!owner || *owner == 0) co_return fail("CLIPBOARD_UNAVAILABLE: Window handle is unavailable");

  nlohmann::ordered_json marker = {{"expiresAt", *expires_at}, {"transferId", *id}};
  // The marker is written on one line, and bytes that are not valid UTF-8 are replaced, because
  // the default handler would throw.
  auto written = clipboard::write_clipboard_transfer(
      app->win32(), *text, marker.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), std::nullopt,
      *owner);
  if (!written) co_return fail(std::move(written.error()));
  co_return json::Json(nullptr);
}

}  // namespace lindevar::commands
