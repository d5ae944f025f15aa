// The file system as the file commands use it, on Linux and under Wine: the regular-file rule,
// reading a file that others may change, and replacing a target only with a complete file.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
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

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}
#endif

TEST(FileReplacement, EveryTargetGetsTheWholeNewContentAndNothingElseIsLeft) {
  struct Case {
    std::string label;
    // Prepares the folders; returns the target chosen by the user and the file that must then
    // hold the new content.
    std::function<std::pair<fs::path, fs::path>(Folder& dir, Folder& other)> prepare;
    std::set<std::string> entries_after;  // of `dir`
    std::function<void(Folder& dir, Folder& other)> check = nullptr;
  };
  const std::string long_name = std::string(251, 'n') + ".pdf";  // 255 bytes, the most a name may have
  std::vector<Case> cases = {
      {"a new name",
       [](Folder& dir, Folder&) { return std::pair{dir / "new.txt", dir / "new.txt"}; },
       {"new.txt"}},
      {"an existing file",
       [](Folder& dir, Folder&) {
         write_file(dir / "old.txt", "a longer old content than the new one");
         return std::pair{dir / "old.txt", dir / "old.txt"};
       },
       {"old.txt"}},
      {"a name of 255 bytes",
       [&](Folder& dir, Folder&) { return std::pair{dir / long_name, dir / long_name}; },
       {long_name}},
      {"the temporary name is taken, so the target is written itself",
       [](Folder& dir, Folder&) {
         dir.folder(platform::replacement_file_name("00ff00ff00ff00ff"));
         write_file(dir / "old.txt", "old");
         return std::pair{dir / "old.txt", dir / "old.txt"};
       },
       {"old.txt", platform::replacement_file_name("00ff00ff00ff00ff")}},
#ifndef _WIN32
      {"a link to a file in the same folder",
       [](Folder& dir, Folder&) {
         write_file(dir / "real.txt", "old");
         return std::pair{dir.link("link.txt", "real.txt"), dir / "real.txt"};
       },
       {"link.txt", "real.txt"},
       [](Folder& dir, Folder&) { EXPECT_TRUE(fs::is_symlink(dir / "link.txt")); }},
      {"a link to a file in another folder, through a second link",
       [](Folder& dir, Folder& other) {
         write_file(other / "real.txt", "old");
         other.link("hop.txt", other / "real.txt");
         return std::pair{dir.link("link.txt", other / "hop.txt"), other / "real.txt"};
       },
       {"link.txt"},
       [](Folder& dir, Folder& other) {
         EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
         EXPECT_TRUE(fs::is_symlink(other / "hop.txt"));
         EXPECT_EQ(other.entries(), (std::set<std::string>{"hop.txt", "real.txt"}));
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Folder dir, other;
    const auto [target, written] = c.prepare(dir, other);
    auto replacement = begin_replacement(target, "00ff00ff00ff00ff");
    ASSERT_TRUE(replacement) << replacement.error();
    ASSERT_TRUE((*replacement)->write("new "));
    ASSERT_TRUE((*replacement)->write("content"));
    auto finished = (*replacement)->finish();
    ASSERT_TRUE(finished) << finished.error();
    replacement->reset();
    EXPECT_EQ(file_bytes(written), "new content");
    EXPECT_EQ(dir.entries(), c.entries_after);
    if (c.check) c.check(dir, other);
  }
}

TEST(FileReplacement, AReplacedFileKeepsItsPermissions) {
  Folder dir;
  const auto target = write_file(dir / "kept.txt", "old");
#ifdef _WIN32
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
#else
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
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
  // A new file gets the usual mode, not some other file's.
  auto fresh = begin_replacement(dir / "fresh.txt", "0123456789abcdef");
  ASSERT_TRUE(fresh && (*fresh)->finish());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "fresh.txt"), 0666u & ~mask);
#endif
}

#ifndef _WIN32
TEST(FileReplacement, AFileThatCanBeWrittenInAFolderThatCannotIsWrittenItself) {
  Folder dir;
  const auto target = write_file(dir / "old.txt", "a longer old content");
  if (!forbid_new_entries(dir.path(), true)) GTEST_SKIP() << "this system cannot make a folder unwritable";
  struct Undo {
    const fs::path& folder;
    ~Undo() { forbid_new_entries(folder, false); }
  } undo{dir.path()};
  std::ofstream(dir / "probe");
  if (fs::exists(dir / "probe")) GTEST_SKIP() << "the folder is still writable";

  auto replacement = begin_replacement(target, "0123456789abcdef");
  ASSERT_TRUE(replacement) << replacement.error();
  ASSERT_TRUE((*replacement)->write("new"));
  auto finished = (*replacement)->finish();
  ASSERT_TRUE(finished) << finished.error();
  replacement->reset();
  EXPECT_EQ(file_bytes(target), "new");
  EXPECT_EQ(dir.entries(), std::set<std::string>{"old.txt"});

  // A new name cannot be made there at all.
  auto refused = begin_replacement(dir / "new.txt", "0123456789abcdef");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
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

}  // namespace
}  // namespace lindevar::testing
