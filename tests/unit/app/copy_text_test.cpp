// copy_text through the real shell callbacks: the window `main` owns the write, and the clipboard
// is the process's own (the emulation on Linux, the real one under Wine).
#include "clipboard/clipboard_access.hpp"
#include "platform/win32/win32_api.hpp"
#include "unit/app/app_fixture.hpp"
#ifndef _WIN32
#include "platform/win32/emulated_win32.hpp"
#endif

namespace lindevar::testing {
namespace {

// The text is outside ASCII, so a wrong conversion on the way to the clipboard and back would
// show. kind is an extra field that the command accepts and leaves out of the marker.
const json::Json kTransfer = {
    {"id", "t-1"}, {"text", "Привет, мир"}, {"expiresAt", "2030-01-01T00:15:00Z"}, {"kind", "text"}};

struct Read {
  std::string text;
  std::optional<std::string> marker;
};
// Reads the clipboard directly, not through a command, so the tests see what was really written.
// The strings are copied out because the reader ends with this function. A failed read gives
// nullopt.
std::optional<Read> read_clipboard() {
  clipboard::ClipboardReader reader;
  auto snapshot = clipboard::read_clipboard_snapshot(platform::win32::system_api(), reader);
  if (!snapshot) return std::nullopt;
  return Read{snapshot->text, snapshot->marker};
}

TEST_F(AppTest, CopyTextWritesTheTextWithItsMarkerOnAnyDevice) {
  ASSERT_TRUE(start());  // disconnected: no session is needed
  auto answer = shell_->invoke_and_wait("copy_text", {{"transfer", kTransfer}}, std::chrono::seconds(5));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->value;
  EXPECT_EQ(answer->value, json::Json(nullptr));
  auto read = read_clipboard();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "Привет, мир");
  // Compared as exact text: compact JSON with expiresAt before transferId, the latter taken from
  // the transfer's id.
  EXPECT_EQ(read->marker, R"({"expiresAt":"2030-01-01T00:15:00Z","transferId":"t-1"})");
}

TEST_F(AppTest, CopyTextTakesAnyExpiryTextAndAnEmptyText) {
  ASSERT_TRUE(start());
  // The expiry is passed on without being parsed as a date, and an empty text is still written
  // with its marker instead of being refused.
  json::Json odd = {{"id", "t-2"}, {"text", ""}, {"expiresAt", "not a date"}};
  auto answer = shell_->invoke_and_wait("copy_text", {{"transfer", odd}}, std::chrono::seconds(5));
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : answer.error());
  auto read = read_clipboard();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "");
  EXPECT_EQ(read->marker, R"({"expiresAt":"not a date","transferId":"t-2"})");
}

// Fields are checked in the order id, text, expiresAt, and the first bad one is named: {"id": "t"}
// lacks two fields but reports text. A value that isn't a string counts as missing, and a transfer
// that isn't an object is reported as lacking its id.
TEST_F(AppTest, CopyTextChecksItsArgumentInOrder) {
  ASSERT_TRUE(start());
  const std::pair<json::Json, const char*> cases[] = {
      {nullptr, "INVALID_TRANSFER: id is missing"},
      {"t-1", "INVALID_TRANSFER: id is missing"},
      {json::Json::array({"t-1", "x", "y"}), "INVALID_TRANSFER: id is missing"},
      {{{"id", 7}, {"text", "x"}, {"expiresAt", "y"}}, "INVALID_TRANSFER: id is missing"},
      {{{"id", "t"}}, "INVALID_TRANSFER: text is missing"},
      {{{"id", "t"}, {"text", nullptr}, {"expiresAt", "y"}}, "INVALID_TRANSFER: text is missing"},
      {{{"id", "t"}, {"text", "x"}}, "INVALID_TRANSFER: expiresAt is missing"},
      {{{"id", "t"}, {"text", "x"}, {"expiresAt", 5}}, "INVALID_TRANSFER: expiresAt is missing"},
  };
  for (const auto& [transfer, error] : cases) {
    auto answer = shell_->invoke_and_wait("copy_text", {{"transfer", transfer}}, std::chrono::seconds(5));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, error) << transfer.dump();
  }
  // Leaving the argument out altogether fails differently from passing null: the error is about
  // the command's arguments and has no INVALID_TRANSFER code.
  auto missing = shell_->invoke_and_wait("copy_text", json::Json::object(), std::chrono::seconds(5));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->value.get<std::string>().starts_with("invalid args `transfer` for command `copy_text`"))
      << missing->value;
}

TEST_F(AppTest, CopyTextNeedsTheMainWindowAndItsHandle) {
  ASSERT_TRUE(start());
  // Marked after start(), so the shell still runs and answers, but the write has no window handle
  // to use as owner.
  shell_->headless_window("main")->mark_closed();  // gone as far as the program can tell
  auto answer = shell_->invoke_and_wait("copy_text", {{"transfer", kTransfer}}, std::chrono::seconds(5));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, "CLIPBOARD_UNAVAILABLE: Window handle is unavailable");
}

#ifndef _WIN32
TEST_F(AppTest, CopyTextPassesTheClipboardsRefusalOn) {
  ASSERT_TRUE(start());
  // Uses the emulation, so this test is built only off Windows. The clipboard has to be held
  // before the command runs, and held stays in scope until the answer is in.
  auto held = platform::win32::system_emulation().hold_open_elsewhere();
  ASSERT_TRUE(held.held());
  auto answer = shell_->invoke_and_wait("copy_text", {{"transfer", kTransfer}}, std::chrono::seconds(5));
  ASSERT_TRUE(answer);
  // The clipboard's own code arrives as it is, without a prefix such as CLIPBOARD_UNAVAILABLE.
  EXPECT_EQ(answer->value, "BUSY");
}
#endif

}  // namespace
}  // namespace lindevar::testing
