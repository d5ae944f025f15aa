/*
 * SetUp gets a store from the maker or skips the test, and the tests then work through the
 * CredentialStore interface alone. Entries are noted in written_, by write() or by remember(), and
 * TearDown removes them. service() builds names from the running test and a number drawn once per
 * process, so tests can share one real store.
 */
#pragma once

// What every CredentialStore must do, as a typed test suite. A test program instantiates it with a
// maker type that has
//   static std::optional<std::string> unavailable();  // why the store cannot be tested here, if so
//   static std::unique_ptr<CredentialStore> make();

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/credential_store.hpp"

namespace lindevar::platform {

// Compared word for word by expect_absent, for reads and removes alike, so a store must report a
// missing entry with exactly this text.
inline constexpr std::string_view kAbsentText = "No matching entry found in secure storage";

template <typename Maker>
class CredentialStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from here, so store_ stays null and the test body does not run.
    if (auto why = Maker::unavailable()) GTEST_SKIP() << *why;
    store_ = Maker::make();
  }

  // Leaves a shared store (a real keyring) as it was found.
  void TearDown() override {
    // TearDown runs even after a skip, when there is no store to clean.
    if (!store_) return;
    // The result is ignored because a test may have removed the entry itself.
    for (const auto& [service, account] : written_) (void)store_->remove(service, account);
  }

  // A service name no other test, nor another run of this one in parallel, uses.
  static std::string service(std::string_view suffix = "") {
    // Set only while a test runs, so service() cannot be called outside one. Calls with the same
    // suffix in one test give the same name.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("LindevarTest.") + info->test_suite_name() + "." + info->name() + "." +
           std::to_string(unique_process_number()) + std::string(suffix);
  }

  StoreResult<void> write(const std::string& service, const std::string& account, std::string_view text) {
    // Noted before the write, so that an entry is removed even if the write stores something and
    // then reports an error.
    remember(service, account);
    return store_->write(service, account, text);
  }

  // Marks an entry for removal after the test.
  void remember(const std::string& service, const std::string& account) { written_.emplace(service, account); }

  void expect_text(const std::string& service, const std::string& account, std::string_view text) {
    const auto got = store_->read(service, account);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, text);
  }

  // A template because read and remove return different result types. Both the flag and the text
  // must say that the entry is missing.
  template <typename T>
  static void expect_absent(const StoreResult<T>& got) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().absent) << got.error().text;
    EXPECT_EQ(got.error().text, kAbsentText);
  }

  std::unique_ptr<CredentialStore> store_;

 private:
  static unsigned unique_process_number() {
    // Static, so the number is drawn once and service() gives a stable name throughout the
    // process.
    static const unsigned n = std::random_device{}();
    return n;
  }

  std::set<std::pair<std::string, std::string>> written_;
};

TYPED_TEST_SUITE_P(CredentialStoreContract);

TYPED_TEST_P(CredentialStoreContract, TextsRoundTripExactly) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "hello"},
      {"non-ASCII UTF-8", "Grüße aus Zürich — 東京 🔑 ñ"},
      {"43-character Base64 secret", "q86wCvXYaRUonq5BQVH7bXmI2lP0PdzPj12wBgNApVS"},
      {"JSON", R"({"device_id":"3f2b","name":"Desk \"A\"","paired":true,"keys":[1,2,3]})"},
      {"multi-line with spaces", "  first line\n\tsecond line  \n"},
      {"empty", ""},
  };
  // Guards the index as well as the length: the secret must stay the third row. 32 bytes are 256
  // bits, which at six bits a character take 43 characters without padding.
  ASSERT_EQ(std::string(cases[2].text).size(), 43u);
  const std::string service = this->service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name is also the account, so the rows are separate entries, and names with spaces
    // are tried too.
    const auto written = this->write(service, c.name, c.text);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    this->expect_text(service, c.name, c.text);
  }
}

TYPED_TEST_P(CredentialStoreContract, OverwriteReplacesTheText) {
  const std::string service = this->service();
  ASSERT_TRUE(this->write(service, "device-secret", "a first text that is rather long").has_value());
  // Shorter than the first text, so any of the old text left behind it would show.
  ASSERT_TRUE(this->write(service, "device-secret", "short").has_value());
  this->expect_text(service, "device-secret", "short");
  ASSERT_TRUE(this->write(service, "device-secret", "").has_value());
  // An entry with an empty text is still present and must not read as absent.
  this->expect_text(service, "device-secret", "");
}

