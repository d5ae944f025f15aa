#include "platform/memory_credential_store.hpp"

#include <gtest/gtest.h>

#include "unit/platform/credential_store_contract.hpp"

namespace lindevar::platform {
namespace {

using Op = MemoryCredentialStore::Operation;

struct MemoryMaker {
  static std::optional<std::string> unavailable() { return std::nullopt; }
  static std::unique_ptr<CredentialStore> make() { return std::make_unique<MemoryCredentialStore>(); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, CredentialStoreContract, MemoryMaker);

// Runs one operation on the entry and reports its error, or nullopt when it succeeded.
std::optional<StoreError> call(MemoryCredentialStore& store, Op op, const std::string& service,
                               const std::string& account) {
  switch (op) {
    case Op::read:
      if (auto r = store.read(service, account); !r) return r.error();
      return std::nullopt;
    case Op::write:
      if (auto r = store.write(service, account, "new"); !r) return r.error();
      return std::nullopt;
    case Op::remove:
      if (auto r = store.remove(service, account); !r) return r.error();
      return std::nullopt;
  }
  return StoreError{false, "unknown operation"};
}

const std::pair<Op, const char*> kOps[] = {{Op::read, "read"}, {Op::write, "write"}, {Op::remove, "remove"}};

void expect_failure(MemoryCredentialStore& store, Op op, const std::string& service, const std::string& account,
                    const std::string& text) {
  const auto error = call(store, op, service, account);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->absent);
  EXPECT_EQ(error->text, text);
}

const MemoryCredentialStore::Entries kSeeded = {{{"Lindevar", "device-record"}, "{}"},
                                                {{"Lindevar", "device-secret"}, "old"}};

void seed(MemoryCredentialStore& store) {
  for (const auto& [key, text] : kSeeded) ASSERT_TRUE(store.write(key.first, key.second, text).has_value());
}

class MemoryStoreFailures : public ::testing::Test {
 protected:
  void SetUp() override { seed(store_); }

  MemoryCredentialStore store_;
};

TEST(MemoryStore, InjectedFailureHitsEveryLaterCallOfThatOperationOnly) {
  for (const auto& [op, name] : kOps) {
    SCOPED_TRACE(name);
    MemoryCredentialStore store;
    seed(store);
    const std::string text = std::string("Keyring is locked during ") + name;
    store.fail(op, text);
    // Existing and missing entries alike, and not only the first call; nothing changes.
    for (const char* account : {"device-secret", "device-secret", "never-written"}) {
      SCOPED_TRACE(account);
      expect_failure(store, op, "Lindevar", account, text);
    }
    EXPECT_EQ(store.contents(), kSeeded);

    // In the order read, write, remove each of the others succeeds on an existing entry.
    for (const auto& [other, other_name] : kOps) {
      if (other == op) continue;
      SCOPED_TRACE(std::string("then ") + other_name);
      const auto error = call(store, other, "Lindevar", "device-record");
      EXPECT_FALSE(error.has_value()) << error->text;
    }

    store.heal();
    const auto healed = call(store, op, "Lindevar", "device-secret");
    EXPECT_FALSE(healed.has_value()) << healed->text;
  }
}

TEST_F(MemoryStoreFailures, FailureForOneAccountLeavesTheOthersWorkingInEveryService) {
  store_.fail(Op::read, "Access denied", "device-secret");
  expect_failure(store_, Op::read, "Lindevar", "device-secret", "Access denied");
  const auto elsewhere = store_.read("Other", "device-secret");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().text, "Access denied");

  const auto other = store_.read("Lindevar", "device-record");
  ASSERT_TRUE(other.has_value()) << other.error().text;
  EXPECT_EQ(*other, "{}");
  EXPECT_TRUE(store_.write("Lindevar", "device-secret", "new").has_value());
}

TEST_F(MemoryStoreFailures, AccountFailureWinsOverTheGeneralOneAndHealClearsBoth) {
  store_.fail(Op::write, "Disk full");
  store_.fail(Op::write, "Access denied", "device-secret");
  expect_failure(store_, Op::write, "Lindevar", "device-secret", "Access denied");
  expect_failure(store_, Op::write, "Lindevar", "device-record", "Disk full");
  store_.fail(Op::write, "Still denied", "device-secret");
  expect_failure(store_, Op::write, "Lindevar", "device-secret", "Still denied");
  EXPECT_EQ(store_.contents(), kSeeded);

  store_.heal();
  ASSERT_TRUE(store_.write("Lindevar", "device-secret", "new").has_value());
  ASSERT_TRUE(store_.write("Lindevar", "device-record", "[]").has_value());
  EXPECT_EQ(store_.contents(), (MemoryCredentialStore::Entries{{{"Lindevar", "device-record"}, "[]"},
                                                               {{"Lindevar", "device-secret"}, "new"}}));
}

TEST(MemoryStore, CountsCallsPerOperationFailedOnesIncluded) {
  MemoryCredentialStore store;
  (void)store.write("S", "a", "x");
  (void)store.read("S", "a");
  (void)store.read("S", "missing");
  store.fail(Op::read, "boom");
  (void)store.read("S", "a");
  (void)store.remove("S", "a");
  EXPECT_EQ(store.calls(Op::write), 1u);
  EXPECT_EQ(store.calls(Op::read), 3u);
  EXPECT_EQ(store.calls(Op::remove), 1u);
}

TEST(MemoryStore, ContentsIsASnapshot) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.write("S", "a", "1").has_value());
  const auto snapshot = store.contents();
  ASSERT_TRUE(store.write("S", "b", "2").has_value());
  EXPECT_EQ(snapshot, (MemoryCredentialStore::Entries{{{"S", "a"}, "1"}}));
  EXPECT_EQ(store.contents().size(), 2u);
}

TEST(MemoryStore, KeepsTextsWithNulCharacters) {
  MemoryCredentialStore store;
  const std::string text("a\0b", 3);
  ASSERT_TRUE(store.write("S", "a", text).has_value());
  const auto got = store.read("S", "a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, text);
}

}  // namespace
}  // namespace lindevar::platform
