#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "platform/dialogs/scripted_file_dialogs.hpp"

namespace lindevar::platform {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;
using OpenAnswer = ScriptedFileDialogs::OpenAnswer;
using SaveAnswer = ScriptedFileDialogs::SaveAnswer;
using Call = ScriptedFileDialogs::Call;
using Saved = Result<std::optional<std::filesystem::path>>;

// UTF-8 both ways: a narrow path string is in the ANSI code page on Windows.
std::filesystem::path utf8_path(std::string_view text) { return std::u8string(text.begin(), text.end()); }
std::string utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

// Answers as text, so a mismatch reads plainly: "error:TEXT", "cancel", or the path(s).
std::string describe(const Result<Paths>& r) {
  if (!r) return "error:" + r.error();
  if (r->empty()) return "cancel";
  std::string text;
  for (const auto& p : *r) text.append(text.empty() ? "" : "|").append(utf8(p));
  return text;
}
std::string describe(const Saved& r) {
  if (!r) return "error:" + r.error();
  return *r ? utf8(**r) : "cancel";
}

struct OpenCase {
  const char* name;
  std::vector<OpenAnswer> pushed;
  std::vector<std::string> expected;  // one per call, in order
};

TEST(ScriptedFileDialogs, OpenCallsTakeTheirAnswersInOrder) {
  const std::vector<OpenCase> cases = {
      {"empty queue cancels", {}, {"cancel", "cancel"}},
      {"paths keep their order",
       {OpenAnswer::chosen({"/b/2.txt", "/a/1.txt", utf8_path("/c/файл 3")})},
       {"/b/2.txt|/a/1.txt|/c/файл 3", "cancel"}},
      {"cancel then paths", {OpenAnswer::cancel(), OpenAnswer::chosen({"/x"})}, {"cancel", "/x"}},
      {"failure keeps its text and is used once",
       {OpenAnswer::failure("no display"), OpenAnswer::chosen({"/y"})},
       {"error:no display", "/y", "cancel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFileDialogs dialogs;
    for (const auto& answer : c.pushed) dialogs.push_open(answer);
    for (const auto& expected : c.expected) EXPECT_EQ(describe(dialogs.open_files()), expected);
  }
}

struct SaveCase {
  const char* name;
  std::vector<SaveAnswer> pushed;
  std::vector<std::string> expected;
};

TEST(ScriptedFileDialogs, SaveCallsTakeTheirAnswersInOrder) {
  const std::vector<SaveCase> cases = {
      {"empty queue cancels", {}, {"cancel"}},
      {"path, cancel, failure, then empty",
       {SaveAnswer::chosen(utf8_path("/home/u/отчёт.pdf")), SaveAnswer::cancel(), SaveAnswer::failure("denied")},
       {"/home/u/отчёт.pdf", "cancel", "error:denied", "cancel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFileDialogs dialogs;
    for (const auto& answer : c.pushed) dialogs.push_save(answer);
    for (const auto& expected : c.expected) EXPECT_EQ(describe(dialogs.save_file("name")), expected);
  }
}

TEST(ScriptedFileDialogs, OpenAndSaveQueuesAreSeparateAndEveryCallIsRecorded) {
  ScriptedFileDialogs dialogs;
  dialogs.push_save(SaveAnswer::chosen("/s"));
  dialogs.push_open(OpenAnswer::chosen({"/o"}));
  EXPECT_EQ(describe(dialogs.open_files()), "/o");
  EXPECT_EQ(describe(dialogs.open_files()), "cancel");
  EXPECT_EQ(describe(dialogs.save_file("отчёт.pdf")), "/s");
  EXPECT_EQ(describe(dialogs.save_file("")), "cancel");
  const std::vector<Call> expected = {
      {Call::Kind::open, ""}, {Call::Kind::open, ""}, {Call::Kind::save, "отчёт.pdf"}, {Call::Kind::save, ""}};
  EXPECT_EQ(dialogs.calls(), expected);
}

TEST(ScriptedFileDialogs, HeldCallBlocksUntilReleaseAndTakesAnAnswerPushedMeanwhile) {
  ScriptedFileDialogs dialogs;
  EXPECT_FALSE(dialogs.wait_for_calls(1, 10ms));
  dialogs.hold();
  auto pending = std::async(std::launch::async, [&] { return dialogs.save_file("a.txt"); });
  ASSERT_TRUE(dialogs.wait_for_calls(1, 10s));
  EXPECT_EQ(dialogs.calls(), (std::vector<Call>{{Call::Kind::save, "a.txt"}}));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "the call did not wait for release()";
  dialogs.push_save(SaveAnswer::chosen("/picked/a.txt"));
  dialogs.release();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(describe(pending.get()), "/picked/a.txt");
  // Released: later calls answer at once.
  EXPECT_EQ(describe(dialogs.open_files()), "cancel");
}

TEST(ScriptedFileDialogs, ReleaseLetsGoEveryHeldCallEvenWhenHeldAgainAtOnce) {
  ScriptedFileDialogs dialogs;
  dialogs.hold();
  std::vector<std::future<Result<Paths>>> pending;
  for (int i = 0; i < 4; ++i) pending.push_back(std::async(std::launch::async, [&] { return dialogs.open_files(); }));
  ASSERT_TRUE(dialogs.wait_for_calls(4, 10s));
  dialogs.release();
  dialogs.hold();
  bool all_returned = true;
  for (auto& p : pending) all_returned = all_returned && p.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(all_returned) << "a call let go by release() was caught by the next hold()";
  // A call made under the new hold waits again.
  auto later = std::async(std::launch::async, [&] { return dialogs.open_files(); });
  ASSERT_TRUE(dialogs.wait_for_calls(5, 10s));
  EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
  dialogs.release();
  EXPECT_EQ(later.wait_for(10s), std::future_status::ready);
}

TEST(ScriptedFileDialogs, ConcurrentCallsTakeEachAnswerExactlyOnce) {
  ScriptedFileDialogs dialogs;
  constexpr int kCalls = 16;
  for (int i = 0; i < kCalls; ++i) dialogs.push_open(OpenAnswer::chosen({std::to_string(i)}));
  std::vector<std::future<Result<Paths>>> pending;
  for (int i = 0; i < kCalls; ++i)
    pending.push_back(std::async(std::launch::async, [&] { return dialogs.open_files(); }));
  std::set<std::filesystem::path> seen;
  for (auto& p : pending) {
    auto result = p.get();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    seen.insert(result->front());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(dialogs.calls().size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace lindevar::platform
