// Picking files: the checks of one pick in their order, all or nothing, and the registry.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <set>

#include "files/file_selection.hpp"
#include "unit/files/files_fixture.hpp"

namespace lindevar::testing {
namespace {

using platform::ScriptedFileDialogs;

TEST(ExaminePickedPaths, ChecksEachFileInOrderAndTheFirstFailureWins) {
  Folder dir;
  const auto small = dir.file("small.txt", 10);
  const auto empty = dir.file("empty.bin", 0);
  // The two sizes add up to exactly the limit, also if the limit were odd, so any further byte
  // goes over it.
  const auto half = dir.file("half.bin", files::MAX_TRANSFER_BYTES / 2);
  const auto rest = dir.file("rest.bin", files::MAX_TRANSFER_BYTES - files::MAX_TRANSFER_BYTES / 2);
  const auto folder = dir.folder("folder");
#ifndef _WIN32
  const auto to_folder = dir.link("to-folder", folder);
  const auto dangling = dir.link("dangling", dir / "missing");
  // Opening a pipe for reading normally waits for a writer, so it has to be refused by its type;
  // trying to open it could hang the test.
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto bad_name = dir.file("bad\xff.txt", 1);
#endif
  const auto no_name = dir / "..";  // a folder reference: fails as not a regular file first

  struct Case {
    std::string label;
    std::vector<fs::path> paths;
    std::string error;  // empty: accepted
  };
  // None of these paths exists, so a FILE_READ error would show that a file was looked at before
  // the count was checked.
  std::vector<fs::path> eleven_missing(11, dir / "missing");
  // One path ten times counts as ten files: repeats are neither merged nor refused.
  std::vector<fs::path> ten(10, small);
  // Some cases break two rules at once to fix the order. With half, rest and bad_name, the last
  // file adds 1 byte to a total already at the limit and also has a bad name; the size error shows
  // that the total is checked first.
  const Case cases[] = {
      {"ten files pass", ten, ""},
      {"eleven fail before any is read", eleven_missing, "TOO_MANY_FILES: Select at most 10 files"},
      {"exactly the limit passes", {half, rest, empty}, ""},
      {"one byte more fails", {half, rest, small}, "FILES_TOO_LARGE: Total size exceeds 100 MiB"},
      {"a folder", {small, folder}, "FILE_READ: Selected source is not a regular file"},
      {"a parent reference", {no_name}, "FILE_READ: Selected source is not a regular file"},
      {"a missing file", {small, dir / "missing"}, "FILE_READ: " + missing_file_text()},
#ifndef _WIN32
      {"a link to a folder", {to_folder}, "FILE_READ: Selected source is not a regular file"},
      {"a pipe", {fifo}, "FILE_READ: Selected source is not a regular file"},
      {"a dangling link", {dangling}, "FILE_READ: " + missing_file_text()},
      {"a missing file hides a later bad name", {dir / "missing", bad_name}, "FILE_READ: " + missing_file_text()},
      {"a name that is not UTF-8", {small, bad_name}, "FILE_NAME: File name is not valid UTF-8"},
      {"the size limit comes before the name", {half, rest, bad_name}, "FILES_TOO_LARGE: Total size exceeds 100 MiB"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto examined = files::examine_picked_paths(c.paths);
    if (c.error.empty()) {
      ASSERT_TRUE(examined) << examined.error();
      EXPECT_EQ(examined->size(), c.paths.size());
    } else {
      ASSERT_FALSE(examined);
      EXPECT_EQ(examined.error(), c.error);
    }
  }
}

#ifndef _WIN32
// Name and MIME type come from the link, the size from its target: "Отчёт.Md" gives text/plain
// with 1234 bytes although it points to a PDF. The location stays the link itself and is not
// resolved.
TEST(ExaminePickedPaths, ALinkToAFileIsThatFileUnderTheLinksName) {
  Folder dir;
  const auto target = dir.file("Target.PDF", 1234);
  const auto link = dir.link("Отчёт.Md", target);
  auto examined = files::examine_picked_paths({link, target});
  ASSERT_TRUE(examined) << examined.error();
  ASSERT_EQ(examined->size(), 2u);
  const auto& first = (*examined)[0];
  EXPECT_EQ(first.name, "Отчёт.Md");
  EXPECT_EQ(first.size, 1234u);
  EXPECT_EQ(first.mime_type, "text/plain");
  EXPECT_EQ(std::get<fs::path>(first.location), link);
  EXPECT_EQ((*examined)[1].mime_type, "application/pdf");
}
#endif

using PickFilesTest = FilesTest;

// The dialog returns b before a, so an answer sorted by name would fail here.
TEST_F(PickFilesTest, RemembersEveryFileOfAGoodPickAndAnswersInTheDialogsOrder) {
  const auto b = dir_.file("b.png", 5);
  const auto a = dir_.file("a.txt", 0);
  dialogs_->push_open(ScriptedFileDialogs::OpenAnswer::chosen({b, a}));
  auto answer = call("pick_files");
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "unknown");
  ASSERT_EQ(answer->value.size(), 2u);
  const auto& first = answer->value[0];
  // The source id differs from pick to pick, so it is copied from the answer; comparing the full
  // text then shows that there are no further fields, such as the local path.
  EXPECT_EQ(
      first.dump(),
      json::Json({{"sourceId", first["sourceId"]}, {"name", "b.png"}, {"size", 5}, {"mimeType", "image/png"}}).dump());
  EXPECT_EQ(first["sourceId"].get<std::string>().size(), 36u);
  EXPECT_NE(answer->value[1]["sourceId"], first["sourceId"]);
  EXPECT_EQ(answer->value[1]["name"], "a.txt");
  EXPECT_EQ(answer->value[1]["size"], 0);
  EXPECT_EQ(registered(), 2u);

  // The same file again is another source.
  dialogs_->push_open(ScriptedFileDialogs::OpenAnswer::chosen({b}));
  auto again = call("pick_files");
  ASSERT_TRUE(again && again->ok);
  EXPECT_NE(again->value[0]["sourceId"], first["sourceId"]);
  EXPECT_EQ(registered(), 3u);
}

// In the last case two good files come before the missing one and still nothing is registered, so
// registration has to wait until the whole pick has passed. A cancel is a success with an empty
// list, not an error.
TEST_F(PickFilesTest, CancelAndEveryFailureLeaveTheRegistryAsItWas) {
  const auto good = dir_.file("good.txt", 1);
  struct Case {
    std::string label;
    ScriptedFileDialogs::OpenAnswer answer;
    bool ok;
    json::Json value;
  };
  const Case cases[] = {
      {"cancel", ScriptedFileDialogs::OpenAnswer::cancel(), true, json::Json::array()},
      {"dialog failure", ScriptedFileDialogs::OpenAnswer::failure("no display"), false, "FILE_PICKER: no display"},
      {"third of three fails", ScriptedFileDialogs::OpenAnswer::chosen({good, good, dir_ / "gone"}), false,
       "FILE_READ: " + missing_file_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dialogs_->push_open(c.answer);
    auto answer = call("pick_files");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->value, c.value);
    EXPECT_EQ(registered(), 0u);
  }
}

TEST_F(PickFilesTest, TheDialogHoldsNoLockAndTwoPicksRunSideBySide) {
  const auto file = dir_.file("f.txt", 1);
  // Makes the dialog block inside the call until release, which keeps the pick open while this
  // thread looks at the registry.
  dialogs_->hold();
  // Written by the picker thread and read here after join, so it needs no lock.
  std::optional<Answer> first;
  std::thread picker([&] { first = call("pick_files"); });
  ASSERT_TRUE(dialogs_->wait_for_calls(1, std::chrono::seconds(5)));
  // While the dialog is open, the registry's lock is free.
  EXPECT_EQ(registered(), 0u);
  // Queued before the release, so that the answer is there when the dialog goes on.
  dialogs_->push_open(ScriptedFileDialogs::OpenAnswer::chosen({file}));
  dialogs_->release();
  picker.join();
  ASSERT_TRUE(first && first->ok);
  EXPECT_EQ(registered(), 1u);
}

// The answer is the same with and without a session, so the command must not depend on pairing.
TEST_F(PickFilesTest, TakeSharedPayloadIsAlwaysEmpty) {
  for (bool paired : {false, true}) {
    if (paired) set_session(trusted());
    auto answer = call("take_shared_payload");
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value.dump(), R"({"text":null,"files":[]})");
  }
}

}  // namespace
}  // namespace lindevar::testing
