// The file system as the file commands use it, on Linux and under Wine: the regular-file rule,
// reading a file that others may change, and replacing a target only with a complete file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/file_io_win32.hpp"
#else
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "platform/file_io.hpp"
#include "support/temp_folder.hpp"

namespace lindevar::testing {
namespace {

using platform::begin_replacement;

TEST(RegularFileRule, DecidesByTheAttributesAndTheReparseTag) {
  struct Case {
    std::string label;
    std::uint32_t attributes, tag;
    bool regular;
  };
  const Case cases[] = {
      {"a plain file", 0x20, 0, true},
      {"a read-only hidden file", 0x01 | 0x02, 0, true},
      {"a folder", 0x10, 0, false},
      {"a symbolic link", 0x400, 0xA000000C, false},
      {"a junction", 0x400, 0xA0000003, false},
      {"any name surrogate", 0x400, 0x20000000, false},
      {"a deduplicated file", 0x400, 0x80000013, true},
      {"a cloud file", 0x400, 0x9000001A, true},
      {"a reparse point without a tag", 0x400, 0, true},
      {"a surrogate tag without the reparse attribute", 0x20, 0xA000000C, true},
      {"a folder that is a reparse point of another kind", 0x410, 0x80000013, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(platform::is_regular_windows_file(c.attributes, c.tag), c.regular);
  }
}

TEST(FileInfo, FollowsToTheFileAndTellsFoldersApart) {
  Folder dir;
  auto file = platform::file_info(dir.file("a.bin", 12345));
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->regular);
  EXPECT_EQ(file->length, 12345u);

  auto folder = platform::file_info(dir.folder("sub"));
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_FALSE(folder->regular);

  auto missing = platform::file_info(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
#ifndef _WIN32
  auto linked = platform::file_info(dir.link("to-a", dir / "a.bin"));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_TRUE(linked->regular);
  EXPECT_EQ(linked->length, 12345u);
#endif
}

TEST(OpenForReading, OthersMayWriteAndDeleteTheFileWhileItIsRead) {
  Folder dir;
  const auto path = write_file(dir / "shared.txt", "first");
  auto opened = platform::open_for_reading(path);
  ASSERT_TRUE(opened) << opened.error();

  // Another program writes to the file and then deletes it while it is open here.
  {
    std::ofstream other(path, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(other.is_open());
    other << "FIRST";
  }
  char buffer[16];
  auto got = (*opened)->read(buffer);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string(buffer, *got), "FIRST");
  std::error_code error;
  EXPECT_TRUE(fs::remove(path, error)) << error.message();
  auto end = (*opened)->read(buffer);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, 0u);

  EXPECT_FALSE(platform::open_for_reading(dir.folder("a-folder")));
  EXPECT_FALSE(platform::open_for_reading(dir / "missing"));
}

#ifndef _WIN32
// Makes a folder in which no entry can be made, root included; false where this system cannot.
bool forbid_new_entries(const fs::path& folder, bool on) {
  if (::geteuid() == 0) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  return ::chmod(folder.c_str(), on ? 0555 : 0755) == 0;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}
unsigned mode_of(const fs::path& path) { return stat_of(path).st_mode & 07777; }

// The ordinary user that rows about rights run as when the tests run as root, who may do anything.
constexpr uid_t kOrdinaryUser = 65534;
constexpr gid_t kOrdinaryGroup = 65534;

void give_to_ordinary_user(const fs::path& path) {
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(path.c_str(), kOrdinaryUser, kOrdinaryGroup), 0);
  }
}

