#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lindevar::shell {

enum class HashKind { script, style };

// One CSP hash source, quotes included: 'sha256-<Base64>'.
struct HashSource {
  HashKind kind;
  std::string source;
};

// The page compiled into the program: nothing of it is read from disk or network at run time.
struct WebAssetTable {
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> assets;  // brotli streams in static storage
  std::vector<HashSource> global_hashes;
  std::map<std::string, std::vector<HashSource>, std::less<>> page_hashes;

  // The entry decompressed into a new buffer; nullopt when absent or when it does not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // Global hashes followed by the page's own (just the global ones for a page without an entry).
  std::vector<HashSource> csp_hashes(std::string_view html_key) const;
};

// Defined by the source generated from the built page.
WebAssetTable embedded_web_asset_table();

struct AssetResponse {
  std::string key;
  std::vector<std::uint8_t> body;
  std::string mime_type;
  std::optional<std::string> content_security_policy;
};

// Serves a request path of the page's own origin (the path part of the URL, possibly with
// ?query/#fragment). Paths the table lacks get the page itself, so the page's own routes survive a
// reload; nullopt only when "/index.html" cannot be decoded. HTML answers carry `csp` with the
// table's hashes.
std::optional<AssetResponse> serve_asset(const WebAssetTable& table, std::string_view csp,
                                         std::string_view request_path);

// `csp` with 'self' then the script hashes added to script-src (created when absent; 'self' not
// doubled), and the style hashes added to style-src (created with 'self' when absent). An empty
// list leaves its directive as it was; with no hashes at all the text is returned unchanged.
std::string policy_with_hashes(std::string_view csp, const std::vector<HashSource>& hashes);

}  // namespace lindevar::shell
