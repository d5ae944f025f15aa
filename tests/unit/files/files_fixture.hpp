#pragma once

// Files on disk and picked files for the file commands' tests.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unit/commands/commands_fixture.hpp"

namespace lindevar::testing {

namespace fs = std::filesystem;

// A folder of files for one test, removed afterwards.
class Folder {
 public:
  Folder() {
    path_ =
        fs::temp_directory_path() / ("lindevar-files-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A file of `size` bytes (sparse, so 100 MiB costs nothing).
  fs::path file(const std::string& name, std::uintmax_t size = 3) {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << std::string(std::min<std::uintmax_t>(size, 3), 'x');
    fs::resize_file(p, size);
    return p;
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(path_ / name);
    return path_ / name;
  }
  fs::path link(const std::string& name, const fs::path& target) {
    fs::create_symlink(target, path_ / name);
    return path_ / name;
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

// Reads a whole file; empty when it cannot be read.
inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline fs::path write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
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
