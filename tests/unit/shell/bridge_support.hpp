#pragma once

// What a test of a page bridge or a page host needs besides the bridge: the program's real access
// lists and an application handle that only has an identity.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/win32/win32_api.hpp"
#include "shell/access/access_control.hpp"
#include "shell/shell.hpp"

namespace lindevar::shell {

// The lists compiled into the program, resolved as the shell does at start-up.
inline Result<std::shared_ptr<const AccessChecker>> real_access() {
  auto manifests = load_access_manifests();
  if (!manifests) return fail("manifests: " + manifests.error());
  auto capability = load_main_window_capability();
  if (!capability) return fail("capability: " + capability.error());
  auto list = resolve_access_list(*manifests, *capability);
  if (!list) return fail("list: " + list.error());
  return std::make_shared<const AccessChecker>(std::move(*manifests), std::move(*list));
}

// Only its identity matters: the bridge hands it to the dispatcher untouched.
class FakeApp : public AppHandle {
 public:
  Result<void> emit(std::string_view, Json) override { return {}; }
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  void post_to_main(std::function<void()>) override {}
  boost::asio::any_io_executor executor() override { return {}; }
  std::optional<RgbaImage> default_window_icon() const override { return std::nullopt; }
  platform::win32::Win32Api& win32() override { return platform::win32::system_api(); }
  Result<void> create_tray(std::vector<TrayMenuItem>, std::optional<RgbaImage>, TrayMenuHandler) override { return {}; }
};

}  // namespace lindevar::shell