TYPED_TEST_P(CredentialStoreContract, NeverWrittenEntryIsAbsent) {
  this->expect_absent(this->store_->read(this->service(), "never-written"));
}

TYPED_TEST_P(CredentialStoreContract, RemoveMakesTheEntryAbsentAndASecondRemoveSaysSo) {
  const std::string service = this->service();
  ASSERT_TRUE(this->write(service, "device-secret", "s3cret").has_value());
  const auto first = this->store_->remove(service, "device-secret");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  this->expect_absent(this->store_->read(service, "device-secret"));
  // Removing what is not there is an error with absent set, not a success.
  this->expect_absent(this->store_->remove(service, "device-secret"));
  this->expect_absent(this->store_->remove(service, "never-written"));
}

TYPED_TEST_P(CredentialStoreContract, AccountsAndServicesAreIndependent) {
  // With S for the common part, the last two keys are S-onex with y and S-one with xy. Both join
  // to S-onexy, so a store that ran the names together with nothing between them would mix them
  // up.
  const std::string one = this->service("-one");
  const std::string two = this->service("-two");
  // The last two differ only in where service ends and account begins.
  const std::pair<std::string, std::string> keys[] = {
      {one, "device-secret"}, {one, "device-record"}, {two, "device-secret"}, {one + "x", "y"}, {one, "xy"},
  };
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    ASSERT_TRUE(this->write(keys[i].first, keys[i].second, "text " + std::to_string(i)).has_value());
  }
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    SCOPED_TRACE(keys[i].first + " / " + keys[i].second);
    this->expect_text(keys[i].first, keys[i].second, "text " + std::to_string(i));
  }

  ASSERT_TRUE(this->store_->remove(one, "device-secret").has_value());
  this->expect_absent(this->store_->read(one, "device-secret"));
  // Starts at 1 because entry 0 has just been removed. The others must be untouched.
  for (std::size_t i = 1; i < std::size(keys); ++i) {
    SCOPED_TRACE(keys[i].first + " / " + keys[i].second);
    this->expect_text(keys[i].first, keys[i].second, "text " + std::to_string(i));
  }
}

TYPED_TEST_P(CredentialStoreContract, ThreadsUsingTheirOwnAccountsDoNotDisturbEachOther) {
  const std::string service = this->service();
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  // Done before the threads start, as written_ has no lock. For the same reason the threads call
  // store_->write and not the fixture's write().
  for (int t = 0; t < kThreads; ++t) this->remember(service, "account-" + std::to_string(t));

  // One slot for each thread, made in advance, so the threads share no string and need no lock.
  std::vector<std::string> problems(kThreads);
  {
    // The jthreads join when this block ends, so problems is complete before it is checked below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string account = "account-" + std::to_string(t);
        for (int round = 0; round < kRounds && problems[t].empty(); ++round) {
          const std::string text = account + " round " + std::to_string(round);
          // Each round writes, reads back, removes and reads again. The first step to fail fills
          // the slot, which also ends that thread's loop.
          if (auto w = this->store_->write(service, account, text); !w) {
            problems[t] = "write: " + w.error().text;
          } else if (auto r = this->store_->read(service, account); !r || *r != text) {
            problems[t] = "read back: " + (r ? *r : r.error().text);
          } else if (auto d = this->store_->remove(service, account); !d) {
            problems[t] = "remove: " + d.error().text;
          } else if (auto gone = this->store_->read(service, account); gone || !gone.error().absent) {
            problems[t] = "still there after remove";
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
}

// A new TYPED_TEST_P must be added to this list, which has to come after the tests it names.
REGISTER_TYPED_TEST_SUITE_P(CredentialStoreContract, TextsRoundTripExactly, OverwriteReplacesTheText,
                            NeverWrittenEntryIsAbsent, RemoveMakesTheEntryAbsentAndASecondRemoveSaysSo,
                            AccountsAndServicesAreIndependent, ThreadsUsingTheirOwnAccountsDoNotDisturbEachOther);

}  // namespace lindevar::platform
