#pragma once

// The proofs of the page host's bridge. On every connection each end shows that it knows the
// credential (a launch token or a tab secret) with an HMAC-SHA-256 over both ends' fresh nonces,
// labelled with who proves and in which step: one end's proof never passes for the other's, nor
// for another step, nor on another connection. The credential itself never travels; a tab secret
// is derived from the launch token on both ends.
//
//   tab_proof(K, mode, Nh, Nt)  = HMAC(K, "lindevar tab proof\n"  mode "\n" Nh "\n" Nt)
//   host_proof(K, mode, Nh, Nt) = HMAC(K, "lindevar host proof\n" mode "\n" Nh "\n" Nt)
//   tab_secret(T, Nh)           = HMAC(T, "lindevar tab secret\n" Nh)
//
// Credentials, nonces and proofs are 64 lower-case hex characters; a credential's text, not the
// bytes it spells, is the key.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lindevar::shell {

enum class ProofMode { launch, resume, confirm };

std::string_view proof_mode_name(ProofMode mode);

// One connection's nonces: the host's (Nh) and the tab's (Nt).
struct Nonces {
  std::string_view host;
  std::string_view tab;
};

std::string tab_proof(std::string_view credential, ProofMode mode, const Nonces& nonces);
std::string host_proof(std::string_view credential, ProofMode mode, const Nonces& nonces);
std::string tab_secret(std::string_view launch_token, std::string_view host_nonce);

// 64 lower-case hex characters: the form of every credential, nonce and proof.
bool is_hex64(std::string_view text);
// 32 fresh random bytes in that form: a credential or a nonce.
Result<std::string> random_hex64();

}  // namespace lindevar::shell
