#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::core {

// Reading a command's arguments from its JSON object. Failures are the shell's own argument error
// (no code of this program). An optional argument that is missing or null counts as not given.
Result<std::string> required_string(const shell::Invocation& call, std::string_view key);
Result<std::optional<std::string>> optional_string(const shell::Invocation& call, std::string_view key);
Result<bool> required_bool(const shell::Invocation& call, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const shell::Invocation& call, std::string_view key);
Result<std::vector<std::string>> required_string_list(const shell::Invocation& call, std::string_view key);
// Any JSON value, null included; only a missing key fails.
Result<json::Json> required_value(const shell::Invocation& call, std::string_view key);

}  // namespace lindevar::core
