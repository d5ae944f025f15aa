#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs/file_dialogs.hpp"

namespace lindevar::platform {

// Dialogs answered from a script, for tests and the test driver program. Safe to call from
// several threads.
class ScriptedFileDialogs final : public FileDialogs {
 public:
  struct OpenAnswer {
    static OpenAnswer chosen(std::vector<std::filesystem::path> paths) { return {std::move(paths)}; }
    static OpenAnswer cancel() { return {std::vector<std::filesystem::path>{}}; }
    static OpenAnswer failure(std::string text) { return {lindevar::fail(std::move(text))}; }
    Result<std::vector<std::filesystem::path>> result;
  };
  struct SaveAnswer {
    static SaveAnswer chosen(std::filesystem::path path) { return {std::optional(std::move(path))}; }
    static SaveAnswer cancel() { return {std::optional<std::filesystem::path>()}; }
    static SaveAnswer failure(std::string text) { return {lindevar::fail(std::move(text))}; }
    Result<std::optional<std::filesystem::path>> result;
  };
  struct Call {
    enum class Kind { open, save };
    Kind kind;
    std::string suggested_name;  // empty for open calls
    bool operator==(const Call&) const = default;
  };

  // Answers for the following calls, in order; a call whose queue is empty answers cancel.
  void push_open(OpenAnswer answer);
  void push_save(SaveAnswer answer);

  // While held, every call blocks after it has been recorded until release(). A call takes its
  // answer only once let go, so a test can still push it while the dialog is "open".
  void hold();
  void release();
  // True once at least `count` calls have started, false when `timeout` passed first.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;
  std::vector<Call> calls() const;

  Result<std::vector<std::filesystem::path>> open_files() override;
  Result<std::optional<std::filesystem::path>> save_file(const std::string& suggested_name) override;

 private:
  // Records the call and waits while held. Returns with mutex_ locked through `lock`.
  void begin_call(std::unique_lock<std::mutex>& lock, Call call);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<OpenAnswer> open_answers_;
  std::deque<SaveAnswer> save_answers_;
  std::vector<Call> calls_;
  bool held_ = false;
  // Counts releases, so a call let go is not caught again by a hold() that follows at once.
  std::size_t releases_ = 0;
};

}  // namespace lindevar::platform
