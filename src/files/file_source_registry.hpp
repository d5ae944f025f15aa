#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace lindevar::files {

inline constexpr std::size_t MAX_FILES_PER_TRANSFER = 10;
inline constexpr std::uint64_t MAX_TRANSFER_BYTES = 104'857'600;  // a total equal to it passes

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

// What the page sees of a picked file.
struct SelectedFile {
  std::string source_id;
  std::string name;
  std::optional<std::uint64_t> size;
  std::string mime_type;
};

// Picked files by source id, and the capture id of each unfinished send by its fingerprint, so
// that a retried send carries the same capture id. Memory only; never stored.
struct FileSourceRegistry {
  std::unordered_map<std::string, FileSource> sources;
  std::unordered_map<std::string, std::string> capture_ids;
};

std::vector<SelectedFile> selected_files_from_sources(const std::vector<FileSource>& sources);
// {"sourceId","name","size","mimeType"} in that order.
json::Json serialize_selected_file(const SelectedFile& file);

}  // namespace lindevar::files
