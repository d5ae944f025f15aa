/*
 * Assembles the value the shell starts from: configuration, assets, icon, package details and
 * access rules. The two text checks above the builder are pure functions; it applies them to
 * compile-time constants, so a bad constant shows up as a failed start-up. Steps run in order and
 * the first error returns at once, dropping the half-filled context.
 */
#include "app/app_context.hpp"

#include <cctype>
#include <charconv>

#include "core/main_window.hpp"

namespace lindevar::app {

Result<shell::SemanticVersion> parse_semantic_version(std::string_view text) {
  std::uint64_t parts[3]{};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return fail("version " + std::string(text) + " is not major.minor.patch");
      ++at;
    }
    const char* start = at;
    auto [next, ec] = std::from_chars(at, end, parts[i]);
    // Reading into an unsigned type accepts no sign or blank, and a part too large for 64 bits
    // sets ec. The length test rejects "01" but lets a lone "0" through, so "0.1.1" yields 0, 1
    // and 1.
    if (ec != std::errc{} || next == start || (next - start > 1 && *start == '0'))
      return fail("version " + std::string(text) + " is not major.minor.patch");
    at = next;
  }
  if (at != end) return fail("version " + std::string(text) + " is not major.minor.patch");
  return shell::SemanticVersion{parts[0], parts[1], parts[2]};
}

bool is_http_url(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("http://"))
    rest = text.substr(7);
  else if (text.starts_with("https://"))
    rest = text.substr(8);
  else
    return false;
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto colon = authority.rfind(':');
  const auto host = authority.substr(0, colon);
  if (host.empty()) return false;
  // The narrow character set also turns away user info ("user@host") and bracketed IPv6 addresses.
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  if (colon == std::string_view::npos) return true;
  const auto port = authority.substr(colon + 1);
  unsigned value = 0;
  auto [next, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // A colon with nothing after it fails, as do trailing non-digits, which leave next short of the
  // end.
  return !port.empty() && ec == std::errc{} && next == port.data() + port.size() && value <= 65535;
}

Result<shell::ApplicationContext> generated_context(shell::WebAssetTable assets, std::optional<shell::RgbaImage> icon) {
  shell::ApplicationContext context;

  shell::AppConfig& config = context.config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.windows.push_back(shell::WindowSettings{
      .label = std::string(core::kMainWindowLabel),
      .page = "index.html",
      .title = std::string(kProductName),
      .width = 1120,
      .height = 760,
      .min_width = 360,
      .min_height = 560,
  });
  config.content_security_policy = kAppCsp;
  if (!is_http_url(kDevUrl)) return fail("the development server address does not parse");
  config.dev_url = kDevUrl;
  config.frontend_dist = kFrontendDist;

  context.assets = std::move(assets);
  context.default_window_icon = std::move(icon);

  auto version = parse_semantic_version(kVersion);
  if (!version) return fail(version.error());
  context.package = shell::PackageDetails{
      .name = std::string(kProductName),
      .version = *version,
      .authors = "",
      .description = "Native Lindevar client",
      .package_name = "lindevar-client",
  };

  auto manifests = shell::load_access_manifests();
  if (!manifests) return fail(manifests.error());
  auto capability = shell::load_main_window_capability();
  if (!capability) return fail(capability.error());
  auto list = shell::resolve_access_list(*manifests, *capability);
  if (!list) return fail(list.error());
  // The manifests are moved only here because resolve_access_list still reads them above.
  context.access = std::make_shared<const shell::AccessChecker>(std::move(*manifests), std::move(*list));
  return context;
}

}  // namespace lindevar::app
