#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/file_io.hpp"

namespace lindevar::platform {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail_errno(int error = errno) { return fail(std::generic_category().message(error)); }

// Owns one descriptor; -1 holds none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes it and tells whether the system took every byte written through it.
  bool close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> out) override {
    for (;;) {
      const ssize_t got = ::read(fd_.get(), out.data(), out.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail_errno();
    }
  }

 private:
  Fd fd_;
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

// At the descriptor's position, or at `at` when given.
Result<void> write_all(int fd, std::string_view bytes, std::optional<off_t> at = std::nullopt) {
  while (!bytes.empty()) {
    const ssize_t written =
        at ? ::pwrite(fd, bytes.data(), bytes.size(), *at) : ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (written == 0) return fail("no byte could be written");
    bytes.remove_prefix(static_cast<std::size_t>(written));
    if (at) *at += written;
  }
  return {};
}

// Makes `to` hold room for all of `from` before any of its bytes change, so that a volume (or a
// quota) that cannot take the new content refuses it here, with `to` as it was. The length of
// `from`, to copy.
Result<off_t> reserve_room(int from, int to) {
  struct stat source {}, target {};
  if (::fstat(from, &source) != 0 || ::fstat(to, &target) != 0) return fail_errno();
  if (source.st_size > target.st_size) {
    if (const int error = ::posix_fallocate(to, 0, source.st_size); error != 0) {
      // It may have grown the file before it gave up.
      [[maybe_unused]] const int restored = ::ftruncate(to, target.st_size);
      return fail_errno(error);
    }
  }
  return source.st_size;
}

// Writes all of `from` over `to` from its start and ends `to` there: `to` is never emptied first.
Result<void> copy_over(int from, int to, off_t length) {
  char buffer[64 * 1024];
  off_t offset = 0;
  while (offset < length) {
    const ssize_t got = ::pread(from, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (got == 0) break;
    if (auto written = write_all(to, std::string_view(buffer, static_cast<std::size_t>(got)), offset); !written)
      return written;
    offset += got;
  }
  if (::ftruncate(to, offset) != 0) return fail_errno();
  return {};
}

// The target as the save would open it, without emptying it: an existing file this user may not
// write is refused here, before anything is written. No descriptor (and no error) when it is absent.
Result<Fd> open_existing_for_writing(const fs::path& target) {
  // Not blocking: a pipe in the target's place must not hold the open until a reader comes.
  Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return Fd();
    return fail_errno();
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A file in the user's temporary folder that only this user may read, without a name from the
// start, so it goes with the descriptor whatever happens.
Result<Fd> make_stage(std::string_view tag) {
  const char* configured = std::getenv("TMPDIR");
  const fs::path folder = configured && *configured ? fs::path(configured) : fs::path("/tmp");
  const fs::path name = folder / replacement_file_name(tag);
  Fd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail_errno();
  ::unlink(name.c_str());
  return fd;
}

// How the new content reaches the target.
enum class Route {
  beside,  // a new file beside the target, renamed over it when complete
  staged,  // a nameless file elsewhere, copied into the existing target when complete
  direct,  // the new target itself, written as it comes
};

class PosixFileReplacement final : public FileReplacement {
 public:
  // `existing`: the target opened for writing, when it exists.
  PosixFileReplacement(Route route, fs::path target, fs::path temporary, Fd fd, Fd existing)
      : route_(route),
        target_(std::move(target)),
        temporary_(std::move(temporary)),
        fd_(std::move(fd)),
        existing_(std::move(existing)) {}
  ~PosixFileReplacement() override {
    fd_.reset();
    existing_.reset();
    if (done_) return;
    // Whether the removal works is not looked at: the failure that got here is what counts.
    if (route_ == Route::beside) ::unlink(temporary_.c_str());
    if (route_ == Route::direct || target_written_) ::unlink(target_.c_str());
  }

  Result<void> write(std::string_view bytes) override { return write_all(fd_.get(), bytes); }

  Result<void> finish() override {
    switch (route_) {
      case Route::direct:
        if (!fd_.close()) return fail_errno();
        break;
      case Route::staged: {
        if (auto copied = copy_into_existing(fd_.get()); !copied) return copied;
        break;
      }
      case Route::beside: {
        if (auto placed = put_beside_file_in_place(); !placed) return placed;
        break;
      }
    }
    done_ = true;
    return {};
  }

 private:
  Result<void> put_beside_file_in_place() {
    if (existing_.valid()) {
      // The replaced file's permissions, and its group where this process may set it; never the
      // set-user-id, set-group-id or sticky bits, which a write by this user would have cleared.
      struct stat replaced {};
      if (::fstat(existing_.get(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
        // Not a group of this user's: the new file keeps its own.
        [[maybe_unused]] const int grouped = ::fchown(fd_.get(), static_cast<uid_t>(-1), replaced.st_gid);
        if (::fchmod(fd_.get(), replaced.st_mode & 0777) != 0) return fail_errno();
      }
    }
    if (!fd_.close()) return fail_errno();
    if (std::rename(temporary_.c_str(), target_.c_str()) == 0) return {};
    const int error = errno;
    // A folder that lets this user write the file but not replace it (one with the sticky bit,
    // holding another user's writable file): the complete copy goes into the file itself.
    if ((error != EPERM && error != EACCES) || !existing_.valid()) return fail_errno(error);
    Fd complete(::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!complete.valid()) return fail_errno(error);
    auto copied = copy_into_existing(complete.get());
    if (copied) ::unlink(temporary_.c_str());
    return copied;
  }

  Result<void> copy_into_existing(int complete) {
    auto length = reserve_room(complete, existing_.get());
    if (!length) return fail(std::move(length.error()));
    target_written_ = true;
    if (auto copied = copy_over(complete, existing_.get(), *length); !copied) return copied;
    struct stat written {};
    if (::fstat(existing_.get(), &written) == 0 && (written.st_mode & 07000))
      ::fchmod(existing_.get(), written.st_mode & 0777);
    if (!existing_.close()) return fail_errno();
    return {};
  }

  Route route_;
  fs::path target_;
  fs::path temporary_;
  Fd fd_;
  Fd existing_;
  // The target's own content may have been touched: a failure from here on (one that room made
  // beforehand could not foresee) removes it.
  bool target_written_ = false;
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
  auto existing = open_existing_for_writing(*resolved);
  if (!existing) return fail(std::move(existing.error()));

  fs::path temporary = resolved->parent_path() / replacement_file_name(tag);
  // Never an existing file: the user's file at the target stays as it is until the end.
  Fd beside(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (beside.valid())
    return std::make_unique<PosixFileReplacement>(Route::beside, std::move(*resolved), std::move(temporary),
                                                  std::move(beside), std::move(*existing));
  if (!existing->valid()) {
    // A new name, and no file can be made beside it: the new file is written as it comes, and a
    // failure removes it.
    Fd direct(::open(resolved->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!direct.valid()) return fail_errno();
    return std::make_unique<PosixFileReplacement>(Route::direct, std::move(*resolved), fs::path(), std::move(direct),
                                                  Fd());
  }
  // An existing file in a folder that takes no new entry: it is overwritten only with a complete
  // copy, held meanwhile in the temporary folder; without one it is not touched at all.
  auto stage = make_stage(tag);
  if (!stage) return fail(std::move(stage.error()));
  return std::make_unique<PosixFileReplacement>(Route::staged, std::move(*resolved), fs::path(), std::move(*stage),
                                                std::move(*existing));
}

}  // namespace lindevar::platform
