#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/crypto.hpp"

namespace lindevar::platform {

namespace {

// Hashing with a valid context only fails when OpenSSL itself is broken or out of memory; a
// wrong digest would be worse than stopping.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  require(state_->ctx != nullptr);
  require(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  require(EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) == 1 && length == digest.size());
  require(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1);
  return digest;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // Never a null key pointer, which OpenSSL would take for "no key"; nor a null data pointer.
  Sha256Digest long_key{};
  key = hmac_block_key(key, long_key);
  static constexpr std::uint8_t kNothing[1] = {0};
  if (data.empty()) data = std::span(kNothing, 0);
  Sha256Digest digest{};
  unsigned int length = 0;
  require(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), digest.data(),
               &length) != nullptr &&
          length == digest.size());
  return digest;
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return fail("RANDOM: the system's random generator failed");
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace lindevar::platform
