#pragma once

// Where the embedded page lives and what counts as that place, apart from any web view: the rule
// every page host applies to what it loads, navigates to and lets reach the bridge.

#include <string>
#include <string_view>

namespace lindevar::shell {

inline constexpr std::string_view kPageScheme = "lindevar";
inline constexpr std::string_view kPageOrigin = "lindevar://localhost";

// True for a URL of the embedded page's own origin, and nothing that merely starts like one.
bool is_own_url(std::string_view url);

// The URL `page` (a path inside the embedded page) is served under.
std::string page_url(std::string_view page);

}  // namespace lindevar::shell
