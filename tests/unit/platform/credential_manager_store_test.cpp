/*
 * Runs the shared store contract against CredentialManagerStore, then checks what the contract
 * cannot see: the entries as Windows holds them. The fixture reads and plants entries through
 * CredReadW and CredWriteW, so a mistake the store makes alike in writing and in reading still
 * shows. Tests take their names from account(), which notes each one for TearDown to delete.
 */
#include "platform/windows/credential_manager_store.hpp"

#include <gtest/gtest.h>

#include "unit/platform/credential_store_contract.hpp"

// windows.h must come first: wincred.h relies on its types.
#include <windows.h>

#include <wincred.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lindevar::platform {
namespace {

// Returning nullopt from unavailable() means the contract tests are not skipped for this store.
struct CredentialManagerMaker {
  static std::optional<std::string> unavailable() { return std::nullopt; }
  static std::unique_ptr<CredentialStore> make() { return std::make_unique<CredentialManagerStore>(); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(CredentialManager, CredentialStoreContract, CredentialManagerMaker);

using Bytes = std::vector<std::uint8_t>;

// A credential as Windows holds it.
struct Raw {
  DWORD type = 0;
  DWORD persist = 0;
  std::wstring target;
  std::wstring user;
  Bytes blob;
};

// Turns each char into one wchar_t without decoding, so it is right for ASCII only. The account
// and service names given to it here are ASCII.
std::wstring widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The text's bytes as UTF-16LE, for building expectations from code units.
Bytes little_endian(std::u16string_view units) {
  Bytes out;
  for (char16_t u : units) {
    // Mask and shift put the low byte first whatever the machine's own order: 0x20AC gives AC,
    // then 20.
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// A refusal must not look like a missing entry, or a caller would believe nothing is stored. An
// ASSERT in here ends only this helper, so the calling test goes on after a failure.
template <typename T>
void expect_refused(const StoreResult<T>& got) {
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().absent) << got.error().text;
  EXPECT_NE(got.error().text, "");
  EXPECT_NE(got.error().text, kAbsentText);
}

// Looks at and plants entries with the Windows functions directly, as another program would, under
// a service name no other run uses.
class CredentialManagerEntries : public ::testing::Test {
 protected:
  void TearDown() override {
    // Deletes through Windows and not through the store, so cleaning up does not depend on the
    // code under test. The result is ignored because a test may have removed its entry already.
    for (const std::string& account : accounts_) (void)CredDeleteW(target(account).c_str(), CRED_TYPE_GENERIC, 0);
  }

  // A fresh account, removed again after the test.
  std::string account(std::string_view name = "device-secret") {
    // The count so far keeps names apart within a test: the first call gives device-secret-0, a
    // second one with "foreign" gives foreign-1. The name is noted before anything is written, so
    // an entry is cleaned up even if the test stops early.
    accounts_.push_back(std::string(name) + "-" + std::to_string(accounts_.size()));
    return accounts_.back();
  }

  // Account first, then a dot, then the service. The store has to build the same name, or read_raw
  // will not find what it wrote.
  std::wstring target(const std::string& account) const { return widen(account + "." + service_); }

  std::optional<Raw> read_raw(const std::string& account) const {
    PCREDENTIALW c = nullptr;
    // Any failure gives nullopt, not just a missing entry.
    if (!CredReadW(target(account).c_str(), CRED_TYPE_GENERIC, 0, &c)) return std::nullopt;
    // Everything is copied before CredFree, because the pointers lead into the block it releases.
    // A null name becomes empty text, as a wstring cannot be built from a null pointer.
    Raw raw{c->Type, c->Persist, c->TargetName != nullptr ? c->TargetName : L"",
            c->UserName != nullptr ? c->UserName : L"",
            Bytes(c->CredentialBlob, c->CredentialBlob + c->CredentialBlobSize)};
    CredFree(c);
    return raw;
  }

  void write_raw(const std::string& account, const std::wstring& user, Bytes blob, DWORD persist) const {
    // CREDENTIALW takes pointers to non-const characters, hence the local copies. They have to
    // live until CredWriteW returns.
    std::wstring name = target(account);
    std::wstring user_name = user;
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = name.data();
    c.UserName = user_name.data();
    c.CredentialBlobSize = static_cast<DWORD>(blob.size());
    c.CredentialBlob = blob.empty() ? nullptr : blob.data();
    c.Persist = persist;
    ASSERT_TRUE(CredWriteW(&c, 0)) << GetLastError();
  }

  void expect_text(const std::string& account, std::string_view text) {
    const auto got = store_.read(service_, account);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, text);
  }

  CredentialManagerStore store_;
  // Each test has its own fixture object, so the number is drawn anew for each test.
  const std::string service_ = "LindevarTest." + std::to_string(std::random_device{}());

 private:
  std::vector<std::string> accounts_;
};

TEST_F(CredentialManagerEntries, WritesAGenericLocalMachineCredentialOfUtf16LeWithoutATerminator) {
  // this-> is needed because the new variable already hides the method of the same name in its own
  // initializer.
  const std::string account = this->account();
  ASSERT_TRUE(store_.write(service_, account, "é€😀").has_value());
  const auto raw = read_raw(account);
  ASSERT_TRUE(raw.has_value()) << "no credential named " << account << "." << service_;
  EXPECT_EQ(raw->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_TRUE(raw->target == widen(account + "." + service_));
  EXPECT_TRUE(raw->user == widen(account));
  EXPECT_EQ(raw->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  // é is the unit 00E9 and € is 20AC. 😀 is U+1F600: less 0x10000 that leaves 0xF600, whose upper
  // ten bits make D83D and lower ten DE00. That is eight bytes, with no 00 00 after them.
  EXPECT_EQ(raw->blob, (Bytes{0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
  expect_text(account, "é€😀");

  // An empty text must leave an entry with an empty blob, not remove the entry.
  ASSERT_TRUE(store_.write(service_, account, "").has_value());
  const auto emptied = read_raw(account);
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->blob, Bytes{});
  EXPECT_EQ(emptied->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
}

TEST_F(CredentialManagerEntries, CodePointsAtTheEdgesOfEachEncodingLengthMapToTheirUnits) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  // The rows pair the last code point of one length with the first of the next: U+07FF takes two
  // bytes in UTF-8, U+0800 three. U+D7FF and U+E000 enclose the surrogates, and U+10000 is the
  // first to need two units. Strings with a NUL give their length, or they would end at it.
  const Case cases[] = {
      {"NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"U+007F, U+0080", "\x7F\xC2\x80", u"\u007F\u0080"},
      {"U+07FF, U+0800", "\xDF\xBF\xE0\xA0\x80", u"\u07FF\u0800"},
      {"U+D7FF, U+E000", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
      {"U+FFFF, U+10000", "\xEF\xBF\xBF\xF0\x90\x80\x80", u"\uFFFF\U00010000"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  const std::string account = this->account();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.write(service_, account, c.utf8).has_value());
    const auto raw = read_raw(account);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->blob, little_endian(c.utf16));
    expect_text(account, c.utf8);
  }
}

TEST_F(CredentialManagerEntries, AnotherProgramsEntryIsReadThenReplacedAsOursThenRemoved) {
  const std::string account = this->account();
  // The user and the persistence differ from what the store writes, so the checks below can tell
  // that both were replaced along with the text.
  write_raw(account, L"someone else", little_endian(u"from elsewhere \U0001F511"), CRED_PERSIST_ENTERPRISE);
  expect_text(account, "from elsewhere 🔑");

  ASSERT_TRUE(store_.write(service_, account, "ours").has_value());
  const auto raw = read_raw(account);
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->user == widen(account));
  EXPECT_EQ(raw->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(raw->blob, little_endian(u"ours"));

  ASSERT_TRUE(store_.remove(service_, account).has_value());
  EXPECT_FALSE(read_raw(account).has_value());
}

TEST_F(CredentialManagerEntries, AStoredBlobThatIsNotUtf16ReadsAsAnErrorAndStaysRemovable) {
  struct Case {
    const char* name;
    Bytes blob;
  };
  // Read low byte first, 3D D8 is the high surrogate D83D and 00 DE the low surrogate DE00.
  const Case cases[] = {
      {"odd number of bytes", {0x61, 0x00, 0x62}},
      {"a single byte", {0x61}},
      {"high surrogate at the end", {0x61, 0x00, 0x3D, 0xD8}},
      {"low surrogate alone", {0x00, 0xDE, 0x61, 0x00}},
      {"high surrogate before a letter", {0x3D, 0xD8, 0x61, 0x00}},
      {"pair in the wrong order", {0x00, 0xDE, 0x3D, 0xD8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = this->account("foreign");
    write_raw(account, widen(account), c.blob, CRED_PERSIST_LOCAL_MACHINE);
    const auto got = store_.read(service_, account);
    expect_refused(got);
    // expect_refused cannot end this test, so the error is touched only if there is one.
    if (!got) {
      EXPECT_NE(got.error().text.find("UTF-16"), std::string::npos) << got.error().text;
    }
    // Reading leaves the entry as it was; removing it works.
    const auto raw = read_raw(account);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->blob, c.blob);
    EXPECT_TRUE(store_.remove(service_, account).has_value());
    EXPECT_FALSE(read_raw(account).has_value());
  }
}

TEST_F(CredentialManagerEntries, NamesAndTextsThatAreNotUtf8AreRefusedAndChangeNothing) {
  // The NUL row must stay first, as the loop treats index 0 apart. The last literal is split
  // because the "a" would otherwise be read as a further hex digit of \x82.
  const std::string bad[] = {
      std::string("a\0b", 3),    // NUL is a character of a text, but cannot be part of a name
      "\xC0\xAF",                // overlong '/'
      "\xE0\x80\xAF",            // overlong in three bytes
      "\xF0\x8F\xBF\xBF",        // overlong in four bytes
      "\xED\xA0\x80",            // an encoded surrogate
      "\xF4\x90\x80\x80",        // past U+10FFFF
      "\xE2\x82",                // cut off
      "ok\x80",                  // a stray continuation byte
      "\xFF",                    // never in UTF-8
      "\xE2\x82" "a",            // lead byte followed by a non-continuation
  };
  const std::string account = this->account();
  ASSERT_TRUE(store_.write(service_, account, "kept").has_value());
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(i);
    // A NUL is allowed in a text, so row 0 is tried as a name only.
    if (i > 0) {
      expect_refused(store_.write(service_, account, bad[i]));
      expect_text(account, "kept");
    }
    expect_refused(store_.write(bad[i], account, "x"));
    expect_refused(store_.write(service_, bad[i], "x"));
    expect_refused(store_.read(bad[i], account));
    expect_refused(store_.read(service_, bad[i]));
    expect_refused(store_.remove(bad[i], account));
    expect_refused(store_.remove(service_, bad[i]));
  }
  expect_text(account, "kept");
}

TEST_F(CredentialManagerEntries, TextsUpTo2560BytesAsUtf16AreKeptLongerOnesRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  };
  // The limit counts bytes after conversion to UTF-16. 1280 ASCII characters make 2560 and fit,
  // 1281 make 2562 and do not. 640 keys at four bytes each also make 2560, and one more "a" is too
  // much.
  std::string euros;
  for (int i = 0; i < 1280; ++i) euros += "€";  // 3840 bytes as UTF-8, 2560 as UTF-16
  std::string keys;
  for (int i = 0; i < 640; ++i) keys += "🔑";  // two UTF-16 units each
  const Case cases[] = {
      {"1280 ASCII", std::string(1280, 'a'), true},
      {"1281 ASCII", std::string(1281, 'a'), false},
      {"1280 three-byte characters", euros, true},
      {"640 surrogate pairs", keys, true},
      {"640 surrogate pairs and one more unit", keys + "a", false},
  };
  const std::string account = this->account();
  ASSERT_TRUE(store_.write(service_, account, "before").has_value());
  // Holds the last text that fitted, since a refused write must leave the earlier one in place:
  // after the 1281 row the 1280 letters are still read back.
  std::string expected = "before";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = store_.write(service_, account, c.text);
    if (c.fits) {
      ASSERT_TRUE(written.has_value()) << written.error().text;
      expected = c.text;
    } else {
      expect_refused(written);
    }
    expect_text(account, expected);
  }
}

// A name too long for any Credential Manager makes Windows itself refuse, and the text carries its
// error code and message.
TEST_F(CredentialManagerEntries, WindowsFailuresCarryTheErrorCodeAndMessage) {
  const std::string service(40000, 's');
  const auto written = store_.write(service, "device-secret", "x");
  ASSERT_FALSE(written.has_value());
  (void)CredDeleteW(widen("device-secret." + service).c_str(), CRED_TYPE_GENERIC, 0);
  EXPECT_FALSE(written.error().absent);
  const std::string& text = written.error().text;
  const std::string prefix = "The Credential Manager could not store the credential: ";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
  const std::string rest = text.substr(prefix.size());
  // For a rest of "87: text" this is 2, the place of the colon. 0 would mean there is no code, and
  // npos that nothing follows it. npos is also greater than 0, so it needs its own check.
  const std::size_t digits = rest.find_first_not_of("0123456789");
  ASSERT_GT(digits, 0u) << text;
  ASSERT_NE(digits, std::string::npos) << text;
  EXPECT_EQ(rest.substr(digits, 2), ": ") << text;
  EXPECT_GT(rest.size(), digits + 2) << "no message: " << text;
  // System messages from Windows usually end in a line break, which must not reach the error text.
  EXPECT_EQ(rest.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(rest.back(), ' ') << text;
}

}  // namespace
}  // namespace lindevar::platform
