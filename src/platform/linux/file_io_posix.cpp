#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/file_io.hpp"

namespace lindevar::platform {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail_errno(int error = errno) { return fail(std::generic_category().message(error)); }

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }
  Result<std::size_t> read(std::span<char> out) override {
    for (;;) {
      const ssize_t got = ::read(fd_, out.data(), out.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail_errno();
    }
  }

 private:
  int fd_;
};

// The path a link chain ends in; the path itself when it is no link (or does not exist yet).
Result<fs::path> follow_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code error;
    fs::path next = fs::read_symlink(path, error);
    if (error) return fail(error.message());
    path = next.is_absolute() ? std::move(next) : path.parent_path() / next;
  }
  return fail_errno(ELOOP);
}

class PosixFileReplacement final : public FileReplacement {
 public:
  // `temporary` empty: the target itself is being written.
  PosixFileReplacement(fs::path target, fs::path temporary, int fd)
      : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}
  ~PosixFileReplacement() override {
    if (fd_ >= 0) ::close(fd_);
    // Whether the removal works is not looked at: the failure that got here is what counts.
    if (!done_) ::unlink(temporary_.empty() ? target_.c_str() : temporary_.c_str());
  }

  Result<void> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      if (written == 0) return fail("no byte could be written");
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  Result<void> finish() override {
    if (!temporary_.empty()) {
      struct stat replaced {};
      if (::stat(target_.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode) &&
          ::fchmod(fd_, replaced.st_mode & 07777) != 0)
        return fail_errno();
    }
    if (::close(std::exchange(fd_, -1)) != 0) return fail_errno();
    if (!temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0) return fail_errno();
    done_ = true;
    return {};
  }

 private:
  fs::path target_;
  fs::path temporary_;
  int fd_;
  bool done_ = false;
};

}  // namespace

Result<FileInfo> file_info(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno();
  return FileInfo{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::unique_ptr<ReadableFile>> open_for_reading(const fs::path& path) {
  // Not blocking: a pipe put in the file's place must not hold the open until a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail_errno();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return fail_errno(error);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<PosixReadableFile>(fd);
}

Result<std::unique_ptr<FileReplacement>> begin_replacement(const fs::path& target, std::string_view tag) {
  auto resolved = follow_links(target);
  if (!resolved) return fail(std::move(resolved.error()));
  // A folder is refused before anything is written.
  if (struct stat st {}; ::stat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
  fs::path temporary = resolved->parent_path() / replacement_file_name(tag);
  // Never an existing file: the user's file at the target stays as it is until the end.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) return std::make_unique<PosixFileReplacement>(std::move(*resolved), std::move(temporary), fd);
  // No file can be made beside the target (a folder the user may not write to, holding a file
  // they may): write the target itself, as a plain save would, and lose the all-or-nothing.
  fd = ::open(resolved->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno();
  return std::make_unique<PosixFileReplacement>(std::move(*resolved), fs::path(), fd);
}

}  // namespace lindevar::platform
