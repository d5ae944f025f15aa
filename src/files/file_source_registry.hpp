#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace lindevar::files {

// A file the user picked, kept until it is sent.
struct FileSource {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::string mime_type;
};

// The user's picked files by source id, and the capture id kept per upload so a retried send
// reuses it. Memory only; never stored.
struct FileSourceRegistry {
  std::map<std::string, FileSource> sources;
  std::map<std::string, std::string> capture_ids;
};

}  // namespace lindevar::files
