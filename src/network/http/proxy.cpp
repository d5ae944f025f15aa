#include "network/http/proxy.hpp"

#include <algorithm>
#include <cstdlib>

#include "util/ascii.hpp"

namespace lindevar::network {

namespace {

std::string_view trim(std::string_view s) { return util::ascii_trim(s, util::ascii_is_http_space); }

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

Result<std::optional<std::string>> proxy_for(std::string_view scheme, std::string_view host, const EnvLookup& env) {
  auto read = [&](const std::string& name) -> std::optional<std::string> {
    if (auto v = env(name.c_str()); v && !v->empty()) return v;
    const std::string upper = util::ascii_upper(name);
    if (auto v = env(upper.c_str()); v && !v->empty()) return v;
    return std::nullopt;
  };
  auto proxy = read(util::ascii_lower(scheme) + "_proxy");
  if (!proxy) proxy = read("all_proxy");
  if (!proxy) return std::optional<std::string>();

  if (auto exempt = read("no_proxy")) {
    const std::string name = util::ascii_lower(host);
    std::string_view list = *exempt;
    while (!list.empty()) {
      auto comma = list.find(',');
      auto entry = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (entry == "*") return std::optional<std::string>();
      if (entry.starts_with('.')) entry.remove_prefix(1);
      if (entry.empty()) continue;
      const std::string suffix = util::ascii_lower(entry);
      if (name == suffix ||
          (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.')) {
        return std::optional<std::string>();
      }
    }
  }

  std::string_view text = trim(*proxy);
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    if (util::ascii_lower(text.substr(0, sep)) != "http") {
      return fail("the proxy " + std::string(text.substr(0, sep)) + "://... is not supported");
    }
    text.remove_prefix(sep + 3);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  if (text.find('@') != std::string_view::npos) return fail("a proxy with a user name is not supported");
  if (text.empty()) return fail("the proxy setting has no host");
  // curl's default proxy port.
  const bool has_port =
      text.starts_with('[') ? text.find("]:") != std::string_view::npos : text.find(':') != std::string_view::npos;
  return std::optional<std::string>(has_port ? std::string(text) : std::string(text) + ":1080");
}

}  // namespace lindevar::network