// What `job` returns, run in a child process, which drops to the ordinary user first when
// `ordinary_user` is set (this process being root).
std::string in_child(const std::function<std::string()>& job, bool ordinary_user = false) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const bool dropped = !ordinary_user || (::setgroups(0, nullptr) == 0 &&
                                            ::setresgid(kOrdinaryGroup, kOrdinaryGroup, kOrdinaryGroup) == 0 &&
                                            ::setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) == 0);
    const std::string said = dropped ? job() : "could not become an ordinary user";
    [[maybe_unused]] const auto written = ::write(pipe_fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

// What `job` returns, run as an ordinary user: in a child that drops to that user when this
// process is root, here otherwise.
std::string as_ordinary_user(const std::function<std::string()>& job) {
  return ::geteuid() == 0 ? in_child(job, true) : job();
}

// Lets this process make no file longer than `bytes`, as a full volume or a quota would, without
// filling one: past it a write or an allocation fails with "File too large".
void limit_file_size(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}
#endif

// The temporary folder of this process, set for as long as it lives.
class TemporaryFolderSetting {
 public:
  explicit TemporaryFolderSetting(const fs::path& folder) {
#ifdef _WIN32
    if (const DWORD length = GetEnvironmentVariableW(L"TMP", nullptr, 0)) {
      saved_.emplace(length, L'\0');
      saved_->resize(GetEnvironmentVariableW(L"TMP", saved_->data(), length));
    }
    SetEnvironmentVariableW(L"TMP", folder.wstring().c_str());
#else
    if (const char* value = std::getenv("TMPDIR")) saved_ = value;
    ::setenv("TMPDIR", folder.c_str(), 1);
#endif
  }
  ~TemporaryFolderSetting() {
#ifdef _WIN32
    SetEnvironmentVariableW(L"TMP", saved_ ? saved_->c_str() : nullptr);
#else
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
#endif
  }
  TemporaryFolderSetting(const TemporaryFolderSetting&) = delete;
  TemporaryFolderSetting& operator=(const TemporaryFolderSetting&) = delete;

 private:
#ifdef _WIN32
  std::optional<std::wstring> saved_;
#else
  std::optional<std::string> saved_;
#endif
};

enum class Body { complete, broken_off };

// A download into `target` whose body is "new content", or breaks off after "new ": "finished",
// "broken off", or what failed and the system's text.
std::string replace(const fs::path& target, const fs::path& temporary_folder, Body body) {
  TemporaryFolderSetting setting(temporary_folder);
  auto replacement = begin_replacement(target, "00ff00ff00ff00ff");
  if (!replacement) return "refused: " + replacement.error();
  if (auto written = (*replacement)->write("new "); !written) return "write failed: " + written.error();
  if (body == Body::broken_off) return "broken off";
  if (auto written = (*replacement)->write("content"); !written) return "write failed: " + written.error();
  if (auto finished = (*replacement)->finish(); !finished) return "finish failed: " + finished.error();
  return "finished";
}

TEST(FileReplacement, EveryTargetGetsTheWholeNewContentOrStaysAsItWas) {
  struct Case {
    std::string label;
    // Prepares the folders; returns the target chosen by the user and the file that then holds
    // the new content (or keeps its own).
    std::function<std::pair<fs::path, fs::path>(Folder& dir, Folder& other)> prepare;
    std::set<std::string> entries_after;  // of `dir`
    // "finished", "broken off", or the start of the failure.
    std::string outcome = "finished";
    // The content of the written file afterwards; "" when it must not exist.
    std::string content_after = "new content";
    Body body = Body::complete;
    std::function<void(Folder& dir, Folder& other)> check = nullptr;
    // The stage, where one is made, goes in `other` unless this names a folder that is not there.
    bool no_temporary_folder = false;
    // The target's folder takes no new entry.
    bool sealed = false;
    // Run as an ordinary user, in a child when the tests run as root.
    bool ordinary_user = false;
  };
  const std::string long_name = std::string(251, 'n') + ".pdf";  // 255 bytes, the most a name may have
  const std::string taken = platform::replacement_file_name("00ff00ff00ff00ff");
  const auto existing = [](std::string name, std::string content) {
    return [name, content](Folder& dir, Folder&) {
      write_file(dir / name, content);
      return std::pair{dir / name, dir / name};
    };
  };
  const auto existing_beside_taken_name = [&](std::string content) {
    return [&taken, content](Folder& dir, Folder&) {
      dir.folder(taken);
      write_file(dir / "old.txt", content);
      return std::pair{dir / "old.txt", dir / "old.txt"};
    };
  };
  const auto new_beside_taken_name = [&](Folder& dir, Folder&) {
    dir.folder(taken);
    return std::pair{dir / "new.txt", dir / "new.txt"};
  };
  const std::string longer = "a longer old content than the new one";
#ifndef _WIN32
  // A file of the ordinary user's own with `mode`, in a folder of theirs.
  const auto users_own = [](std::string name, mode_t mode) {
    return [name, mode](Folder& dir, Folder&) {
      const auto target = write_file(dir / name, "old");
      give_to_ordinary_user(target);
      give_to_ordinary_user(dir.path());
      // After the owner changes, which clears the set-user-id and set-group-id bits.
      EXPECT_EQ(::chmod(target.c_str(), mode), 0);
      return std::pair{target, target};
    };
  };
#endif
  const auto new_name = [](Folder& dir, Folder&) { return std::pair{dir / "new.txt", dir / "new.txt"}; };
  std::vector<Case> cases = {
      {.label = "a new name", .prepare = new_name, .entries_after = {"new.txt"}},
      {.label = "an existing file", .prepare = existing("old.txt", longer), .entries_after = {"old.txt"}},
      {.label = "a name of 255 bytes",
       .prepare = [&](Folder& dir, Folder&) { return std::pair{dir / long_name, dir / long_name}; },
       .entries_after = {long_name}},
      {.label = "the temporary name is taken: an existing file is overwritten from the stage",
       .prepare = existing_beside_taken_name(longer),
       .entries_after = {"old.txt", taken}},
      {.label = "the temporary name is taken and the body breaks off: the existing file is whole",
       .prepare = existing_beside_taken_name("old"),
       .entries_after = {"old.txt", taken},
       .outcome = "broken off",
       .content_after = "old",
       .body = Body::broken_off},
      {.label = "the temporary name is taken and no stage can be made: an existing file is refused",
       .prepare = existing_beside_taken_name("old"),
       .entries_after = {"old.txt", taken},
       .outcome = "refused: ",
       .content_after = "old",
       .no_temporary_folder = true},
      {.label = "the temporary name is taken and no stage can be made: a new name is written directly",
       .prepare = new_beside_taken_name,
       .entries_after = {"new.txt", taken},
       .no_temporary_folder = true},
      {.label = "written directly and broken off: the new file is removed",
       .prepare = new_beside_taken_name,
       .entries_after = {taken},
       .outcome = "broken off",
       .content_after = "",
       .body = Body::broken_off,
       .no_temporary_folder = true},
#ifdef _WIN32
      {.label = "a read-only file",
       .prepare =
           [](Folder& dir, Folder&) {
             const auto target = write_file(dir / "read-only.txt", "old");
             EXPECT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
             return std::pair{target, target};
           },
       .entries_after = {"read-only.txt"},
       .outcome = "refused: ",
       .content_after = "old",
       .check =
           [](Folder& dir, Folder&) {
             EXPECT_TRUE(GetFileAttributesW((dir / "read-only.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
             SetFileAttributesW((dir / "read-only.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
           }},
#else
      {.label = "a link to a file in the same folder",
       .prepare =
           [](Folder& dir, Folder&) {
             write_file(dir / "real.txt", "old");
             return std::pair{dir.link("link.txt", "real.txt"), dir / "real.txt"};
           },
       .entries_after = {"link.txt", "real.txt"},
       .check = [](Folder& dir, Folder&) { EXPECT_TRUE(fs::is_symlink(dir / "link.txt")); }},
      {.label = "a link to a file in another folder, through a second link",
       .prepare =
           [](Folder& dir, Folder& other) {
             write_file(other / "real.txt", "old");
             other.link("hop.txt", other / "real.txt");
             return std::pair{dir.link("link.txt", other / "hop.txt"), other / "real.txt"};
           },
       .entries_after = {"link.txt"},
       .check =
           [](Folder& dir, Folder& other) {
             EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
             EXPECT_TRUE(fs::is_symlink(other / "hop.txt"));
             EXPECT_EQ(other.entries(), (std::set<std::string>{"hop.txt", "real.txt"}));
           }},
      {.label = "a folder that takes no new entry: the file is overwritten from the stage",
       .prepare = existing("old.txt", longer),
       .entries_after = {"old.txt"},
       .sealed = true},
      {.label = "a folder that takes no new entry and a body that breaks off: the file is whole",
       .prepare = existing("old.txt", "old"),
       .entries_after = {"old.txt"},
       .outcome = "broken off",
       .content_after = "old",
       .body = Body::broken_off,
       .sealed = true},
      {.label = "a folder that takes no new entry and no stage: the file is refused",
       .prepare = existing("old.txt", "old"),
       .entries_after = {"old.txt"},
       .outcome = "refused: ",
       .content_after = "old",
       .no_temporary_folder = true,
       .sealed = true},
      {.label = "a new name in a folder that takes no new entry",
       .prepare = new_name,
       .entries_after = {},
       .outcome = "refused: ",
       .content_after = "",
       .sealed = true},
      {.label = "a read-only file of the user's own",
       .prepare = users_own("read-only.txt", 0444),
       .entries_after = {"read-only.txt"},
       .outcome = "refused: Permission denied",
       .content_after = "old",
       .check = [](Folder& dir, Folder&) { EXPECT_EQ(mode_of(dir / "read-only.txt"), 0444u); },
       .ordinary_user = true},
      {.label = "the user's own set-user-id and set-group-id program",
       .prepare = users_own("tool", 06755),
       .entries_after = {"tool"},
       .check = [](Folder& dir, Folder&) { EXPECT_EQ(mode_of(dir / "tool"), 0755u); },
       .ordinary_user = true},
#endif
  };
#ifndef _WIN32
  if (::geteuid() == 0) {
    // Only root can make another user's file; the rows run as an ordinary user.
    for (const auto& [mode, what] : {std::pair<mode_t, const char*>{0644, "file"}, {04755, "set-user-id program"}}) {
      cases.push_back({.label = std::string("another user's ") + what + " in a shared folder",
                       .prepare =
                           [mode](Folder& dir, Folder&) {
                             const auto target = write_file(dir / "theirs", "old");
                             EXPECT_EQ(::chmod(target.c_str(), mode), 0);
                             EXPECT_EQ(::chmod(dir.path().c_str(), 0777), 0);
                             return std::pair{target, target};
                           },
                       .entries_after = {"theirs"},
                       .outcome = "refused: Permission denied",
                       .content_after = "old",
                       .check =
                           [mode](Folder& dir, Folder&) {
                             EXPECT_EQ(mode_of(dir / "theirs"), mode);
                             EXPECT_EQ(stat_of(dir / "theirs").st_uid, 0u);
                           },
                       .ordinary_user = true});
    }
  }
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Folder dir, other;
    const auto [target, written] = c.prepare(dir, other);
    const fs::path temporary_folder = c.no_temporary_folder ? other / "missing" : other.path();
#ifndef _WIN32
    if (c.ordinary_user) {
      ASSERT_EQ(::chmod(other.path().c_str(), 0777), 0);
    }
    if (c.sealed && !forbid_new_entries(dir.path(), true)) {
      std::cout << "skipped \"" << c.label << "\": this system cannot make a folder unwritable\n";
      continue;
    }
    const std::string outcome = c.ordinary_user
                                    ? as_ordinary_user([&] { return replace(target, temporary_folder, c.body); })
                                    : replace(target, temporary_folder, c.body);
    if (c.sealed) forbid_new_entries(dir.path(), false);
#else
    const std::string outcome = replace(target, temporary_folder, c.body);
#endif
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    if (c.outcome.starts_with("refused")) {
      EXPECT_GT(outcome.size(), std::string("refused: ").size()) << outcome;
    }
    if (c.content_after.empty()) {
      EXPECT_FALSE(fs::exists(written));
    } else {
      EXPECT_EQ(file_bytes(written), c.content_after);
    }
    EXPECT_EQ(dir.entries(), c.entries_after);
    // Nothing of the stage is left behind.
    if (!c.no_temporary_folder) {
      EXPECT_EQ(other.entries().count(taken), 0u);
    }
    if (c.check) c.check(dir, other);
  }
}

TEST(FileReplacement, AReplacedFileKeepsItsPermissionsAndGroup) {
  Folder dir;
  const auto target = write_file(dir / "kept.txt", "old");
#ifdef _WIN32
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
#else
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // A group this process may give a file: any, for root; its own otherwise.
  const gid_t group = ::geteuid() == 0 ? kOrdinaryGroup : ::getegid();
  ASSERT_EQ(::chown(target.c_str(), static_cast<uid_t>(-1), group), 0);
#endif
  auto replacement = begin_replacement(target, "0123456789abcdef");
  ASSERT_TRUE(replacement) << replacement.error();
  ASSERT_TRUE((*replacement)->write("new"));
  ASSERT_TRUE((*replacement)->finish());
  EXPECT_EQ(file_bytes(target), "new");
#ifdef _WIN32
  EXPECT_TRUE(GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN);
#else
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(stat_of(target).st_gid, group);
  // A new file gets the usual mode, not some other file's.
  auto fresh = begin_replacement(dir / "fresh.txt", "0123456789abcdef");
  ASSERT_TRUE(fresh && (*fresh)->finish());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "fresh.txt"), 0666u & ~mask);
#endif
}

#ifndef _WIN32
TEST(FileReplacement, AWritableFileInAFolderThatOnlyLetsOwnersReplaceFilesIsOverwritten) {
  // A shared folder with the sticky bit, as /tmp: another user's file that this user may write
  // cannot be renamed over, so the complete copy goes into the file itself.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make another user's file";
  Folder dir, stage;
  const auto target = write_file(dir / "theirs", "a longer old content");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  ASSERT_EQ(::chmod(stage.path().c_str(), 0777), 0);
  EXPECT_EQ(as_ordinary_user([&] { return replace(target, stage.path(), Body::complete); }), "finished");
  EXPECT_EQ(file_bytes(target), "new content");
  EXPECT_EQ(stat_of(target).st_uid, 0u);
  EXPECT_EQ(dir.entries(), std::set<std::string>{"theirs"});
}
#endif

TEST(FileReplacement, AnUnfinishedOrFailedReplacementLeavesTheFolderAsItWas) {
  Folder dir;
  const auto kept = write_file(dir / "kept.txt", "the user's file");
  dir.folder("a-folder");
  const std::set<std::string> before = dir.entries();

  {  // The body broke off: dropped after some bytes.
    auto replacement = begin_replacement(kept, "0123456789abcdef");
    ASSERT_TRUE(replacement) << replacement.error();
    ASSERT_TRUE((*replacement)->write("half of it"));
  }
  EXPECT_EQ(file_bytes(kept), "the user's file");
  EXPECT_EQ(dir.entries(), before);

  auto folder = begin_replacement(dir / "a-folder", "0123456789abcdef");
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().empty());
  EXPECT_TRUE(fs::is_directory(dir / "a-folder"));
  EXPECT_EQ(dir.entries(), before);

  auto missing = begin_replacement(dir / "missing" / "x.txt", "0123456789abcdef");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(dir.entries(), before);
}

// `size` bytes that differ from those of another `seed`, so one content is never taken for another.
std::string pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 251);
  return bytes;
}

