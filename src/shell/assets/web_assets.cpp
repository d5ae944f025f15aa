/*
 * Answers a request path from the compiled-in table. serve_asset turns the path into candidate
 * keys and takes the first whose entry WebAssetTable::get can decompress; for an HTML key it then
 * has policy_with_hashes merge the hashes from csp_hashes into the given policy. The table is only
 * read, and an answer owns its bytes. An allocation failure in get or serve_asset ends as nullopt,
 * so callers meet it as a missing asset and not as an exception.
 */
#include "shell/assets/web_assets.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <new>

#include <brotli/decode.h>

#include "util/ascii.hpp"
#include "util/percent.hpp"

namespace lindevar::shell {
namespace {

constexpr std::string_view kIndex = "/index.html";

// The decompressed size is not known beforehand, so the output passes through a fixed chunk and is
// appended round by round. An empty stream asks for more input and therefore yields nullopt, not
// an empty body.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> chunk;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder has moved next_out past what it wrote this round. This must come before the
    // switch, since the round that reports success can also carry the last bytes.
    out.insert(out.end(), chunk.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the generator wrote.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Goes on with the for loop: next_in and available_in keep their place, and only the
        // output window starts afresh.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // a truncated stream
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::string mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  }};
  // Whole suffixes are compared, so "/data.json" does not match ".js" although that entry is tried
  // earlier.
  for (const auto& [extension, type] : kTypes) {
    if (util::ascii_iends_with(key, extension)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string_view trim(std::string_view text) { return util::ascii_trim(text, util::ascii_is_html_space); }

// The results are views into `text` and become invalid when it changes or goes away.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && util::ascii_is_html_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !util::ascii_is_html_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Adds `sources` to the first directive called `name` (the one a browser obeys), or appends the
// directive when there is none. 'self' goes first when asked for and not already there.
void add_sources(std::vector<std::string>& directives, std::string_view name, bool with_self,
                 const std::vector<std::string_view>& sources) {
  if (sources.empty()) return;
  auto found = std::ranges::find_if(directives, [&](const std::string& d) {
    auto parts = tokens(d);
    return !parts.empty() && util::ascii_iequals(parts.front(), name);
  });
  bool created = found == directives.end();
  if (created) {
    directives.emplace_back(name);
    // emplace_back may have moved the vector's storage, so the earlier iterator cannot be reused.
    found = std::prev(directives.end());
  }
  std::string& directive = *found;
  // Keywords are case-insensitive; a hash's Base64 is not.
  auto present = [&](std::string_view source) {
    auto parts = tokens(directive);
    // Skips the directive's name. There is always one, because the directive was either found by
    // its name or just created from it.
    return std::ranges::any_of(parts.begin() + 1, parts.end(), [&](std::string_view p) {
      return source == "'self'" ? util::ascii_iequals(p, source) : p == source;
    });
  };
  // The views taken in present() are gone by the time the string grows, so its reallocation leaves
  // none dangling.
  auto add = [&](std::string_view source) {
    if (present(source)) return;
    directive += ' ';
    directive += source;
  };
  // A new style-src becomes "style-src 'self' <hashes>", while an existing one gets only the
  // hashes.
  if (with_self || created) add("'self'");
  for (std::string_view source : sources) add(source);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> WebAssetTable::get(std::string_view key) const {
  try {
    auto it = assets.find(key);
    if (it == assets.end()) return std::nullopt;
    return decompress(it->second);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::vector<HashSource> WebAssetTable::csp_hashes(std::string_view html_key) const {
  std::vector<HashSource> out = global_hashes;
  if (auto it = page_hashes.find(html_key); it != page_hashes.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::string policy_with_hashes(std::string_view csp, const std::vector<HashSource>& hashes) {
  std::vector<std::string_view> scripts;
  std::vector<std::string_view> styles;
  for (const HashSource& hash : hashes) (hash.kind == HashKind::script ? scripts : styles).push_back(hash.source);
  if (scripts.empty() && styles.empty()) return std::string(csp);

  std::vector<std::string> directives;
  std::size_t start = 0;
  // With "a;b" start goes 0, 2, 4 and the loop ends. The "<=" admits start == size, which gives an
  // empty piece after a trailing ';' or for an empty policy; empty pieces are dropped.
  while (start <= csp.size()) {
    std::size_t end = std::min(csp.find(';', start), csp.size());
    std::string_view directive = trim(csp.substr(start, end - start));
    if (!directive.empty()) directives.emplace_back(directive);
    start = end + 1;
  }
  add_sources(directives, "script-src", true, scripts);
  add_sources(directives, "style-src", false, styles);

  std::string out;
  for (const std::string& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

std::optional<AssetResponse> serve_asset(const WebAssetTable& table, std::string_view csp,
                                         std::string_view request_path) {
  try {
    // Cut before decoding, so an escaped "%3F" stays part of the path.
    std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
    std::vector<std::string> candidates;
    // A malformed escape names nothing in the table: the page itself answers.
    if (Result<std::string> decoded = util::percent_decode(raw)) {
      std::string path = std::move(*decoded);
      if (path.ends_with('/')) path.pop_back();
      if (path.empty()) {
        path = kIndex;
      }
      // "/about" tries "/about", "/about.html" and "/about/index.html" in that order, and then the
      // page itself.
      candidates = {path, path + ".html", path + std::string(kIndex)};
    }
    candidates.emplace_back(kIndex);

    for (std::size_t i = 0; i < candidates.size(); ++i) {
      std::string& key = candidates[i];
      // A key already tried (the path may itself be "/index.html") failed once: not again.
      if (std::find(candidates.begin(), candidates.begin() + i, key) != candidates.begin() + i) continue;
      std::optional<std::vector<std::uint8_t>> body = table.get(key);
      if (!body) continue;
      AssetResponse response;
      // Type and policy follow the key that answered, not the path asked for: a missing "/x.png"
      // answered by the page is text/html.
      response.mime_type = mime_type_for(key);
      if (util::ascii_iends_with(key, ".html")) response.content_security_policy = policy_with_hashes(csp, table.csp_hashes(key));
      // The key is moved last because the type and the hash lookup above still read it.
      response.key = std::move(key);
      response.body = std::move(*body);
      return response;
    }
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace lindevar::shell
