#pragma once

// Files on disk and picked files for the file commands' tests.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_folder.hpp"
#include "unit/commands/commands_fixture.hpp"

namespace lindevar::testing {

// The system's text for a file that is not there.
inline std::string missing_file_text() {
#ifdef _WIN32
  return std::system_category().message(2);  // ERROR_FILE_NOT_FOUND
#else
  return std::generic_category().message(ENOENT);
#endif
}

class FilesTest : public CommandsTest {
 protected:
  Folder dir_;

  std::size_t registered() {
    return run([&]() -> boost::asio::awaitable<std::size_t> {
      co_return (co_await state_->file_sources.lock())->sources.size();
    }());
  }
  std::size_t capture_ids() {
    return run([&]() -> boost::asio::awaitable<std::size_t> {
      co_return (co_await state_->file_sources.lock())->capture_ids.size();
    }());
  }
  // Picks the files through the command; their source ids in order.
  std::vector<std::string> pick(const std::vector<fs::path>& paths) {
    dialogs_->push_open(platform::ScriptedFileDialogs::OpenAnswer::chosen(paths));
    auto answer = call("pick_files");
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "unknown command");
    std::vector<std::string> ids;
    if (answer && answer->ok)
      for (const auto& file : answer->value) ids.push_back(file["sourceId"].get<std::string>());
    return ids;
  }
};

}  // namespace lindevar::testing
