#include <cstddef>
#include <string_view>
#include <vector>

#include "shell/access/access_control.hpp"

namespace lindevar::shell {
namespace {

// Splits text into characters: a well-formed UTF-8 sequence is one character, any other byte is
// one on its own, so '?' never splits a character and a broken label still compares bytewise.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    }
    if (i + length > text.size()) length = 1;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
    result.push_back(text.substr(i, length));
    i += length;
  }
  return result;
}

}  // namespace

LabelPattern::LabelPattern(std::string_view pattern) : text_(pattern) {
  for (std::string_view c : characters(pattern)) {
    if (c == "*") {
      if (tokens_.empty() || tokens_.back().kind != Token::Kind::any_run) tokens_.push_back({Token::Kind::any_run, {}});
    } else if (c == "?") {
      tokens_.push_back({Token::Kind::any_one, {}});
    } else {
      tokens_.push_back({Token::Kind::literal, std::string(c)});
    }
  }
}

bool LabelPattern::matches(std::string_view label) const {
  const std::vector<std::string_view> chars = characters(label);
  // Greedy match that, on a mismatch, lets the last '*' take one more character: linear in the
  // label for each '*', never exponential.
  std::size_t t = 0, c = 0;
  std::size_t star_token = tokens_.size(), star_char = 0;
  while (c < chars.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::any_run) {
      star_token = t++;
      star_char = c;
    } else if (t < tokens_.size() && (tokens_[t].kind == Token::Kind::any_one || tokens_[t].literal == chars[c])) {
      ++t;
      ++c;
    } else if (star_token != tokens_.size()) {
      t = star_token + 1;
      c = ++star_char;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::any_run) ++t;
  return t == tokens_.size();
}

}  // namespace lindevar::shell
