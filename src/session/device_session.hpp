#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "util/result.hpp"

namespace lindevar::session {

// A group creation or join in progress.
struct BootstrapAttempt {
  std::string request_id;  // UUID v4, hyphenated lower case
  std::string secret;      // 32 random bytes, URL-safe Base64 without padding (43 characters)
  std::string name;        // the device name, trimmed
  std::string platform;    // always "windows"
  friend bool operator==(const BootstrapAttempt&, const BootstrapAttempt&) = default;
};

// The device's own pairing state in memory.
struct DeviceSession {
  std::optional<BootstrapAttempt> pending;
  std::optional<std::string> group_id;
  std::optional<std::string> device_id;
  std::optional<std::string> secret;
  bool revoked = false;
  friend bool operator==(const DeviceSession&, const DeviceSession&) = default;
};

// The device's status as the page sees it.
struct StateSnapshot {
  std::string status;  // "revoked", "pending", "disconnected" or "trusted"
  std::string platform;
  std::optional<std::string> group_id;
  std::optional<std::string> device_id;
  bool clipboard_watching = false;
  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

inline constexpr std::string_view kPlatform = "windows";

StateSnapshot status_snapshot(const DeviceSession& session, std::string_view platform);
// {"status","platform","groupId","deviceId","clipboardWatching"} in this order, compact.
json::Json state_snapshot_json(const StateSnapshot& snapshot);
Result<std::string> serialize_state_snapshot(StateSnapshot snapshot);
// Fails only when the system's random generator does.
Result<BootstrapAttempt> begin_bootstrap_attempt(DeviceSession& session, std::string_view name,
                                                 std::string_view platform);
Result<void> apply_bootstrap(DeviceSession& session, const json::Json& value);
void reset_session(DeviceSession& session);

}  // namespace lindevar::session