constexpr std::size_t kKiB = 1024;

// A copy into the user's own file (where no new file can take its place) that the file's volume
// has no room for: what is left of the target and beside it.
struct CopyCase {
  std::string label;
  std::size_t old_size, new_size;
  bool fits;
};

void expect_copy_outcome(const CopyCase& c, const std::string& outcome, const fs::path& target,
                         const std::string& old_content, const std::string& new_content) {
  if (c.fits) {
    EXPECT_EQ(outcome, "finished");
    EXPECT_TRUE(file_bytes(target) == new_content) << "the target does not hold the new content";
  } else {
    EXPECT_TRUE(outcome.starts_with("finish failed: ")) << outcome;
    EXPECT_GT(outcome.size(), std::string("finish failed: ").size()) << outcome;
    std::error_code error;
    EXPECT_EQ(fs::file_size(target, error), c.old_size) << error.message();
    EXPECT_TRUE(file_bytes(target) == old_content) << "the target's bytes changed";
  }
}

#ifndef _WIN32
TEST(FileReplacement, ACopyThatTheVolumeCannotTakeLeavesTheTargetAsItWas) {
  // Each copy may make files of 600 KiB at most, as if the target's volume had only that room.
  constexpr rlim_t kRoom = 600 * kKiB;
  const std::string taken = platform::replacement_file_name("00ff00ff00ff00ff");
  struct Case : CopyCase {
    // In a folder with the sticky bit, holding another user's file: the complete new file is
    // copied into it; otherwise the temporary name is taken and the copy comes from the stage.
    bool sticky = false;
  };
  const Case cases[] = {
      {{"from the stage, larger than the room", 400 * kKiB, 700 * kKiB, false}},
      {{"from the stage, within the room", 400 * kKiB, 550 * kKiB, true}},
      {{"from the stage, shorter", 400 * kKiB, 100 * kKiB, true}},
      {{"beside another user's file, larger than the room", 400 * kKiB, 700 * kKiB, false}, true},
      {{"beside another user's file, within the room", 400 * kKiB, 550 * kKiB, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.sticky && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.label << "\": only root can make another user's file\n";
      continue;
    }
    Folder dir, stage;
    const std::string old_content = pattern(c.old_size, 'o'), new_content = pattern(c.new_size, 'n');
    const fs::path target = write_file(dir / "old.bin", old_content);
    if (c.sticky) {
      ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
      ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
      ASSERT_EQ(::chmod(stage.path().c_str(), 0777), 0);
    } else {
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
      dir.folder(taken);
    }
    const unsigned mode = mode_of(target);
    const std::string outcome = in_child(
        [&]() -> std::string {
          TemporaryFolderSetting setting(stage.path());
          auto replacement = begin_replacement(target, "00ff00ff00ff00ff");
          if (!replacement) return "refused: " + replacement.error();
          if (auto written = (*replacement)->write(new_content); !written) return "write failed: " + written.error();
          limit_file_size(kRoom);
          if (auto finished = (*replacement)->finish(); !finished) return "finish failed: " + finished.error();
          return "finished";
        },
        c.sticky);
    expect_copy_outcome(c, outcome, target, old_content, new_content);
    if (!c.fits) {
      EXPECT_EQ(outcome, "finish failed: File too large");
    }
    EXPECT_EQ(mode_of(target), mode);
    EXPECT_EQ(stat_of(target).st_uid, 0u);
    const std::set<std::string> entries =
        c.sticky ? std::set<std::string>{"old.bin"} : std::set<std::string>{"old.bin", taken};
    EXPECT_EQ(dir.entries(), entries);
    EXPECT_TRUE(stage.entries().empty());
  }
}
#endif

#ifdef _WIN32
// The volume of 512 KiB that tests/support/with_small_volume.sh mounts for this run, as Wine names
// it; empty when there is none.
fs::path small_volume() {
  std::wstring value(1024, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"LINDEVAR_SMALL_VOLUME", value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 || length >= value.size()) return {};
  value.resize(length);
  std::replace(value.begin(), value.end(), L'/', L'\\');
  return fs::path(L"Z:" + value);
}

TEST(FileReplacement, ACopyThatTheVolumeCannotTakeLeavesTheTargetAsItWas) {
  const fs::path volume = small_volume();
  if (volume.empty()) GTEST_SKIP() << "no small volume: run under tests/support/with_small_volume.sh, as root";
  const std::string taken = platform::replacement_file_name("00ff00ff00ff00ff");
  // The target takes 400 of the volume's 512 KiB; the copy comes from the stage, as the temporary
  // name beside the target is taken.
  const CopyCase cases[] = {
      {"larger than the room left", 400 * kKiB, 700 * kKiB, false},
      {"within the room left", 400 * kKiB, 450 * kKiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Folder dir(volume), stage;
    const std::string old_content = pattern(c.old_size, 'o'), new_content = pattern(c.new_size, 'n');
    const fs::path target = write_file(dir / "old.bin", old_content);
    ASSERT_EQ(fs::file_size(target), c.old_size);
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN));
    dir.folder(taken);
    std::string outcome;
    {
      TemporaryFolderSetting setting(stage.path());
      auto replacement = begin_replacement(target, "00ff00ff00ff00ff");
      ASSERT_TRUE(replacement) << replacement.error();
      ASSERT_TRUE((*replacement)->write(new_content));
      auto finished = (*replacement)->finish();
      outcome = finished ? "finished" : "finish failed: " + finished.error();
    }
    expect_copy_outcome(c, outcome, target, old_content, new_content);
    EXPECT_EQ(GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN, DWORD(FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"old.bin", taken}));
    EXPECT_TRUE(stage.entries().empty());
  }
}

