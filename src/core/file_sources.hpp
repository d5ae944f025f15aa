#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace lindevar::core {

// A content URI of another platform's share sheet; nothing here makes one.
struct AndroidUri {
  std::string uri;
  std::string permission_grant;
};

// Where a picked file's bytes are: the path exactly as the dialog gave it.
using FileSourceLocation = std::variant<std::filesystem::path, AndroidUri>;

// A file the user picked, kept until a send that named it completes. The path, not the content:
// a send opens and measures it afresh.
struct FileSource {
  std::string source_id;
  std::string name;  // the path's final component, UTF-8
  std::optional<std::uint64_t> size;
  std::string mime_type;
  FileSourceLocation location;
};

// Picked files by source id, and the capture id of each unfinished send by its fingerprint, so
// that a retried send carries the same capture id. Memory only; never stored.
struct FileSourceRegistry {
  std::unordered_map<std::string, FileSource> sources;
  std::unordered_map<std::string, std::string> capture_ids;
};

}  // namespace lindevar::core
