#include "network/http_transport.hpp"

#include <algorithm>

namespace lindevar::network {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}
}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

asio::awaitable<Result<std::string>> HttpBody::read_all() {
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return fail(std::move(piece.error()));
    if (piece->empty()) co_return all;
    all += *piece;
  }
}

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace lindevar::network
