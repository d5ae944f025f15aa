#include "platform/windows/file_io_win32.hpp"

// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/windows/system_error_text.hpp"

namespace lindevar::platform {

namespace {

namespace fs = std::filesystem;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::unexpected<std::string> fail_last_error(DWORD error = GetLastError()) { return fail(system_error_text(error)); }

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

bool set_end_of_file(HANDLE file, LONGLONG length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
}

// Copies the bytes of `from` in [begin, end) to the same place in `to`.
Result<void> copy_range(HANDLE from, HANDLE to, LONGLONG begin, LONGLONG end) {
  LARGE_INTEGER start{};
  start.QuadPart = begin;
  if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN) || !SetFilePointerEx(to, start, nullptr, FILE_BEGIN))
    return fail_last_error();
  std::vector<char> buffer(64 * 1024);
  for (LONGLONG left = end - begin; left > 0;) {
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<LONGLONG>(left, static_cast<LONGLONG>(buffer.size())));
    if (!ReadFile(from, buffer.data(), wanted, &got, nullptr)) return fail_last_error();
    if (got == 0) return fail("the complete file ended early");
    for (DWORD done = 0; done < got;) {
      DWORD written = 0;
      if (!WriteFile(to, buffer.data() + done, got - done, &written, nullptr)) return fail_last_error();
      if (written == 0) return fail("no byte could be written");
      done += written;
    }
    left -= got;
  }
  return {};
}

// Makes `to` hold room for all of `from` before any byte it holds changes, so that a volume (or a
// quota) that cannot take the new content refuses it here, with `to` as it was: the part of the new
// content that lies past the old end is written first, there, after asking the file system for
// the room at once where it takes such a request.
struct Room {
  LONGLONG length;  // of the new content
  LONGLONG tail;    // from where on the new content is in place already
};
Result<Room> reserve_room(HANDLE from, HANDLE to) {
  LARGE_INTEGER source{}, target{};
  if (!GetFileSizeEx(from, &source) || !GetFileSizeEx(to, &target)) return fail_last_error();
  if (source.QuadPart <= target.QuadPart) return Room{source.QuadPart, source.QuadPart};
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize = source;
  Result<void> extended;
  if (!SetFileInformationByHandle(to, FileAllocationInfo, &allocation, sizeof allocation) &&
      GetLastError() == ERROR_DISK_FULL)
    extended = fail_last_error(ERROR_DISK_FULL);
  else
    extended = copy_range(from, to, target.QuadPart, source.QuadPart);
  if (!extended) {
    set_end_of_file(to, target.QuadPart);
    return fail(std::move(extended.error()));
  }
  return Room{source.QuadPart, target.QuadPart};
}

// Writes the rest of `from` over `to` from its start and ends `to` with it: `to` is never emptied
// first.
Result<void> copy_over(HANDLE from, HANDLE to, const Room& room) {
  if (auto copied = copy_range(from, to, 0, room.tail); !copied) return copied;
  if (!set_end_of_file(to, room.length)) return fail_last_error();
  return {};
}

