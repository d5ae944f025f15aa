#include "platform/dialogs/scripted_file_dialogs.hpp"

namespace lindevar::platform {

void ScriptedFileDialogs::push_open(OpenAnswer answer) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(answer));
}

void ScriptedFileDialogs::push_save(SaveAnswer answer) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

void ScriptedFileDialogs::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedFileDialogs::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    ++releases_;
  }
  changed_.notify_all();
}

bool ScriptedFileDialogs::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

std::vector<ScriptedFileDialogs::Call> ScriptedFileDialogs::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ScriptedFileDialogs::begin_call(std::unique_lock<std::mutex>& lock, Call call) {
  calls_.push_back(std::move(call));
  changed_.notify_all();
  const std::size_t releases = releases_;
  changed_.wait(lock, [&] { return !held_ || releases_ != releases; });
}

Result<std::vector<std::filesystem::path>> ScriptedFileDialogs::open_files() {
  try {
    std::unique_lock lock(mutex_);
    begin_call(lock, {Call::Kind::open, {}});
    if (open_answers_.empty()) return std::vector<std::filesystem::path>{};
    auto answer = std::move(open_answers_.front());
    open_answers_.pop_front();
    return std::move(answer.result);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::optional<std::filesystem::path>> ScriptedFileDialogs::save_file(const std::string& suggested_name) {
  try {
    std::unique_lock lock(mutex_);
    begin_call(lock, {Call::Kind::save, suggested_name});
    if (save_answers_.empty()) return std::nullopt;
    auto answer = std::move(save_answers_.front());
    save_answers_.pop_front();
    return std::move(answer.result);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace lindevar::platform
