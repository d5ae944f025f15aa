#pragma once

// What the shell is started with: the program's configuration, its package details, icon, access
// rules and embedded page. Built once before the event loop starts and kept unchanged after.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/access/access_control.hpp"
#include "shell/assets/web_assets.hpp"
#include "shell/shell.hpp"

namespace lindevar::shell {

struct WindowSettings {
  std::string label;
  std::string page;  // a path inside the embedded page
  std::string title;
  unsigned width = 800;
  unsigned height = 600;
  std::optional<unsigned> min_width;
  std::optional<unsigned> min_height;
  bool visible = true;
  bool focused = true;
  bool center = false;
  bool resizable = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string content_security_policy;
  std::string dev_url;        // parsed, kept, never connected to
  std::string frontend_dist;  // build time only
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct ApplicationContext {
  AppConfig config;
  WebAssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  PackageDetails package;
  std::shared_ptr<const AccessChecker> access;
};

}  // namespace lindevar::shell
