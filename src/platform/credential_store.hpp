#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lindevar::platform {

// A failure of the credential store. `absent` tells "no such entry" apart from every other failure.
struct StoreError {
  bool absent = false;
  std::string text;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// The system's store of secrets (Credential Manager, Secret Service), one entry per (service, account).
// Calls block until the store answers; entries outlive the process.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The text last written to the entry.
  virtual StoreResult<std::string> read(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the entry so that it holds exactly `text`.
  virtual StoreResult<void> write(std::string_view service, std::string_view account, std::string_view text) = 0;
  // Deletes the entry; `absent` when there was none.
  virtual StoreResult<void> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace lindevar::platform
