#pragma once

#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace lindevar::platform {

// Credentials in the Windows Credential Manager: one generic credential per (service, account),
// named "{account}.{service}" (e.g. "device-secret.Lindevar") with the account as its user name,
// so it shows under "Windows Credentials" and in `cmdkey /list`. The text is kept as UTF-16LE
// without a terminating zero, the way other programs keep passwords there; entries another program
// stored under the same name are read, replaced and removed too.
//
// Windows compares names without regard to case, and the name does not record where the account
// ends, so ("a.b", "c") and ("a", "b.c") are the same entry: callers pick names that differ
// otherwise. Service, account and text must be UTF-8, and service and account hold no NUL. The
// Credential Manager keeps at most 2560 bytes of secret, so a text of more than 1280 UTF-16 code
// units is refused. Safe to call from several threads: the store holds no state of its own.
class CredentialManagerStore final : public CredentialStore {
 public:
  StoreResult<std::string> read(std::string_view service, std::string_view account) override;
  StoreResult<void> write(std::string_view service, std::string_view account, std::string_view text) override;
  StoreResult<void> remove(std::string_view service, std::string_view account) override;
};

}  // namespace lindevar::platform
