#pragma once

// Helpers shared by the WinHTTP transports: text conversion, error texts, handle ownership and
// the URL parts WinHTTP takes.

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lindevar::network::winhttp {

// UTF-8 to UTF-16 and back; invalid input yields nullopt / replacement characters.
std::optional<std::wstring> widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// Header text travels as bytes: each byte becomes one UTF-16 unit, so nothing is reinterpreted.
std::wstring widen_bytes(std::string_view bytes);

// A short description of a WinHTTP or system error code.
std::string error_text(DWORD code);

// Closes a WinHTTP handle once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Handle() { reset(); }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HINTERNET release() {
    HINTERNET h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HINTERNET h = nullptr) {
    if (h_) WinHttpCloseHandle(h_);
    h_ = h;
  }

 private:
  HINTERNET h_ = nullptr;
};

// The parts of an absolute URL that WinHTTP needs.
struct UrlParts {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, at least "/"
  std::string host_utf8;
};

// Accepts only absolute URLs whose scheme is `plain_scheme` or `secure_scheme` (any letter case).
Result<UrlParts> split_url(std::string_view url, std::string_view plain_scheme, std::string_view secure_scheme);

}  // namespace lindevar::network::winhttp
