#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "files/file_source_registry.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::files {

// The MIME type of a path by its last extension, ASCII letter case ignored.
std::string mime_type_for_extension(const std::filesystem::path& path);

// The path's final component in UTF-8; nullopt when there is none (a root, ".", "..") or it does
// not convert.
std::optional<std::string> file_name_utf8(const std::filesystem::path& path);

// Examines the paths of one pick in order, as the dialog gave them, and makes a source of each,
// its id still empty. The first failure ends it; blocking file-system calls.
Result<std::vector<FileSource>> examine_picked_paths(const std::vector<std::filesystem::path>& paths);

// Commands. pick_files shows the open dialog, examines the chosen files and remembers them all or
// none; take_shared_payload has nothing to hand over on this platform.
boost::asio::awaitable<Result<json::Json>> pick_files(shell::AppHandlePtr app, const shell::Invocation& call);
boost::asio::awaitable<Result<json::Json>> take_shared_payload(shell::AppHandlePtr app, const shell::Invocation& call);

}  // namespace lindevar::files
