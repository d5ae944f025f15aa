#include "platform/linux/secret_service_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "unit/platform/credential_store_contract.hpp"

namespace lindevar::platform {
namespace {

// A real keyring is only touched when the caller says it is a throw-away one.
std::optional<std::string> keyring_unavailable() {
  const char* flag = std::getenv("LINDEVAR_SECRET_SERVICE_TESTS");
  if (flag != nullptr && std::string_view(flag) == "1") return std::nullopt;
  return "needs a throw-away keyring: run under tests/support/with_secret_service.sh "
         "(it sets LINDEVAR_SECRET_SERVICE_TESTS=1)";
}

struct SecretServiceMaker {
  static std::optional<std::string> unavailable() { return keyring_unavailable(); }
  static std::unique_ptr<CredentialStore> make() { return std::make_unique<SecretServiceStore>(); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(SecretService, CredentialStoreContract, SecretServiceMaker);

struct Ran {
  int status = -1;  // exit code, or -1 when the program did not exit normally
  std::string output;
};

int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// Runs a shell command, collecting what it prints.
Ran run(const std::string& command) {
  Ran result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
  result.status = exit_code(pclose(pipe));
  return result;
}

// Runs a shell command with `input` on its standard input.
int run_with_input(const std::string& command, std::string_view input) {
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return -1;
  std::fwrite(input.data(), 1, input.size(), pipe);
  return exit_code(pclose(pipe));
}

// Checks the layout other programs rely on, using secret-tool as the other program.
class SecretToolSeesTheSameItems : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = keyring_unavailable()) GTEST_SKIP() << *why;
    if (run("command -v secret-tool >/dev/null").status != 0) GTEST_SKIP() << "secret-tool is not installed";
    account_ = "device-secret-" + std::to_string(std::random_device{}());
  }

  void TearDown() override {
    if (!account_.empty()) (void)run("secret-tool clear service Lindevar account " + account_);
  }

  Ran lookup() { return run("secret-tool lookup service Lindevar account " + account_); }

  static int count_items(const std::string& listing) {
    int n = 0;
    for (std::size_t at = listing.find("\nsecret = "); at != std::string::npos;
         at = listing.find("\nsecret = ", at + 1)) {
      ++n;
    }
    return n;
  }

  // What `secret-tool search --all` prints for the item(s), one "key = value" line each.
  std::string search() { return run("secret-tool search --all service Lindevar account " + account_ + " 2>&1").output; }

  SecretServiceStore store_;
  std::string account_;
};

TEST_F(SecretToolSeesTheSameItems, WhatWeWriteSecretToolLooksUp) {
  const std::string text = R"({"device_id":"3f2b","name":"Grüße"})";
  ASSERT_TRUE(store_.write("Lindevar", account_, text).has_value());
  const Ran found = lookup();
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.output, text);
  EXPECT_NE(search().find("label = Lindevar " + account_ + "\n"), std::string::npos) << search();
}

TEST_F(SecretToolSeesTheSameItems, WhatSecretToolStoredWeReadReplaceAndRemove) {
  ASSERT_EQ(
      run_with_input("secret-tool store --label=elsewhere service Lindevar account " + account_, "from elsewhere"), 0);
  const auto read = store_.read("Lindevar", account_);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, "from elsewhere");

  // Replacing leaves one item, so no reader can come upon the old text.
  ASSERT_TRUE(store_.write("Lindevar", account_, "ours").has_value());
  EXPECT_EQ(lookup().output, "ours");
  const auto reread = store_.read("Lindevar", account_);
  ASSERT_TRUE(reread.has_value()) << reread.error().text;
  EXPECT_EQ(*reread, "ours");
  const std::string items = search();
  EXPECT_EQ(count_items(items), 1) << items;

  ASSERT_TRUE(store_.remove("Lindevar", account_).has_value());
  const Ran gone = lookup();
  EXPECT_NE(gone.status, 0);
  EXPECT_EQ(gone.output, "");
  EXPECT_EQ(count_items(search()), 0) << search();
}

TEST(SecretServiceStore, RefusesWhatItCannotKeepRatherThanCuttingItShort) {
  if (auto why = keyring_unavailable()) GTEST_SKIP() << *why;
  SecretServiceStore store;
  const std::string service = "LindevarTest.Refuses." + std::to_string(std::random_device{}());

  const auto nul_text = store.write(service, "a", std::string("before\0after", 12));
  ASSERT_FALSE(nul_text.has_value());
  EXPECT_FALSE(nul_text.error().absent);
  EXPECT_TRUE(store.read(service, "a").error().absent);

  for (const std::string& bad : {std::string("\xff\xfe"), std::string("a\0b", 3)}) {
    const auto as_service = store.write(bad, "a", "x");
    ASSERT_FALSE(as_service.has_value());
    EXPECT_FALSE(as_service.error().absent);
    const auto as_account = store.read(service, bad);
    ASSERT_FALSE(as_account.has_value());
    EXPECT_FALSE(as_account.error().absent);
    const auto removing = store.remove(service, bad);
    ASSERT_FALSE(removing.has_value());
    EXPECT_FALSE(removing.error().absent);
  }
}

// Telling "no entry" from "no store" matters to callers: the first means pairing again. This needs
// no keyring, so it always runs, in a fresh process whose bus address leads nowhere.
TEST(SecretServiceStore, UnreachableServiceFailsWithoutClaimingTheEntryIsAbsent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lindevar-test-bus", 1);
        SecretServiceStore store;
        const auto read = store.read("Lindevar", "device-secret");
        const auto write = store.write("Lindevar", "device-secret", "x");
        const auto removed = store.remove("Lindevar", "device-secret");
        const bool ok = !read && !read.error().absent && !read.error().text.empty() && !write &&
                        !write.error().absent && !removed && !removed.error().absent;
        if (!read) std::fprintf(stderr, "read: %s\n", read.error().text.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lindevar::platform
