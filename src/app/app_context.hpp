#pragma once

#include "shell/context.hpp"
#include "util/result.hpp"

namespace lindevar::app {

inline constexpr std::string_view kProductName = "Lindevar";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kIdentifier = "com.lindevar.devices";
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";
// The page's policy; the shell adds the script digest to it when it serves the page.
inline constexpr std::string_view kAppCsp =
    "default-src 'self'; connect-src 'self' https: wss: http://127.0.0.1:* ws://127.0.0.1:*; style-src 'self' "
    "'unsafe-inline'";

// "1.2.3", each part a decimal number without leading zeros.
Result<shell::SemanticVersion> parse_semantic_version(std::string_view text);
// True for an http(s) URL with a host and optional port and path.
bool is_http_url(std::string_view text);

// Everything the shell starts with, built once. A failing step fails the whole: no partial
// context is ever used. `icon` is the default window icon as the platform loaded it.
Result<shell::ApplicationContext> generated_context(shell::WebAssetTable assets, std::optional<shell::RgbaImage> icon);

}  // namespace lindevar::app
