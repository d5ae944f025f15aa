#pragma once

// Which proxy a request takes, from the proxy variables of the environment. libcurl reads them
// itself; WinHTTP does not, so its transport asks this.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lindevar::network {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment; an empty value counts as unset.
std::optional<std::string> process_environment(const char* name);

// The proxy for a request to `host` over `scheme` ("http" or "https"), chosen the way curl
// chooses it: <scheme>_proxy, then all_proxy, each lower case first; no_proxy lists host
// suffixes or "*". The answer is "host:port" for a named proxy, or nullopt for a direct
// connection; an error for a proxy that cannot be used (another scheme than http, credentials).
Result<std::optional<std::string>> proxy_for(std::string_view scheme, std::string_view host, const EnvLookup& env);

}  // namespace lindevar::network
