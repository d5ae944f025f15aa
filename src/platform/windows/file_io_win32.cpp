#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/file_io.hpp"

namespace lindevar::platform {

namespace {

namespace fs = std::filesystem;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::unexpected<std::string> fail_last_error(DWORD error = GetLastError()) {
  return fail(std::system_category().message(static_cast<int>(error)));
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() { close(); }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  bool close() { return handle_ == INVALID_HANDLE_VALUE || CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)); }

 private:
  HANDLE handle_;
};

// Opened for its metadata only, following links and junctions; folders open too.
Handle open_for_metadata(const fs::path& path) {
  return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

class WindowsReadableFile final : public ReadableFile {
 public:
  explicit WindowsReadableFile(Handle handle) : handle_(std::move(handle)) {}
  Result<std::size_t> read(std::span<char> out) override {
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    if (!ReadFile(handle_.get(), out.data(), wanted, &got, nullptr)) return fail_last_error();
    return static_cast<std::size_t>(got);
  }

 private:
  Handle handle_;
};

// The file a link or junction at `path` leads to; the path itself when it is none (or absent).
fs::path follow_links(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  Handle handle = open_for_metadata(path);
  if (!handle.valid()) return path;
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle.get(), final_path.data(),
                                                   static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return path;
    if (length < final_path.size()) {
      final_path.resize(length);
      return fs::path(final_path);
    }
    final_path.resize(length + 1);
  }
}

class WindowsFileReplacement final : public FileReplacement {
 public:
  // `temporary` empty: the target itself is being written.
  WindowsFileReplacement(fs::path target, fs::path temporary, Handle handle)
      : target_(std::move(target)), temporary_(std::move(temporary)), handle_(std::move(handle)) {}
  ~WindowsFileReplacement() override {
    handle_.close();
    // Whether the removal works is not looked at: the failure that got here is what counts.
    if (!done_) DeleteFileW(temporary_.empty() ? target_.c_str() : temporary_.c_str());
  }

  Result<void> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD written = 0;
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!WriteFile(handle_.get(), bytes.data(), wanted, &written, nullptr)) return fail_last_error();
      if (written == 0) return fail("no byte could be written");
      bytes.remove_prefix(written);
    }
    return {};
  }

  Result<void> finish() override {
    if (!handle_.close()) return fail_last_error();
    if (!temporary_.empty()) {
      if (auto placed = put_in_place(); !placed) return placed;
    }
    done_ = true;
    return {};
  }

 private:
  Result<void> put_in_place() {
    if (GetFileAttributesW(target_.c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (!MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail_last_error();
      return {};
    }
    // Keeps the replaced file's attributes and security, which a move would lose. The attributes
    // go over beforehand too: not every implementation of the call carries them.
    constexpr DWORD kCarried =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (const DWORD carried = GetFileAttributesW(target_.c_str()) & kCarried)
      SetFileAttributesW(temporary_.c_str(), carried);
    if (ReplaceFileW(target_.c_str(), temporary_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
      return {};
    const DWORD error = GetLastError();
    // Without a backup name this means the replaced file is already gone: the new one still has
    // to take its place.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
        MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING))
      return {};
    return fail_last_error(error);
  }

  fs::path target_;
  fs::path temporary_;
  Handle handle_;
  bool done_ = false;
};

}  // namespace

Result<FileInfo> file_info(const fs::path& path) {
  Handle handle = open_for_metadata(path);
  if (!handle.valid()) return fail_last_error();
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) return fail_last_error();
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard, sizeof standard))
    return fail_last_error();
  return FileInfo{is_regular_windows_file(tag.FileAttributes, tag.ReparseTag),
                  static_cast<std::uint64_t>(standard.EndOfFile.QuadPart)};
}

Result<std::unique_ptr<ReadableFile>> open_for_reading(const fs::path& path) {
  Handle handle(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  if (!handle.valid()) return fail_last_error();
  return std::make_unique<WindowsReadableFile>(std::move(handle));
}

Result<std::unique_ptr<FileReplacement>> begin_replacement(const fs::path& target, std::string_view tag) {
  fs::path resolved = follow_links(target);
  // A folder is never replaced (some implementations of the replacement would).
  if (const DWORD attributes = GetFileAttributesW(resolved.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail_last_error(ERROR_ACCESS_DENIED);
  fs::path temporary = resolved.parent_path() / replacement_file_name(tag);
  // Never an existing file: the user's file at the target stays as it is until the end.
  Handle handle(
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.valid())
    return std::make_unique<WindowsFileReplacement>(std::move(resolved), std::move(temporary), std::move(handle));
  // No file can be made beside the target (a folder the user may not write to, holding a file
  // they may): write the target itself, as a plain save would, and lose the all-or-nothing.
  Handle direct(CreateFileW(resolved.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!direct.valid()) return fail_last_error();
  if (!SetEndOfFile(direct.get())) return fail_last_error();
  return std::make_unique<WindowsFileReplacement>(std::move(resolved), fs::path(), std::move(direct));
}

}  // namespace lindevar::platform
