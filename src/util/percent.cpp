/*
 * Turns bytes into percent escapes and back, byte by byte, with no regard for character
 * boundaries. The path variant puts a check in front of the general encoder, and decoding gives up
 * at the first malformed escape, returning an error instead of partial output.
 */
#include "util/percent.hpp"

#include "util/ascii.hpp"

namespace lindevar::util {

namespace {

bool is_unreserved(char c) { return ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // A negative char would index before kHex. As unsigned, byte 0xE9 splits into 14 and 9 and
    // becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(ch)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

Result<std::string> encode_path_segment(std::string_view value) {
  if (value == "." || value == "..") {
    return fail("INVALID_ARGUMENT: " + std::string(value) + " is not a valid identifier");
  }
  return percent_encode(value);
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // For "%4" at the end only 2 bytes are left, so it fails before text[i + 2] is read.
    if (text.size() - i < 3) return fail("invalid percent-encoding: incomplete escape");
    const int hi = ascii_hex_value(text[i + 1]);
    const int lo = ascii_hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return fail("invalid percent-encoding: bad escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace lindevar::util
