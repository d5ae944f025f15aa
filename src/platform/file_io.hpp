#pragma once

// The file system as the file commands use it: metadata, reading a file that others may change,
// and writing a file that replaces its target only once it is complete.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lindevar::platform {

// A file's metadata with links followed.
struct FileInfo {
  bool regular = false;
  std::uint64_t length = 0;
};
// The system's text on failure.
Result<FileInfo> file_info(const std::filesystem::path& path);

inline constexpr std::uint32_t kWindowsAttributeDirectory = 0x10;
inline constexpr std::uint32_t kWindowsAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kWindowsReparseTagNameSurrogate = 0x20000000;

// Windows' notion of a regular file: not a folder, and not a reparse point that stands for
// another name (a link or a mount point). Other reparse points (deduplicated, cloud or
// compressed files) hold their own data and pass.
constexpr bool is_regular_windows_file(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if (attributes & kWindowsAttributeDirectory) return false;
  if ((attributes & kWindowsAttributeReparsePoint) && (reparse_tag & kWindowsReparseTagNameSurrogate)) return false;
  return true;
}

// A file open for reading from its start.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to out.size() bytes; 0 at the end of the file; the system's text on an error.
  virtual Result<std::size_t> read(std::span<char> out) = 0;
};
// Opens a file (not a folder) for reading, letting other programs read, write and delete it meanwhile.
Result<std::unique_ptr<ReadableFile>> open_for_reading(const std::filesystem::path& path);

// The name of the temporary file that a replacement writes beside its target: of fixed length,
// so that any name the system accepts for the target can be replaced.
std::string replacement_file_name(std::string_view tag);

// Writes a file that takes the place of `target` only once it is complete. A link is written
// through: the file it points to is replaced and the link stays. An existing target that this
// user may not open for writing is refused before anything is written. The bytes go to a new file
// beside the target, which then replaces it with the replaced file's permissions (never its
// set-user-id, set-group-id or sticky bits) and, where this process may set it, its group. Where
// no file can be made beside it (or, in a folder that lets only owners replace files, the new file
// cannot take another user's file's place), an existing target is overwritten only once the whole
// content is held in the user's temporary folder (refused when that cannot be made either) and the
// target's volume has made room for it (refused otherwise, the target as it was); a new one is
// written directly. Destroyed unfinished, it removes what it wrote and an existing target stays as
// it was. Only a write that fails after the room was made leaves an overwritten target removed.
class FileReplacement {
 public:
  virtual ~FileReplacement() = default;
  // Writes every byte, or the system's text.
  virtual Result<void> write(std::string_view bytes) = 0;
  // Puts the complete file in the target's place; the system's text on failure.
  virtual Result<void> finish() = 0;
};
// `tag` (hexadecimal, made by the caller) tells this replacement's temporary file from any other.
Result<std::unique_ptr<FileReplacement>> begin_replacement(const std::filesystem::path& target, std::string_view tag);

}  // namespace lindevar::platform
