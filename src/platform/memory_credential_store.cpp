/*
 * Keeps credential texts in a map in memory, keyed by the pair of service and account. read, write
 * and remove each take the one mutex and then go through begin_call, which counts the call and may
 * hand back an injected failure before the map is touched. fail and heal change those failures
 * under the same mutex, so a call running beside them sees the old set or the new one, not a mix.
 */
#include "platform/memory_credential_store.hpp"

namespace lindevar::platform {
namespace {

constexpr std::string_view kAbsentText = "No matching entry found in secure storage";

// The enumerators serve as positions in failures_ and calls_, so a new operation needs both arrays
// enlarged.
std::size_t index(MemoryCredentialStore::Operation op) { return static_cast<std::size_t>(op); }

std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

}  // namespace

std::optional<StoreError> MemoryCredentialStore::begin_call(Operation op, std::string_view account) {
  ++calls_[index(op)];
  const Failures& f = failures_[index(op)];
  // The account's own failure is looked up first, which is what lets it win over the general one.
  if (auto it = f.by_account.find(account); it != f.by_account.end()) return StoreError{false, it->second};
  if (f.every_account) return StoreError{false, *f.every_account};
  return std::nullopt;
}

StoreResult<std::string> MemoryCredentialStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin_call(Operation::read, account)) return std::unexpected(std::move(*failure));
  auto it = entries_.find(key(service, account));
  if (it == entries_.end()) return std::unexpected(StoreError{true, std::string(kAbsentText)});
  return it->second;
}

StoreResult<void> MemoryCredentialStore::write(std::string_view service, std::string_view account,
                                               std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin_call(Operation::write, account)) return std::unexpected(std::move(*failure));
  entries_.insert_or_assign(key(service, account), std::string(text));
  return {};
}

StoreResult<void> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin_call(Operation::remove, account)) return std::unexpected(std::move(*failure));
  // erase tells how many entries went, 0 or 1 for a map, so 0 means there was no such credential.
  if (entries_.erase(key(service, account)) == 0) return std::unexpected(StoreError{true, std::string(kAbsentText)});
  return {};
}

void MemoryCredentialStore::fail(Operation op, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[index(op)].every_account = std::move(text);
}

void MemoryCredentialStore::fail(Operation op, std::string text, std::string account) {
  std::lock_guard lock(mutex_);
  failures_[index(op)].by_account.insert_or_assign(std::move(account), std::move(text));
}

void MemoryCredentialStore::heal() {
  std::lock_guard lock(mutex_);
  // The call counts and the stored entries stay as they are.
  failures_ = {};
}

std::size_t MemoryCredentialStore::calls(Operation op) const {
  std::lock_guard lock(mutex_);
  return calls_[index(op)];
}

MemoryCredentialStore::Entries MemoryCredentialStore::contents() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace lindevar::platform
