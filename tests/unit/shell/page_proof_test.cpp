/*
 * Checks the proofs that host and tab exchange against fixed figures, then checks properties those
 * figures alone can't show. Keys form a chain: tab_secret turns the token and the host's nonce
 * into a secret; in the figures the launch proofs are keyed with the token, and the confirm and
 * resume ones with that secret. The other tests look for two inputs that give the same proof, and
 * pin down the exact text that is_hex64 accepts. The tests share nothing but the constants.
 */
#include "shell/page_host/page_proof.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lindevar::shell {
namespace {

// The figures both ends of the bridge are checked against: the tab's transport has the same.
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kHostNonce(64, 'a');  // "aa" * 32
const std::string kTabNonce = std::string(32, 'b') + std::string(32, 'b');
// Has to equal tab_secret(kToken, kHostNonce). The first test checks that before it uses this
// value as the key for confirm and resume.
const std::string kSecret = "84765fa30e6fa579014b8f63f2ff6d9b7141aa0dd3fabac8cae85c758878ba2b";

TEST(PageProof, ReproducesTheBridgesTestVector) {
  const Nonces nonces{kHostNonce, kTabNonce};
  EXPECT_EQ(tab_secret(kToken, kHostNonce), kSecret);
  struct Case {
    const char* name;
    std::string proof;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"tab_proof(T, launch)", tab_proof(kToken, ProofMode::launch, nonces),
       "510a28019d2c018e2403364db2739d4a9f1a4d455f86249ea1fd68d881f79573"},
      {"host_proof(T, launch)", host_proof(kToken, ProofMode::launch, nonces),
       "23869947cff5d1c38102c5c3b475a001ed4e762d08e2a5e207ef7da13934b475"},
      {"tab_proof(S, confirm)", tab_proof(kSecret, ProofMode::confirm, nonces),
       "5477b1dd37482bb2b43f840d3c2b65208ccd798dfec6a37f604c2e4a68d8ad0a"},
      {"tab_proof(S, resume)", tab_proof(kSecret, ProofMode::resume, nonces),
       "733997c974b6c9671f1c89b5e0dea02366d1859604379db266e3fb5e145e8191"},
      {"host_proof(S, resume)", host_proof(kSecret, ProofMode::resume, nonces),
       "84975c4802f46c62f1f29f0baebbd1b347aeaf53b817a28dcdf0aaef79ff2819"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.proof, c.expected);
  }
}

TEST(PageProof, EveryRoleModeAndNonceOrderGivesAnotherProof) {
  const Nonces nonces{kHostNonce, kTabNonce};
  const Nonces swapped{kTabNonce, kHostNonce};
  std::set<std::string> proofs;
  // Counts the proofs made: 3 modes x 2 nonce orders x 2 keys x 2 roles = 24, plus two secrets =
  // 26. The set drops duplicates, so a single collision leaves it smaller than this count.
  int made = 0;
  for (const auto mode : {ProofMode::launch, ProofMode::resume, ProofMode::confirm})
    for (const Nonces& n : {nonces, swapped})
      for (const std::string& key : {kToken, kSecret}) {
        proofs.insert(tab_proof(key, mode, n));
        proofs.insert(host_proof(key, mode, n));
        made += 2;
      }
  proofs.insert(tab_secret(kToken, kHostNonce));
  proofs.insert(tab_secret(kToken, kTabNonce));
  made += 2;
  EXPECT_EQ(proofs.size(), static_cast<std::size_t>(made));
  for (const auto& proof : proofs) EXPECT_TRUE(is_hex64(proof)) << proof;
}

TEST(PageProof, TheWireFormIsSixtyFourLowerCaseHexCharacters) {
  struct Case {
    std::string text;
    bool hex64;
  };
  // The last row is 64 characters long with a NUL at the end, so a check that stopped at the
  // terminator would measure 63.
  const std::vector<Case> cases = {
      {kToken, true},
      {std::string(64, 'f'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
      {std::string(63, 'a') + "A", false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {std::string(63, 'a') + '\0', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_hex64(c.text), c.hex64);
  }
  auto a = random_hex64();
  auto b = random_hex64();
  // Has to be an ASSERT: the lines below dereference both results.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_hex64(*a));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace lindevar::shell
