#pragma once

// What the Windows file calls need beyond the portable interface, open to their tests.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_io.hpp"

namespace lindevar::platform {

// `path` as every file call here takes it: made absolute and normalised as the system would
// (GetFullPathNameW: '/' read as '\', "." and ".." resolved), then in the extended-length form,
// "\\?\C:\..." or "\\?\UNC\server\share\...", which lifts the 260-character limit but skips that
// normalisation. A path already in that form, or a device path ("\\.\"), is taken as it is.
Result<std::wstring> extended_length_path(const std::filesystem::path& path);

// ReplaceFileW's signature: tests stand in for the system's call.
using ReplaceFileFunction = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID);

// begin_replacement with `replace_file` in place of ReplaceFileW.
Result<std::unique_ptr<FileReplacement>> begin_replacement(const std::filesystem::path& target, std::string_view tag,
                                                           ReplaceFileFunction replace_file);

// The name beside the target under which the replaced file waits while it is being replaced.
std::string replaced_file_name(std::string_view tag);

}  // namespace lindevar::platform
