#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets/web_assets.hpp"

namespace lindevar::shell::testing {

inline constexpr std::string_view kAppPolicy =
    "default-src 'self'; connect-src 'self' https: wss: http://127.0.0.1:* ws://127.0.0.1:*; "
    "style-src 'self' 'unsafe-inline'";

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<std::uint8_t> brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  bool ok = BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                  reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()) == BROTLI_TRUE;
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// A table over streams this object owns; spans into them stay valid while it lives.
class FakeTable {
 public:
  FakeTable() = default;
  FakeTable(const FakeTable&) = delete;
  FakeTable& operator=(const FakeTable&) = delete;

  void add(std::string key, std::string_view content) { add_stream(std::move(key), brotli(content)); }
  void add_stream(std::string key, std::vector<std::uint8_t> stream) {
    const auto& stored = streams_.emplace_back(std::move(stream));
    table.assets.insert_or_assign(std::move(key), std::span<const std::uint8_t>(stored));
  }

  WebAssetTable table;

 private:
  std::list<std::vector<std::uint8_t>> streams_;
};

// A policy as a browser reads it: directives split on ';', blanks trimmed, the first token the
// name (lower-cased), the rest its sources.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
  bool operator==(const Directive&) const = default;
};

inline std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (true) {
    std::size_t end = policy.find(';');
    std::string_view text = policy.substr(0, end);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      std::size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
      if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    if (!words.empty()) {
      Directive d{std::move(words.front()), {}};
      for (char& c : d.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      d.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
      out.push_back(std::move(d));
    }
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 1);
  }
  return out;
}

// The sources of the first directive called `name`; nullopt when there is none.
inline std::optional<std::vector<std::string>> sources_of(const std::vector<Directive>& policy, std::string_view name) {
  for (const Directive& d : policy) {
    if (d.name == name) return d.sources;
  }
  return std::nullopt;
}

}  // namespace lindevar::shell::testing