TEST(ExtendedLengthPath, IsTheNormalisedFullPathUnderTheExtendedPrefix) {
  std::wstring current(MAX_PATH, L'\0');
  current.resize(GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data()));
  struct Case {
    const char* label;
    std::wstring given, expected;
  };
  const Case cases[] = {
      {"a drive", LR"(C:\folder\file.txt)", LR"(\\?\C:\folder\file.txt)"},
      {"forward slashes", L"C:/folder/sub/file.txt", LR"(\\?\C:\folder\sub\file.txt)"},
      {"dot and dot-dot", LR"(C:\folder\.\sub\..\file.txt)", LR"(\\?\C:\folder\file.txt)"},
      {"dot-dot past the root", LR"(C:\..\file.txt)", LR"(\\?\C:\file.txt)"},
      {"repeated separators", LR"(C:\folder\\\file.txt)", LR"(\\?\C:\folder\file.txt)"},
      {"trailing dots and blanks", LR"(C:\folder\file.txt. .)", LR"(\\?\C:\folder\file.txt)"},
      {"a share", LR"(\\server\share\folder\..\file.txt)", LR"(\\?\UNC\server\share\file.txt)"},
      {"a share with forward slashes", L"//server/share/file.txt", LR"(\\?\UNC\server\share\file.txt)"},
      {"already extended, kept as given", LR"(\\?\C:\folder\..\file.txt)", LR"(\\?\C:\folder\..\file.txt)"},
      {"already extended share", LR"(\\?\UNC\server\share\file.txt)", LR"(\\?\UNC\server\share\file.txt)"},
      {"a device path", LR"(\\.\pipe\name)", LR"(\\.\pipe\name)"},
      {"relative", LR"(sub\..\file.txt)", LR"(\\?\)" + current + LR"(\file.txt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto extended = platform::extended_length_path(c.given);
    ASSERT_TRUE(extended) << extended.error();
    EXPECT_EQ(*extended, c.expected);
  }
}

