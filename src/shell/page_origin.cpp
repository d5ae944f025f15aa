/*
 * Recognises and builds URLs under the embedded page's origin.
 */
#include "shell/page_origin.hpp"

namespace lindevar::shell {

bool is_own_url(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return false;
  if (url.size() == kPageOrigin.size()) return true;
  const char next = url[kPageOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string page_url(std::string_view page) {
  std::string url(kPageOrigin);
  if (!page.starts_with('/')) url += '/';
  url += page;
  return url;
}

}  // namespace lindevar::shell
