#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace lindevar::platform {

// The system's file dialogs. Every call blocks until the user answers: call it on a blocking
// thread, never on the run time's threads or the GUI's main thread.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Open dialog with multiple selection, nothing preset (no title, folder, filter, owner).
  // The chosen paths in the dialog's order; an empty list when the user cancelled; an error
  // text when the dialog could not be shown.
  virtual Result<std::vector<std::filesystem::path>> open_files() = 0;
  // Save dialog with `suggested_name` (UTF-8) preset as the file name and nothing else preset.
  // The chosen path; nullopt when the user cancelled; an error text when it could not be shown.
  virtual Result<std::optional<std::filesystem::path>> save_file(const std::string& suggested_name) = 0;
};

// The system's dialogs: GTK's file chooser on Linux (GTK must be initialised and its main
// loop running on the main thread); on Windows the common item dialogs, each on the calling
// thread in a COM apartment of its own.
std::shared_ptr<FileDialogs> make_system_file_dialogs();

}  // namespace lindevar::platform
