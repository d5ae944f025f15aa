// windows.h must come first: bcrypt.h relies on its types.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "platform/crypto.hpp"

namespace lindevar::platform {

namespace {

// Hashing with a valid handle only fails when the system library is broken or out of memory; a
// wrong digest would be worse than stopping.
void require(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) std::abort();
}

// One provider for the process: opening it is the expensive step, and the handle is thread-safe.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    require(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    return h;
  }();
  return provider;
}

BCRYPT_ALG_HANDLE hmac_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    require(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG));
    return h;
  }();
  return provider;
}

void hash_data(BCRYPT_HASH_HANDLE hash, std::span<const std::uint8_t> data) {
  // BCryptHashData takes a ULONG length.
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), 0x7fffffff);
    require(BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0));
    data = data.subspan(n);
  }
}

BCRYPT_HASH_HANDLE new_hash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  require(BCryptCreateHash(sha256_provider(), &h, nullptr, 0, nullptr, 0, 0));
  return h;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->hash = new_hash(); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) { hash_data(state_->hash, data); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  require(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  // A finished hash object cannot be reused on every Windows version; start a fresh one.
  BCryptDestroyHash(state_->hash);
  state_->hash = new_hash();
  return digest;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest long_key{};
  key = hmac_block_key(key, long_key);
  BCRYPT_HASH_HANDLE hash = nullptr;
  require(BCryptCreateHash(hmac_provider(), &hash, nullptr, 0, const_cast<PUCHAR>(key.data()),
                           static_cast<ULONG>(key.size()), 0));
  hash_data(hash, data);
  Sha256Digest digest{};
  require(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  BCryptDestroyHash(hash);
  return digest;
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), 0x7fffffff);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return fail("RANDOM: the system's random generator failed");
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace lindevar::platform
