// The stored session against the real Credential Manager (Wine's in the cross build). It writes the
// program's own entries, so CTest gives it a Wine prefix of its own.
#include <gtest/gtest.h>

// windows.h must come first: wincred.h relies on its types.
#include <windows.h>

#include <wincred.h>

#include <string>
#include <vector>

#include "platform/windows/credential_manager_store.hpp"
#include "session/session_storage.hpp"

namespace lindevar::session {
namespace {

class SessionOverCredentialManager : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clear_stored_session(store_)); }
  void TearDown() override { (void)clear_stored_session(store_); }

  // What another program, or a write cut short, may leave under the secret's name.
  static void plant_secret_blob(std::vector<BYTE> blob) {
    std::wstring target = L"device-secret.Lindevar";
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = target.data();
    c.CredentialBlobSize = static_cast<DWORD>(blob.size());
    c.CredentialBlob = blob.data();
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&c, 0)) << GetLastError();
  }

  platform::CredentialManagerStore store_;
};

TEST_F(SessionOverCredentialManager, ADamagedSecretIsReplacedByTheNextSession) {
  const struct {
    const char* name;
    std::vector<BYTE> blob;
  } cases[] = {
      {"odd number of bytes", {0x61, 0x00, 0x62}},
      {"unpaired surrogate", {0x61, 0x00, 0x3D, 0xD8}},
  };
  const DeviceSession trusted{.group_id = "g", .device_id = "d", .secret = "old-secret"};
  DeviceSession pending = trusted;
  ASSERT_TRUE(begin_bootstrap_attempt(pending, "Desk", kPlatform));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persist_session(store_, trusted));
    plant_secret_blob(c.blob);
    const auto damaged = load_stored_session(store_);
    ASSERT_FALSE(damaged.has_value()) << "the planted entry is not the one the session reads";

    const auto stored = persist_session(store_, pending);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    const auto loaded = load_stored_session(store_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, pending);
  }
}

}  // namespace
}  // namespace lindevar::session
