#pragma once

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::commands {

inline constexpr std::uint64_t kDefaultTextTtlSeconds = 900;

// Sends a typed text to the feed; a failed send is kept and sent again, byte for byte, when the
// same session sends the same text with the same time to live.
boost::asio::awaitable<Result<json::Json>> send_text(shell::AppHandlePtr app, const shell::Invocation& call);

// Writes a feed item's text to the clipboard with the program's marker, owned by the window `main`.
boost::asio::awaitable<Result<json::Json>> copy_text(shell::AppHandlePtr app, const shell::Invocation& call);

}  // namespace lindevar::commands
