#pragma once

// A folder of files for one test, removed afterwards; the same on Linux and under Wine.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

namespace lindevar::testing {

namespace fs = std::filesystem;

class Folder {
 public:
  // In the temporary folder, or in `base`.
  explicit Folder(const fs::path& base = fs::temp_directory_path()) {
    std::random_device random;
    path_ = base / ("lindevar-files-" + std::to_string(random()) + "-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // A file of `size` bytes (sparse, so 100 MiB costs nothing).
  fs::path file(const std::string& name, std::uintmax_t size = 3) {
    auto p = path_ / fs::u8path(name);
    std::ofstream(p, std::ios::binary) << std::string(std::min<std::uintmax_t>(size, 3), 'x');
    fs::resize_file(p, size);
    return p;
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(path_ / fs::u8path(name));
    return path_ / fs::u8path(name);
  }
  fs::path link(const std::string& name, const fs::path& target) {
    fs::create_symlink(target, path_ / fs::u8path(name));
    return path_ / fs::u8path(name);
  }
  fs::path operator/(const std::string& name) const { return path_ / fs::u8path(name); }
  const fs::path& path() const { return path_; }

  // Every entry's name (UTF-8), in order.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(path_)) {
      const auto name = entry.path().filename().u8string();
      names.emplace(name.begin(), name.end());
    }
    return names;
  }

 private:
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

}  // namespace lindevar::testing
