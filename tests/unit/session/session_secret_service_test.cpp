// The stored session against the real Secret Service, run inside a private, throw-away keyring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/secret_service_store.hpp"
#include "session/session_storage.hpp"

namespace lindevar::session {
namespace {

TEST(SessionOverSecretService, PersistLoadAndClearRoundTrip) {
  // Skipped before any keyring is touched unless the variable is exactly 1, because the test
  // clears and overwrites the stored session.
  const char* flag = std::getenv("LINDEVAR_SECRET_SERVICE_TESTS");
  if (!flag || std::string_view(flag) != "1") GTEST_SKIP() << "runs only inside tests/support/with_secret_service.sh";
  platform::SecretServiceStore store;
  ASSERT_TRUE(clear_stored_session(store));

  DeviceSession pending;
  auto attempt = begin_bootstrap_attempt(pending, "  Ноутбук  ", kPlatform);
  ASSERT_TRUE(attempt);
  // persist_session refuses a session without a secret, so this also shows that beginning the
  // attempt has set one on the session.
  ASSERT_TRUE(persist_session(store, pending));
  auto loaded = load_stored_session(store);
  // Two levels to check: first an error from the store, then a store that holds no session.
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, pending) << "the attempt comes back with its secret, so a retry resends the same request";

  DeviceSession trusted = pending;
  ASSERT_TRUE(apply_bootstrap(trusted, json::parse_document(R"({"groupId":"g","device":{"id":"d"}})").value()));
  trusted.revoked = true;
  // Replaces the entries of the pending session; otherwise the load below would still return the
  // earlier state.
  ASSERT_TRUE(persist_session(store, trusted));
  loaded = load_stored_session(store);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, trusted);
  EXPECT_EQ(status_snapshot(**loaded, kPlatform).status, "revoked");

  ASSERT_TRUE(clear_stored_session(store));
  ASSERT_TRUE(clear_stored_session(store)) << "clearing twice is fine";
  loaded = load_stored_session(store);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded) << "nothing stored after logout";
}

}  // namespace
}  // namespace lindevar::session
