#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "json/json.hpp"
#include "session/device_session.hpp"
#include "util/result.hpp"

// What a command body reads of the session before it acts.
namespace lindevar::core {

inline constexpr std::string_view kDisconnected = "DISCONNECTED: Device is not connected";

// A copy of the session secret, or "DISCONNECTED: Device is not connected". The status is not tested:
// a pending device asks with its attempt's secret, a revoked one until it logs out.
boost::asio::awaitable<Result<std::string>> require_session_secret(AppState& state);

// One device-API request with the session secret as bearer token.
boost::asio::awaitable<Result<json::Json>> authorized_request(AppState& state, std::string method, std::string path,
                                                              std::optional<nlohmann::json> body = std::nullopt);

// The status and ids, then the watching flag: read under two locks, one after the other.
boost::asio::awaitable<session::StateSnapshot> current_state_snapshot(AppState& state);

}  // namespace lindevar::core