// The target as the save would open it, without emptying it: an existing file this user may not
// write (a read-only one among them) is refused here, before anything is written. No handle (and
// no error) when it is absent.
Result<Handle> open_existing_for_writing(const fs::path& target) {
  // Windows refuses to open a read-only file for writing; asked first, because a system that
  // runs under a Unix superuser (Wine) would let the open through.
  if (const DWORD attributes = GetFileAttributesW(target.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return fail_last_error(ERROR_ACCESS_DENIED);
  Handle handle(CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  if (handle.valid()) return handle;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Handle(INVALID_HANDLE_VALUE);
  return fail_last_error(error);
}

// Security that lets only this user at the file; null when it cannot be made (the temporary
// folder's own, per user, then applies).
struct OwnerOnly {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> user(size);
    LPWSTR sid = nullptr;
    if (size && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
      if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        attributes.lpSecurityDescriptor = descriptor;
      LocalFree(sid);
    }
    CloseHandle(token);
  }
  ~OwnerOnly() {
    if (descriptor) LocalFree(descriptor);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
};

// A file in the user's temporary folder that only this user may open, gone when its handle closes.
Result<Handle> make_stage(std::string_view tag) {
  std::wstring folder(MAX_PATH + 1, L'\0');
  const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  if (length == 0 || length >= folder.size()) return fail_last_error(length ? ERROR_BUFFER_OVERFLOW : GetLastError());
  folder.resize(length);
  auto name = extended_length_path(fs::path(folder) / replacement_file_name(tag));
  if (!name) return fail(std::move(name.error()));
  OwnerOnly security;
  Handle handle(CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, &security.attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!handle.valid()) return fail_last_error();
  return handle;
}

// How the new content reaches the target.
enum class Route {
  beside,  // a new file beside the target that replaces it when complete
  staged,  // a file elsewhere, copied into the existing target when complete
  direct,  // the new target itself, written as it comes
};

class WindowsFileReplacement final : public FileReplacement {
 public:
  // `existing`: the target opened for writing, kept only for a staged copy. `backup`: where the
  // replaced file waits while a replacement is under way.
  WindowsFileReplacement(Route route, fs::path target, fs::path temporary, fs::path backup, Handle handle,
                         Handle existing, ReplaceFileFunction replace_file)
      : route_(route),
        target_(std::move(target)),
        temporary_(std::move(temporary)),
        backup_(std::move(backup)),
        handle_(std::move(handle)),
        existing_(std::move(existing)),
        replace_file_(replace_file) {}
  ~WindowsFileReplacement() override {
    handle_.close();
    existing_.close();
    if (done_) return;
    // Whether the removal works is not looked at: the failure that got here is what counts.
    if (route_ == Route::beside) DeleteFileW(temporary_.c_str());
    if (route_ == Route::direct || target_written_) DeleteFileW(target_.c_str());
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
    switch (route_) {
      case Route::direct:
        if (!handle_.close()) return fail_last_error();
        break;
      case Route::staged: {
        auto room = reserve_room(handle_.get(), existing_.get());
        if (!room) return fail(std::move(room.error()));
        target_written_ = true;
        if (auto copied = copy_over(handle_.get(), existing_.get(), *room); !copied) return copied;
        if (!existing_.close()) return fail_last_error();
        break;
      }
      case Route::beside:
        if (!handle_.close()) return fail_last_error();
        if (auto placed = put_in_place(); !placed) return placed;
        break;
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
    // With a backup name every documented failure leaves each file under a name we know.
    if (replace_file_(target_.c_str(), temporary_.c_str(), backup_.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr)) {
      DeleteFileW(backup_.c_str());
      return {};
    }
    const DWORD error = GetLastError();
    if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      // ERROR_UNABLE_TO_REMOVE_REPLACED, ERROR_UNABLE_TO_MOVE_REPLACEMENT and the rest: both
      // files keep their names, so the target is as it was and the new file goes.
      return fail_last_error(error);
    }
    // The replaced file went to the backup name, and the new one could not take its place: it
    // is moved there now, or else the replaced file goes back, so the target is never left empty.
    if (MoveFileExW(temporary_.c_str(), target_.c_str(), 0)) {
      DeleteFileW(backup_.c_str());
      return {};
    }
    if (MoveFileExW(backup_.c_str(), target_.c_str(), 0)) return fail_last_error(error);
    // Neither could: the replaced file's content stays under the backup name rather than go.
    return fail(system_error_text(error) + "; the replaced file is kept as " + backup_.filename().string());
  }

  Route route_;
  fs::path target_;
  fs::path temporary_;
  fs::path backup_;
  Handle handle_;
  Handle existing_;
  ReplaceFileFunction replace_file_;
  // The target's own content may have been touched: a failure from here on (one that room made
  // beforehand could not foresee) removes it.
  bool target_written_ = false;
  bool done_ = false;
};

}  // namespace

Result<std::wstring> extended_length_path(const fs::path& path) {
  const std::wstring& given = path.native();
  if (given.starts_with(LR"(\\?\)") || given.starts_with(LR"(\\.\)")) return given;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return fail_last_error();
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (full.starts_with(LR"(\\?\)") || full.starts_with(LR"(\\.\)")) return full;
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

std::string replaced_file_name(std::string_view tag) { return ".lindevar-" + std::string(tag) + ".old"; }

Result<FileInfo> file_info(const fs::path& path) {
  auto extended = extended_length_path(path);
  if (!extended) return fail(std::move(extended.error()));
  Handle handle = open_for_metadata(*extended);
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
  auto extended = extended_length_path(path);
  if (!extended) return fail(std::move(extended.error()));
  Handle handle(CreateFileW(extended->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  if (!handle.valid()) return fail_last_error();
  return std::make_unique<WindowsReadableFile>(std::move(handle));
}

Result<std::unique_ptr<FileReplacement>> begin_replacement(const fs::path& target, std::string_view tag) {
  return begin_replacement(target, tag, &ReplaceFileW);
}

Result<std::unique_ptr<FileReplacement>> begin_replacement(const fs::path& target, std::string_view tag,
                                                           ReplaceFileFunction replace_file) {
  auto extended = extended_length_path(target);
  if (!extended) return fail(std::move(extended.error()));
  fs::path resolved = follow_links(*extended);
  // A folder is never replaced (some implementations of the replacement would).
  if (const DWORD attributes = GetFileAttributesW(resolved.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail_last_error(ERROR_ACCESS_DENIED);
  auto existing = open_existing_for_writing(resolved);
  if (!existing) return fail(std::move(existing.error()));

  fs::path temporary = resolved.parent_path() / replacement_file_name(tag);
  // Never an existing file: the user's file at the target stays as it is until the end.
  Handle beside(
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (beside.valid()) {
    // The replacement opens the target itself; a handle of ours must not stand in its way.
    existing->close();
    fs::path backup = resolved.parent_path() / replaced_file_name(tag);
    return std::make_unique<WindowsFileReplacement>(Route::beside, std::move(resolved), std::move(temporary),
                                                    std::move(backup), std::move(beside),
                                                    Handle(INVALID_HANDLE_VALUE), replace_file);
  }
  if (!existing->valid()) {
    // A new name, and no file can be made beside it: the new file is written as it comes, and a
    // failure removes it.
    Handle direct(
        CreateFileW(resolved.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!direct.valid()) return fail_last_error();
    return std::make_unique<WindowsFileReplacement>(Route::direct, std::move(resolved), fs::path(), fs::path(),
                                                    std::move(direct), Handle(INVALID_HANDLE_VALUE), replace_file);
  }
  // An existing file in a folder that takes no new entry: it is overwritten only with a complete
  // copy, held meanwhile in the temporary folder; without one it is not touched at all.
  auto stage = make_stage(tag);
  if (!stage) return fail(std::move(stage.error()));
  return std::make_unique<WindowsFileReplacement>(Route::staged, std::move(resolved), fs::path(), fs::path(),
                                                  std::move(*stage), std::move(*existing), replace_file);
}

}  // namespace lindevar::platform
