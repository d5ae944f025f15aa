#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace lindevar::json {

// Objects keep every member in document order, duplicates included, so the record readers can
// see (and refuse) a field that arrives twice.
using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused, so hostile input cannot exhaust the stack
// of anything that later walks the value recursively.
inline constexpr std::size_t max_nesting_depth = 128;

// Reads a text holding exactly one JSON value, optionally surrounded by blanks, tabs, CR and LF.
// Refuses invalid UTF-8, lone surrogates, comments, a byte order mark and nesting deeper than
// max_nesting_depth. Errors read like "expected value at line 1 column 1"; the column counts bytes.
Result<Json> parse_document(std::string_view text);

// Compact text with raw UTF-8; bytes that are not UTF-8 become U+FFFD.
std::string write_compact(const Json& value);
// The same for a plain nlohmann::json, whose objects write their keys in byte order.
std::string write_compact(const nlohmann::json& value);

}  // namespace lindevar::json
