/*
 * Checks how a device session is kept as two entries of a credential store, the secret alone and
 * the rest as JSON metadata. An in-memory store stands in for the real one and can be told to fail
 * one operation on one account. The tests persist, load or clear a session and then compare the
 * raw entries, the loaded session or both. The two entries belong together: a secret without
 * metadata is an error, while metadata without a secret counts as no session.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/memory_credential_store.hpp"
#include "session/session_storage.hpp"

namespace lindevar::session {
namespace {

using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Operation;

const std::string kService(kCredentialService);
const std::string kSecretAccount(kSecretEntry);
const std::string kMetadataAccount(kMetadataEntry);

// Its secret differs from that of pending_session(), so a store that held one session's secret
// with the other's metadata would show up in a comparison.
DeviceSession trusted_session() { return {.group_id = "group-old", .device_id = "device-old", .secret = "secret-old"}; }

// The new secret stands both in the attempt and in the session. Metadata leaves it out and loading
// fills both places from the secret entry, so differing values would not survive a round trip.
DeviceSession pending_session() {
  return {.pending = BootstrapAttempt{"request-new", "secret-new", "Desk", "windows"},
          .group_id = "group-old",
          .device_id = "device-old",
          .secret = "secret-new"};
}

class SessionStore : public testing::Test {
 protected:
  // ASSERT needs a void function, and a failure here leaves only this helper; the calling test
  // goes on.
  void store_session(const DeviceSession& session) {
    const auto stored = persist_session(store_, session);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }

  // What the next start would read.
  std::optional<DeviceSession> loaded() {
    auto session = load_stored_session(store_);
    EXPECT_TRUE(session.has_value()) << session.error();
    return session ? *session : std::nullopt;
  }

  // Reads the raw entry without going through load_stored_session; nullopt means absent, which is
  // different from an empty value.
  std::optional<std::string> entry(const std::string& account) {
    const auto entries = store_.contents();
    const auto it = entries.find({kService, account});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

  MemoryCredentialStore store_;
};

TEST_F(SessionStore, RoundTrips) {
  // Each session is written over the one before in the same store, so nothing of the earlier one
  // may remain. The last has an empty secret, which still counts as a stored session.
  for (const DeviceSession& session : {trusted_session(), pending_session(), DeviceSession{.secret = ""}}) {
    store_session(session);
    EXPECT_EQ(loaded(), session);
  }
  EXPECT_EQ(entry(kSecretAccount), "");
  EXPECT_EQ(store_.contents().size(), 2u);
}

TEST_F(SessionStore, WritesSecretAndMetadataEntries) {
  store_session(pending_session());
  EXPECT_EQ(entry(kSecretAccount), "secret-new");
  EXPECT_EQ(entry(kMetadataAccount), R"({"pending":{"request_id":"request-new","name":"Desk","platform":"windows"},)"
                                     R"("group_id":"group-old","device_id":"device-old","revoked":false})");
}

TEST_F(SessionStore, NothingStoredLoadsAsNothing) {
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_EQ(store_.calls(Op::read), 1u) << "metadata is not read without a secret";

  // Metadata without its secret is no session either.
  ASSERT_TRUE(store_.write(kService, kMetadataAccount, "not even JSON"));
  // The load ends at the missing secret; parsing this text would have given an error.
  EXPECT_EQ(loaded(), std::nullopt);
}

TEST_F(SessionStore, LoadFailures) {
  // An empty metadata text with metadata_stored set means the valid metadata of trusted_session().
  // The error for a missing entry is taken from the fixture's own empty store, so the test does
  // not fix its wording.
  const struct {
    std::string name;
    bool metadata_stored;
    std::optional<std::string> failing_read;  // account
    std::string metadata;
    std::string error;
  } cases[] = {
      {"secret read fails", true, kSecretAccount, "", "CREDENTIAL_STORE: locked"},
      {"metadata read fails", true, kMetadataAccount, "", "CREDENTIAL_STORE: locked"},
      {"metadata missing", false, std::nullopt, "",
       "CREDENTIAL_STORE: " + store_.read(kService, kMetadataAccount).error().text},
      {"bad metadata", true, std::nullopt, R"({"pending":null})", "CREDENTIAL_STORE: missing field `revoked`"},
      {"metadata not JSON", true, std::nullopt, "{",
       "CREDENTIAL_STORE: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    ASSERT_TRUE(store.write(kService, kSecretAccount, "secret"));
    if (c.metadata_stored) {
      const auto metadata = c.metadata.empty() ? session_metadata_json(trusted_session()) : c.metadata;
      ASSERT_TRUE(metadata.has_value());
      ASSERT_TRUE(store.write(kService, kMetadataAccount, *metadata));
    }
    if (c.failing_read) store.fail(Op::read, "locked", *c.failing_read);
    const auto session = load_stored_session(store);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), c.error);
  }
}

TEST_F(SessionStore, PersistWithoutSecretWritesNothing) {
  store_session(trusted_session());
  const auto entries = store_.contents();
  DeviceSession session = pending_session();
  // The attempt inside still has its secret; only the session's own one counts. The refusal has to
  // come before the first write, or the trusted session already stored would be damaged.
  session.secret.reset();
  const auto stored = persist_session(store_, session);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "CREDENTIAL_STORE: session has no secret");
  EXPECT_EQ(store_.contents(), entries);
}

// Whatever fails, the store afterwards holds one whole session: the previous one.
TEST_F(SessionStore, PersistFailuresKeepThePreviousSession) {
  // The secret is written before the metadata. A refused secret write leaves nothing to undo,
  // while a refused metadata write comes after the new secret is in place, so persist has to write
  // the old one back or, with nothing stored before, remove the new one.
  const struct {
    std::string name;
    std::optional<DeviceSession> previous;
    Op op;
    std::string account;
  } cases[] = {
      {"secret write fails", trusted_session(), Op::write, kSecretAccount},
      {"secret write fails, nothing stored", std::nullopt, Op::write, kSecretAccount},
      {"metadata write fails: previous secret restored", trusted_session(), Op::write, kMetadataAccount},
      {"metadata write fails: new secret removed", std::nullopt, Op::write, kMetadataAccount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    if (c.previous) {
      ASSERT_TRUE(persist_session(store, *c.previous));
    }
    const auto before = store.contents();

    store.fail(c.op, "store refused", c.account);
    const auto stored = persist_session(store, pending_session());
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "CREDENTIAL_STORE: store refused");

    store.heal();
    // Where nothing was stored before, a leftover secret would make later loads fail for lack of
    // metadata instead of reporting no session.
    EXPECT_EQ(store.contents(), before);
    const auto session = load_stored_session(store);
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(*session, c.previous);
  }
}

// A damaged secret can be neither loaded nor put back, so it is replaced as if there were none;
// otherwise no new session could be stored until a logout.
TEST_F(SessionStore, AnUnreadablePreviousSecretIsReplacedLikeAnAbsentOne) {
  const struct {
    std::string name;
    bool metadata_write_fails;
    std::optional<DeviceSession> loaded;
  } cases[] = {
      {"the new session is stored", false, pending_session()},
      {"metadata write fails: the new secret is removed", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    ASSERT_TRUE(persist_session(store, trusted_session()));
    const auto previous_metadata = store.contents().at({kService, kMetadataAccount});
    // Only reads of the secret fail; writing and removing it still work, which lets persist
    // replace it.
    store.fail(Op::read, "damaged", kSecretAccount);
    if (c.metadata_write_fails) store.fail(Op::write, "store refused", kMetadataAccount);

    const auto stored = persist_session(store, pending_session());
    store.heal();
    if (c.metadata_write_fails) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error(), "CREDENTIAL_STORE: store refused");
      // The old secret could not be read, so it cannot be put back; the old metadata left on its
      // own loads as no session.
      EXPECT_EQ(store.contents(), (MemoryCredentialStore::Entries{{{kService, kMetadataAccount}, previous_metadata}}));
    } else {
      EXPECT_TRUE(stored.has_value()) << stored.error();
    }
    const auto session = load_stored_session(store);
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(*session, c.loaded);
  }
}

TEST_F(SessionStore, ClearRemovesBoth) {
  store_session(pending_session());
  // Shares the service name, so clearing has to go by account and not by service.
  ASSERT_TRUE(store_.write(kService, "other-entry", "kept"));
  const auto cleared = clear_stored_session(store_);
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(store_.contents(), (MemoryCredentialStore::Entries{{{kService, "other-entry"}, "kept"}}));
  EXPECT_EQ(loaded(), std::nullopt);
}

TEST_F(SessionStore, ClearWithNothingStored) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto cleared = clear_stored_session(store_);
    EXPECT_TRUE(cleared.has_value()) << cleared.error();
  }
  EXPECT_EQ(store_.calls(Op::remove), 4u) << "both entries are tried even when the first is absent";

  // Only one of the two left behind.
  ASSERT_TRUE(store_.write(kService, kMetadataAccount, "{}"));
  // The text {} has no revoked field and could not be loaded, yet clearing succeeds all the same.
  EXPECT_TRUE(clear_stored_session(store_).has_value());
  EXPECT_TRUE(store_.contents().empty());
}

TEST_F(SessionStore, ClearFailures) {
  const struct {
    std::string failing;
    std::optional<std::string> secret_left;
    std::optional<std::string> metadata_left;
  } cases[] = {
      // The first failure ends the clearing: metadata stays.
      {kSecretAccount, "secret-old", session_metadata_json(trusted_session()).value()},
      {kMetadataAccount, std::nullopt, session_metadata_json(trusted_session()).value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    MemoryCredentialStore store;
    ASSERT_TRUE(persist_session(store, trusted_session()));
    store.fail(Op::remove, "denied", c.failing);
    const auto cleared = clear_stored_session(store);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(), "CREDENTIAL_STORE: denied");
    // The secret goes first. If its removal fails, the metadata is not tried, which gives one
    // call; if the metadata fails, the secret is already gone, which gives two, and what is left
    // no longer loads as a session.
    EXPECT_EQ(store.calls(Op::remove), c.failing == kSecretAccount ? 1u : 2u);
    const auto entries = store.contents();
    const auto value = [&](const std::string& account) -> std::optional<std::string> {
      const auto it = entries.find({kService, account});
      return it == entries.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(value(kSecretAccount), c.secret_left);
    EXPECT_EQ(value(kMetadataAccount), c.metadata_left);
  }
}

}  // namespace
}  // namespace lindevar::session
