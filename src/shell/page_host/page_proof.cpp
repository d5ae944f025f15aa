/*
 * Builds the keyed digests that both ends of a bridge handshake compare, derives the tab secret,
 * and makes and checks 64-digit hex values. Both proof functions share one message builder and
 * differ only in the label they pass.
 */
#include "shell/page_host/page_proof.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/crypto.hpp"

namespace lindevar::shell {
namespace {

std::string mac(std::string_view key, const std::string& message) {
  return platform::to_hex(platform::hmac_sha256(key, message));
}

std::string proof(std::string_view who, std::string_view credential, ProofMode mode, const Nonces& nonces) {
  // Label and mode come ahead of the nonces, each field ended by a newline; hex nonces contain
  // none, so fields cannot run together.
  std::string message = "lindevar ";
  message.append(who).append(" proof\n").append(proof_mode_name(mode));
  message.append("\n").append(nonces.host).append("\n").append(nonces.tab);
  return mac(credential, message);
}

}  // namespace

std::string_view proof_mode_name(ProofMode mode) {
  switch (mode) {
    case ProofMode::launch:
      return "launch";
    case ProofMode::resume:
      return "resume";
    case ProofMode::confirm:
      return "confirm";
  }
  return "";
}

std::string tab_proof(std::string_view credential, ProofMode mode, const Nonces& nonces) {
  return proof("tab", credential, mode, nonces);
}

std::string host_proof(std::string_view credential, ProofMode mode, const Nonces& nonces) {
  return proof("host", credential, mode, nonces);
}

std::string tab_secret(std::string_view launch_token, std::string_view host_nonce) {
  return mac(launch_token, "lindevar tab secret\n" + std::string(host_nonce));
}

// Upper-case digits fail too: 63 valid characters and one 'A' give false.
bool is_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> random_hex64() {
  std::array<std::uint8_t, 32> bytes{};
  // A failed random source is passed on, so the zeroed array never becomes a credential.
  if (auto ok = platform::random_bytes(bytes); !ok) return fail(ok.error());
  return platform::to_hex(bytes);
}

}  // namespace lindevar::shell
