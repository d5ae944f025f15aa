#include "platform/dialogs/file_dialogs.hpp"

namespace lindevar::platform {
namespace {

constexpr const char* kUnavailable = "file dialogs are not available in this build";

// Lets the rest of the program run where no native dialogs exist yet: picking and saving fail
// with a text the user can read instead of hanging.
class UnavailableFileDialogs final : public FileDialogs {
 public:
  Result<std::vector<std::filesystem::path>> open_files() override { return fail(kUnavailable); }
  Result<std::optional<std::filesystem::path>> save_file(const std::string&) override { return fail(kUnavailable); }
};

}  // namespace

std::shared_ptr<FileDialogs> make_system_file_dialogs() {
  try {
    return std::make_shared<UnavailableFileDialogs>();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace lindevar::platform
