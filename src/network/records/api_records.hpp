#pragma once

// Records of the device service's answers, read from parsed JSON. Every reader accepts the object
// form and the array form (values in field order) unless its name says otherwise, takes the value
// by value and keeps nothing of it on failure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace lindevar::network {

// Keys: code, message (required), retryAfterSeconds (optional; null means none).
struct ErrorBody {
  std::string code;
  std::string message;
  std::optional<std::uint64_t> retry_after_seconds;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// Key: error.
struct ErrorEnvelope {
  ErrorBody error;
  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};

// Keys: serverTime (RFC 3339), data (any value, null included).
struct ClockedResponse {
  util::UtcTime server_time;
  json::Json data;
  friend bool operator==(const ClockedResponse&, const ClockedResponse&) = default;
};

// Keys: id, senderId, createdAt, expiresAt, text (absent means empty, null is refused), kind.
struct RemoteText {
  std::string id;
  std::string sender_id;
  util::UtcTime created_at;
  util::UtcTime expires_at;
  std::string text;
  std::string kind;
  friend bool operator==(const RemoteText&, const RemoteText&) = default;
};

// Key: id.
struct InitializedFile {
  std::string id;
  friend bool operator==(const InitializedFile&, const InitializedFile&) = default;
};

// Keys: transferId, files (an array of InitializedFile).
struct InitializedTransfer {
  std::string transfer_id;
  std::vector<InitializedFile> files;
  friend bool operator==(const InitializedTransfer&, const InitializedTransfer&) = default;
};

Result<ClockedResponse> read_clocked_response(json::Json value);
Result<ErrorEnvelope> read_error_envelope(json::Json value);

// An object or an array.
Result<RemoteText> remote_text_from_value(json::Json value);
// The object form only.
Result<RemoteText> read_remote_text(json::Json object);
// Each element in either form; the first failing element is the result.
Result<std::vector<RemoteText>> parse_remote_texts(json::Json::array_t elements);

Result<InitializedTransfer> read_initialized_transfer(json::Json value);
Result<InitializedFile> read_initialized_file(json::Json value);
Result<std::vector<InitializedFile>> deserialize_initialized_files(json::Json::array_t elements);

}  // namespace lindevar::network
