#include "network/http_transport.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>

#include "util/ascii.hpp"

namespace lindevar::network {

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (util::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponseHead::content_length() const {
  if (header("Transfer-Encoding")) return std::nullopt;
  auto length = header("Content-Length");
  if (!length) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec != std::errc{} || end != length->data() + length->size()) return std::nullopt;
  return n;
}

namespace {

// Every whole body of the process draws on this.
std::atomic<std::size_t> whole_body_bytes{0};

}  // namespace

WholeBodyLease& WholeBodyLease::operator=(WholeBodyLease&& other) noexcept {
  if (this != &other) {
    whole_body_bytes -= held_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

WholeBodyLease::~WholeBodyLease() { whole_body_bytes -= held_; }

bool WholeBodyLease::hold(std::size_t bytes) {
  if (bytes <= held_) {
    whole_body_bytes -= held_ - bytes;
    held_ = bytes;
    return true;
  }
  const std::size_t more = bytes - held_;
  std::size_t now = whole_body_bytes.load();
  do {
    if (more > kMaxWholeBodyBytes - now) return false;
  } while (!whole_body_bytes.compare_exchange_weak(now, now + more));
  held_ = bytes;
  return true;
}

std::size_t whole_body_bytes_held() { return whole_body_bytes.load(); }

asio::awaitable<Result<WholeBody>> HttpResponse::read_all() {
  const auto too_large = [this] {
    body.reset();
    return fail("error decoding response body: the answer is larger than " + std::to_string(kMaxWholeBodyBytes >> 20) +
                " MiB");
  };
  if (auto length = head.content_length(); length && *length > kMaxWholeBodyBytes) co_return too_large();
  WholeBody all;
  for (;;) {
    auto piece = co_await body->read_some();
    if (!piece) co_return fail(std::move(piece.error()));
    if (piece->empty()) co_return all;
    if (piece->size() > kMaxWholeBodyBytes - all.bytes.size()) co_return too_large();
    // Room in powers of two from 4 KiB, the cap being one: the buffer never holds room past the
    // cap, and no step copies more than half of it. The room is what counts against the budget,
    // and it is taken before it is made.
    if (const std::size_t needed = all.bytes.size() + piece->size(); needed > all.bytes.capacity()) {
      const std::size_t room = std::max<std::size_t>(std::bit_ceil(needed), 4096);
      if (!all.lease.hold(room)) co_return too_large();
      all.bytes.reserve(room);
      if (all.bytes.capacity() > room && !all.lease.hold(all.bytes.capacity())) co_return too_large();
    }
    all.bytes += *piece;
  }
}

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace lindevar::network
