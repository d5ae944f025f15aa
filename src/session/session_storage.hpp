#pragma once

#include <optional>
#include <string>

#include "platform/credential_store.hpp"
#include "session/device_session.hpp"
#include "util/result.hpp"

namespace lindevar::session {

inline constexpr std::string_view kCredentialService = "Lindevar";
inline constexpr std::string_view kSecretEntry = "device-secret";
inline constexpr std::string_view kMetadataEntry = "session-metadata";

// The SessionSnapshot JSON text of a session (its secret is never written).
Result<std::string> session_metadata_json(const DeviceSession& session);
Result<DeviceSession> parse_stored_session(std::string_view metadata, std::string secret);

// Errors are "CREDENTIAL_STORE: {}". nullopt: nothing is stored.
Result<std::optional<DeviceSession>> load_stored_session(platform::CredentialStore& store);
Result<void> persist_session(platform::CredentialStore& store, const DeviceSession& session);
Result<void> clear_stored_session(platform::CredentialStore& store);

}  // namespace lindevar::session
