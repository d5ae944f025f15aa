#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::files {

inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "download";

// The name of the value's first filename*=UTF-8'' parameter, percent-decoded; none when there is
// no such parameter, it has a bad escape or its bytes are not UTF-8.
std::optional<std::string> content_disposition_file_name(std::string_view value);

// Control characters, bidirectional controls and < > : / \ | ? * " become '_', one for one.
// `name` is UTF-8.
std::string replace_invalid_name_chars(std::string_view name);

// A name fit to suggest in the save dialog: the last path component, cleaned, never empty, never
// a reserved device name.
std::string sanitize_file_name(std::string_view name);

// The suggestion for an answer's Content-Disposition header (absent when the answer had none).
std::string suggested_download_name(const std::optional<std::string>& content_disposition);

// Command: {transferId, fileId}. Fetches the file, asks where to save it, and writes it to a
// temporary file beside the target that replaces the target only once the whole body is in.
boost::asio::awaitable<Result<json::Json>> download_file(shell::AppHandlePtr app, const shell::Invocation& call);

}  // namespace lindevar::files
