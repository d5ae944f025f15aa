#pragma once

// Another process's TCP socket as the system shows it to anyone on the machine (Linux's socket
// diagnostics over netlink, as `ss` reads them): the flood benchmark looks at the page host's end
// of its own connections with it.

#include <cstdint>
#include <optional>

#include "support/send_buffer_fill.hpp"

namespace lindevar::testing::bench {

class SocketDiag {
 public:
  SocketDiag();
  ~SocketDiag();
  SocketDiag(const SocketDiag&) = delete;
  SocketDiag& operator=(const SocketDiag&) = delete;

  // The socket on 127.0.0.1:`local_port` connected to 127.0.0.1:`remote_port`; nullopt when there
  // is none (any more). Not thread-safe.
  std::optional<HostEnd> loopback(std::uint16_t local_port, std::uint16_t remote_port);

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace lindevar::testing::bench