TEST(FileReplacement, ATargetWhoseTemporaryNamePassesTheOldPathLimitIsReplaced) {
  Folder dir;
  // A folder of 245 characters, made in the extended form the old limit does not bind.
  std::wstring folder = L"\\\\?\\" + dir.path().wstring();
  constexpr std::size_t kLength = 4 + 245;
  while (folder.size() < kLength) {
    folder += L"\\" + std::wstring(std::clamp<std::size_t>(kLength - folder.size() - 1, 1, 40), L'd');
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
  }
  const fs::path target = fs::path(folder.substr(4)) / "file.txt";
  ASSERT_LT(target.native().size(), 260u);
  ASSERT_GT((target.parent_path() / platform::replacement_file_name("0123456789abcdef")).native().size(), 259u);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing file" : "a new file");
    auto replacement = begin_replacement(target, "0123456789abcdef");
    ASSERT_TRUE(replacement) << replacement.error();
    ASSERT_TRUE((*replacement)->write(existing ? "second" : "first"));
    auto finished = (*replacement)->finish();
    ASSERT_TRUE(finished) << finished.error();
    replacement->reset();
    EXPECT_EQ(file_bytes(fs::path(folder) / "file.txt"), existing ? "second" : "first");
  }
  std::set<std::string> names;
  for (auto& entry : fs::directory_iterator(fs::path(folder))) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"file.txt"});
}

