#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.hpp"

namespace lindevar::platform {

// Credentials kept in this process only: for tests, and where no system store is wanted. Safe to
// call from several threads. Tests can make chosen operations fail to drive the callers' error paths.
class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Operation { read, write, remove };
  // (service, account) -> text
  using Entries = std::map<std::pair<std::string, std::string>, std::string>;

  StoreResult<std::string> read(std::string_view service, std::string_view account) override;
  StoreResult<void> write(std::string_view service, std::string_view account, std::string_view text) override;
  StoreResult<void> remove(std::string_view service, std::string_view account) override;

  // Every following call of `op` fails with `text` (never as absent) and changes nothing. The
  // second form limits that to one account, in any service, and wins over the first.
  void fail(Operation op, std::string text);
  void fail(Operation op, std::string text, std::string account);
  // Removes every injected failure.
  void heal();

  // Calls of `op` so far, failed ones included.
  std::size_t calls(Operation op) const;
  Entries contents() const;

 private:
  struct Failures {
    std::optional<std::string> every_account;
    std::map<std::string, std::string, std::less<>> by_account;
  };

  // Counts the call and returns the failure injected for it, if any. Needs mutex_ held.
  std::optional<StoreError> begin_call(Operation op, std::string_view account);

  mutable std::mutex mutex_;
  Entries entries_;
  std::array<Failures, 3> failures_;
  std::array<std::size_t, 3> calls_{};
};

}  // namespace lindevar::platform
