#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/file_sources.hpp"
#include "json/json.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::files {

inline constexpr std::size_t MAX_FILES_PER_TRANSFER = 10;
inline constexpr std::uint64_t MAX_TRANSFER_BYTES = 104'857'600;  // a total equal to it passes

// What the page sees of a picked file.
struct SelectedFile {
  std::string source_id;
  std::string name;
  std::optional<std::uint64_t> size;
  std::string mime_type;
};

std::vector<SelectedFile> selected_files_from_sources(const std::vector<core::FileSource>& sources);
// {"sourceId","name","size","mimeType"} in that order.
json::Json serialize_selected_file(const SelectedFile& file);

// The MIME type of a path by its last extension, ASCII letter case ignored.
std::string mime_type_for_extension(const std::filesystem::path& path);

// The path's final component in UTF-8; nullopt when there is none (a root, ".", "..") or it does
// not convert.
std::optional<std::string> file_name_utf8(const std::filesystem::path& path);

// Examines the paths of one pick in order, as the dialog gave them, and makes a source of each,
// its id still empty. The first failure ends it; blocking file-system calls.
Result<std::vector<core::FileSource>> examine_picked_paths(const std::vector<std::filesystem::path>& paths);

// Commands. pick_files shows the open dialog, examines the chosen files and remembers them all or
// none; take_shared_payload has nothing to hand over on this platform.
boost::asio::awaitable<Result<json::Json>> pick_files(shell::AppHandlePtr app, const shell::Invocation& call);
boost::asio::awaitable<Result<json::Json>> take_shared_payload(shell::AppHandlePtr app, const shell::Invocation& call);

}  // namespace lindevar::files
