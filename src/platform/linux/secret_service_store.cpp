#include "platform/linux/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <utility>

namespace lindevar::platform {
namespace {

constexpr std::string_view kAbsentText = "No matching entry found in secure storage";

// The name is recorded with each item but not matched, so items that secret-tool or another
// program stored under the same two attributes are ours as well.
const SecretSchema kSchema = {
    "io.lindevar.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct PasswordFree {
  // Wipes the copy libsecret handed out before freeing it.
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

std::unexpected<StoreError> failure(std::string text) { return std::unexpected(StoreError{false, std::move(text)}); }

std::unexpected<StoreError> failure(const ErrorPtr& error) {
  return failure(error->message != nullptr ? error->message : "Secret Service call failed");
}

std::unexpected<StoreError> absent() { return std::unexpected(StoreError{true, std::string(kAbsentText)}); }

// Attribute values go into D-Bus strings, which must be valid UTF-8 and cannot hold NUL; GLib
// rejects anything else with a critical warning rather than an error.
std::optional<StoreError> check_key(std::string_view service, std::string_view account) {
  for (auto [name, value] : {std::pair{"service", service}, std::pair{"account", account}}) {
    if (value.find('\0') != std::string_view::npos || !g_utf8_validate(value.data(), value.size(), nullptr)) {
      return StoreError{false, std::string("The credential ") + name + " must be UTF-8 text without NUL characters"};
    }
  }
  return std::nullopt;
}

// The store call replaces only an item with our schema name among its attributes. An item that
// another program stored under the same service and account stays beside ours, and a lookup may
// return either, so after a write such items go.
std::optional<StoreError> remove_foreign_copies(const std::string& service, const std::string& account) {
  GHashTable* attributes =
      secret_attributes_build(&kSchema, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (attributes == nullptr) return StoreError{false, "Could not build the credential attributes"};
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(nullptr, &kSchema, attributes, SECRET_SEARCH_ALL, nullptr, &raw);
  g_hash_table_unref(attributes);
  std::optional<StoreError> result;
  if (ErrorPtr error(raw); error) result = StoreError{false, error->message};
  for (GList* at = items; at != nullptr && !result; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    gchar* schema_name = secret_item_get_schema_name(item);
    const bool ours = schema_name != nullptr && std::string_view(schema_name) == kSchema.name;
    g_free(schema_name);
    if (ours) continue;
    GError* raw_delete = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &raw_delete)) {
      ErrorPtr error(raw_delete);
      result = StoreError{false, error ? error->message : "The Secret Service did not delete an old copy"};
    }
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

}  // namespace

StoreResult<std::string> SecretServiceStore::read(std::string_view service, std::string_view account) {
  if (auto bad = check_key(service, account)) return std::unexpected(std::move(*bad));
  const std::string s(service), a(account);
  GError* raw = nullptr;
  PasswordPtr text(secret_password_lookup_sync(&kSchema, nullptr, &raw, "service", s.c_str(), "account", a.c_str(),
                                               static_cast<const char*>(nullptr)));
  ErrorPtr error(raw);
  if (error) return failure(error);
  if (!text) return absent();
  return std::string(text.get());
}

StoreResult<void> SecretServiceStore::write(std::string_view service, std::string_view account, std::string_view text) {
  if (auto bad = check_key(service, account)) return std::unexpected(std::move(*bad));
  if (text.find('\0') != std::string_view::npos) {
    return failure("The credential text holds a NUL character, which the Secret Service store cannot keep");
  }
  const std::string s(service), a(account);
  const std::string label = s + " " + a;
  std::string t(text);
  GError* raw = nullptr;
  const gboolean stored =
      secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), t.c_str(), nullptr, &raw,
                                 "service", s.c_str(), "account", a.c_str(), static_cast<const char*>(nullptr));
  // Our copy of the secret should not linger in freed memory.
  secret_password_wipe(t.data());
  ErrorPtr error(raw);
  if (error) return failure(error);
  if (!stored) return failure("The Secret Service did not store the credential");
  if (auto left = remove_foreign_copies(s, a)) return std::unexpected(std::move(*left));
  return {};
}

StoreResult<void> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  if (auto bad = check_key(service, account)) return std::unexpected(std::move(*bad));
  const std::string s(service), a(account);
  GError* raw = nullptr;
  const gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &raw, "service", s.c_str(), "account",
                                                      a.c_str(), static_cast<const char*>(nullptr));
  ErrorPtr error(raw);
  if (error) return failure(error);
  if (!removed) return absent();
  return {};
}

}  // namespace lindevar::platform