// ReplaceFileW as the test has it fail, with the files left as its documentation says for each
// code; `hold_replacement` keeps the new file open, so it cannot be moved either.
struct ReplaceFailure {
  DWORD error = 0;
  bool hold_replacement = false;
  inline static ReplaceFailure* current = nullptr;
  HANDLE held = INVALID_HANDLE_VALUE;

  static BOOL WINAPI replace(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD, LPVOID, LPVOID) {
    auto& self = *current;
    // The replaced file is under the backup name; the new one keeps its own.
    if (self.error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && backup) MoveFileExW(replaced, backup, 0);
    if (self.hold_replacement)
      self.held = CreateFileW(replacement, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    SetLastError(self.error);
    return FALSE;
  }
};

TEST(FileReplacement, EveryDocumentedReplaceFailureLeavesTheTargetWholeAndNothingBeside) {
  struct Case {
    const char* label;
    ReplaceFailure failure;
    bool finished;
    std::string content_after;
  };
  const Case cases[] = {
      {"the replaced file could not be removed", {ERROR_UNABLE_TO_REMOVE_REPLACED}, false, "old"},
      {"the replacement could not be renamed", {ERROR_UNABLE_TO_MOVE_REPLACEMENT}, false, "old"},
      {"the replacement could not be moved: it is moved into place now", {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2}, true,
       "new"},
      {"the replacement cannot be moved at all: the replaced file goes back",
       {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, true}, false, "old"},
      {"any other failure", {ERROR_ACCESS_DENIED}, false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Folder dir;
    const auto target = write_file(dir / "target.txt", "old");
    ReplaceFailure failure = c.failure;
    ReplaceFailure::current = &failure;
    auto replacement = platform::begin_replacement(target, "0123456789abcdef", &ReplaceFailure::replace);
    ASSERT_TRUE(replacement) << replacement.error();
    ASSERT_TRUE((*replacement)->write("new"));
    auto finished = (*replacement)->finish();
    if (failure.held != INVALID_HANDLE_VALUE) CloseHandle(failure.held);
    replacement->reset();
    EXPECT_EQ(finished.has_value(), c.finished) << (finished ? "" : finished.error());
    EXPECT_EQ(file_bytes(target), c.content_after);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"target.txt"});
  }
  ReplaceFailure::current = nullptr;
}
#endif

}  // namespace
}  // namespace lindevar::testing
