#pragma once

#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace lindevar::platform {

// Credentials in the freedesktop Secret Service (GNOME Keyring, KeePassXC, KWallet), one item per
// (service, account) in the default collection, with the attributes `service` and `account` so
// that other tools find them: `secret-tool lookup service S account A`. Items with those
// attributes that other programs stored are read, replaced and removed too.
//
// Texts travel as C strings and service, account and label as D-Bus strings, so a text with a NUL
// character, or a service or account that is not UTF-8 or has a NUL, is refused, not cut short.
// Safe to call from several threads: every call runs libsecret's blocking form on its own main
// context.
class SecretServiceStore final : public CredentialStore {
 public:
  StoreResult<std::string> read(std::string_view service, std::string_view account) override;
  StoreResult<void> write(std::string_view service, std::string_view account, std::string_view text) override;
  StoreResult<void> remove(std::string_view service, std::string_view account) override;
};

}  // namespace lindevar::platform
