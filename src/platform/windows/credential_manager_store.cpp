#include "platform/windows/credential_manager_store.hpp"

// windows.h must come first: wincred.h relies on its types.
#include <windows.h>

#include <wincred.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/windows/system_error_text.hpp"
#include "util/utf16.hpp"

namespace lindevar::platform {
namespace {

static_assert(sizeof(wchar_t) == 2, "Windows wide characters are UTF-16 code units");

constexpr std::string_view kAbsentText = "No matching entry found in secure storage";

// What Windows has accepted since Vista; MinGW's wincred.h still carries the older 512.
constexpr std::size_t kMaxBlobBytes = 5 * 512;

std::unexpected<StoreError> failure(std::string text) { return std::unexpected(StoreError{false, std::move(text)}); }

std::unexpected<StoreError> absent() { return std::unexpected(StoreError{true, std::string(kAbsentText)}); }

// Strict both ways (util/utf16.hpp), so every text maps to exactly one blob and back and a damaged
// secret is not taken for a different one.
std::optional<std::wstring> to_utf16(std::string_view in) {
  auto units = util::utf8_to_utf16(in);
  if (!units) return std::nullopt;
  std::wstring out(units->begin(), units->end());
  std::fill(units->begin(), units->end(), u'\0');
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view in) {
  std::u16string units(in.begin(), in.end());
  auto text = util::utf16_to_utf8(units);
  std::fill(units.begin(), units.end(), u'\0');
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Copies of the secret should not linger in freed memory.
template <typename String>
void wipe(String& s) {
  if (!s.empty()) SecureZeroMemory(s.data(), s.size() * sizeof(typename String::value_type));
}

// "CODE: message" as Windows words it, or the bare code when it has no words for it.
std::string system_error(DWORD code) {
  std::string text = std::to_string(code);
  if (auto message = system_message(code)) text += ": " + *message;
  return text;
}

std::unexpected<StoreError> system_failure(std::string_view what, DWORD code) {
  return failure("The Credential Manager " + std::string(what) + ": " + system_error(code));
}

struct Key {
  std::wstring target;
  std::wstring user;
};

// The target name and user name go to Windows as zero-terminated UTF-16, so they must be UTF-8
// without NUL characters.
StoreResult<Key> make_key(std::string_view service, std::string_view account) {
  for (auto [name, value] : {std::pair{"service", service}, std::pair{"account", account}}) {
    if (value.find('\0') != std::string_view::npos || !to_utf16(value)) {
      return failure(std::string("The credential ") + name + " must be UTF-8 text without NUL characters");
    }
  }
  std::string target;
  target.reserve(account.size() + 1 + service.size());
  target.append(account).append(".").append(service);
  return Key{*to_utf16(target), *to_utf16(account)};
}

struct CredentialFree {
  void operator()(CREDENTIALW* c) const {
    if (c->CredentialBlob != nullptr && c->CredentialBlobSize > 0) {
      SecureZeroMemory(c->CredentialBlob, c->CredentialBlobSize);
    }
    CredFree(c);
  }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredentialFree>;

}  // namespace

StoreResult<std::string> CredentialManagerStore::read(std::string_view service, std::string_view account) {
  auto key = make_key(service, account);
  if (!key) return std::unexpected(std::move(key.error()));
  PCREDENTIALW raw = nullptr;
  if (!CredReadW(key->target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return absent();
    return system_failure("could not read the credential", code);
  }
  const CredentialPtr credential(raw);
  const std::size_t size = credential->CredentialBlobSize;
  if (size == 0) return std::string();
  if (credential->CredentialBlob == nullptr) return failure("The Credential Manager returned a credential without its text");
  if (size % 2 != 0) {
    return failure("The stored credential is not UTF-16LE text: it holds an odd number of bytes (" +
                   std::to_string(size) + ")");
  }
  std::wstring units(size / 2, L'\0');
  const BYTE* bytes = credential->CredentialBlob;
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  auto text = to_utf8(units);
  wipe(units);
  if (!text) return failure("The stored credential is not UTF-16LE text: it holds an unpaired surrogate");
  return std::move(*text);
}

StoreResult<void> CredentialManagerStore::write(std::string_view service, std::string_view account,
                                                std::string_view text) {
  auto key = make_key(service, account);
  if (!key) return std::unexpected(std::move(key.error()));
  auto units = to_utf16(text);
  if (!units) return failure("The credential text must be UTF-8 text");
  if (units->size() * 2 > kMaxBlobBytes) {
    const std::size_t bytes = units->size() * 2;
    wipe(*units);
    return failure("The credential text takes " + std::to_string(bytes) +
                   " bytes as UTF-16, more than the Credential Manager keeps (" + std::to_string(kMaxBlobBytes) +
                   ")");
  }
  std::string blob(units->size() * 2, '\0');
  for (std::size_t i = 0; i < units->size(); ++i) {
    const auto unit = static_cast<std::uint16_t>((*units)[i]);
    blob[2 * i] = static_cast<char>(unit & 0xFF);
    blob[2 * i + 1] = static_cast<char>(unit >> 8);
  }
  wipe(*units);

  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = key->target.data();
  credential.UserName = key->user.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<LPBYTE>(blob.data());
  // Not CRED_PERSIST_ENTERPRISE: that roams the credential with a roaming profile, and two machines
  // holding the same device secret would act as one device.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  const BOOL stored = CredWriteW(&credential, 0);
  const DWORD code = stored ? ERROR_SUCCESS : GetLastError();
  wipe(blob);
  if (!stored) return system_failure("could not store the credential", code);
  return {};
}

StoreResult<void> CredentialManagerStore::remove(std::string_view service, std::string_view account) {
  auto key = make_key(service, account);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!CredDeleteW(key->target.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return absent();
    return system_failure("could not remove the credential", code);
  }
  return {};
}

}  // namespace lindevar::platform
