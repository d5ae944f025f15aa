// Saving a received file: the request before the dialog, the suggestion, and a target that is
// only ever replaced by a complete file.
#include <gtest/gtest.h>

#include "files/file_download.hpp"
#include "unit/files/files_fixture.hpp"

namespace lindevar::testing {
namespace {

using platform::ScriptedFileDialogs;
// The percent-encoded bytes are the UTF-8 form of the Cyrillic name that the first test expects as
// the suggestion.
const std::vector<network::HttpHeader> kNamed = {
    {"Content-Disposition", "attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf"}};

class DownloadFileTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    set_session(trusted());
  }
  // An empty result from call means the command name is not known. It is turned into a failed
  // Answer, so the calling test reports a failure and does not dereference nothing.
  Answer download(const std::string& transfer = "t1", const std::string& file = "f1") {
    auto answer = call("download_file", {{"transferId", transfer}, {"fileId", file}});
    EXPECT_TRUE(answer);
    return answer.value_or(Answer{false, "unknown command"});
  }
  // Comparing the whole set of names also shows that no temporary file stays beside the target.
  std::set<std::string> entries() { return dir_.entries(); }
};

// Both ids hold a character that would break the path: the blank becomes %20 and the slash %2F, so
// each id stays one segment. The answer is null, so the page does not learn where the file went.
TEST_F(DownloadFileTest, SavesTheBodyUnderTheChosenPathAfterSuggestingTheName) {
  const auto target = dir_ / "saved.pdf";
  dialogs_->push_save(ScriptedFileDialogs::SaveAnswer::chosen(target));
  http_->push({200, kNamed, "%PDF-1.7 bytes"});
  auto answer = download("t 1", "f/1");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(file_bytes(target), "%PDF-1.7 bytes");
  EXPECT_EQ(entries(), std::set<std::string>{"saved.pdf"});

  const auto request = http_->requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "https://devices.example/v1/transfers/t%201/files/f%2F1");
  EXPECT_FALSE(request.body);
  ASSERT_EQ(dialogs_->calls().size(), 1u);
  EXPECT_EQ(dialogs_->calls()[0].suggested_name, "отчёт.pdf");
}

TEST_F(DownloadFileTest, AnExistingFileIsReplacedWholeAndAnEmptyBodyGivesAnEmptyFile) {
  const auto target = write_file(dir_ / "old.txt", "the user's old content");
  dialogs_->push_save(ScriptedFileDialogs::SaveAnswer::chosen(target));
  http_->push({200, {}, ""});
  ASSERT_TRUE(download().ok);
  EXPECT_EQ(file_bytes(target), "");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(dialogs_->calls().at(0).suggested_name, "download");
}

// 255 bytes is the usual limit for one name, so a temporary file named after the target plus a
// suffix could not be created here.
TEST_F(DownloadFileTest, ASuggestedNameOfAnyLengthTheSystemAcceptsCanBeSaved) {
  const std::string name = std::string(251, 'r') + ".pdf";  // 255 bytes
  dialogs_->push_save(ScriptedFileDialogs::SaveAnswer::chosen(dir_ / name));
  http_->push({200, {{"Content-Disposition", "attachment; filename*=UTF-8''" + name}}, "report"});
  auto answer = download();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(dialogs_->calls().at(0).suggested_name, name);
  EXPECT_EQ(file_bytes(dir_ / name), "report");
  EXPECT_EQ(entries(), std::set<std::string>{name});
}

TEST_F(DownloadFileTest, FailuresBeforeTheDialogShowNone) {
  struct Case {
    std::string label;
    bool with_secret;
    std::string transfer;
    // Absent when the case must fail before a request goes out; the loop then expects none.
    std::optional<FakeHttpTransport::Answer> answer;
    std::string error;
  };
  const Case cases[] = {
      {"no secret", false, "t1", std::nullopt, "DISCONNECTED: Device is not connected"},
      {"a dot-dot id", true, "..", std::nullopt, "INVALID_ARGUMENT: .. is not a valid identifier"},
      {"an empty id", true, "", std::nullopt, "INVALID_ARGUMENT:  is not a valid identifier"},
      {"no answer", true, "t1", FakeHttpTransport::Answer{.failure = "connection refused"},
       "NETWORK_UNAVAILABLE: connection refused"},
      {"refused", true, "t1", FakeHttpTransport::Answer{404, {}, R"({"error":{"code":"NOT_FOUND","message":"gone"}})"},
       "NOT_FOUND: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_session(c.with_secret ? trusted() : session::DeviceSession{});
    // The transport keeps its requests over all cases, so each case counts the difference.
    const auto before = http_->requests().size();
    if (c.answer) http_->push(*c.answer);
    auto answer = download(c.transfer);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
    EXPECT_EQ(http_->requests().size() - before, c.answer ? 1u : 0u);
  }
  // No dialog answer was scripted: a refused or failed request must end the command before the
  // user is asked for a path.
  EXPECT_TRUE(dialogs_->calls().empty());
  EXPECT_TRUE(entries().empty());
}

// The request comes before the dialog, so both downloads need an HTTP answer even though neither
// saves it. A cancel is a success with null, the same answer as a completed save, while a dialog
// failure is an error.
TEST_F(DownloadFileTest, ACancelledOrFailedDialogTouchesNothing) {
  const auto existing = write_file(dir_ / "keep.txt", "keep");
  dialogs_->push_save(ScriptedFileDialogs::SaveAnswer::cancel());
  dialogs_->push_save(ScriptedFileDialogs::SaveAnswer::failure("no display"));
  http_->push({200, kNamed, "body"});
  http_->push({200, kNamed, "body"});
  auto cancelled = download();
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, nullptr);
  auto failed = download();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "FILE_PICKER: no display");
  EXPECT_EQ(entries(), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(file_bytes(existing), "keep");
}

TEST_F(DownloadFileTest, AFailedDownloadLeavesTheUsersFileAsItWasAndNoPartialFile) {
  const auto target = write_file(dir_ / "keep.txt", "the user's file");
  struct Case {
    std::string label;
    fs::path target;
    FakeHttpTransport::Answer answer;
    // Compared as a prefix, because the text after FILE_WRITE is left open here.
    std::string error;
  };
  // The first case delivers some bytes and then fails, so writing straight into the target would
  // have destroyed the old content. The folder of the last case is created while this table is
  // built, which is why it is among the expected entries from the first case on.
  const Case cases[] = {
      {"the body breaks off",
       target,
       {200, {}, "first half", std::nullopt, nullptr, "connection reset"},
       "NETWORK_UNAVAILABLE: connection reset"},
      {"the folder does not exist", dir_ / "missing" / "x.txt", {200, {}, "body"}, "FILE_WRITE: "},
      {"the target is a folder", dir_.folder("a-folder"), {200, {}, "body"}, "FILE_WRITE: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dialogs_->push_save(ScriptedFileDialogs::SaveAnswer::chosen(c.target));
    http_->push(c.answer);
    auto answer = download();
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.error)) << answer.value;
    // Checked in each case, also where the chosen target is another path.
    EXPECT_EQ(file_bytes(target), "the user's file");
    EXPECT_EQ(entries(), (std::set<std::string>{"a-folder", "keep.txt"}));
  }
}

}  // namespace
}  // namespace lindevar::testing
