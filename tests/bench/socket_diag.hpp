#pragma once

// Another process's TCP socket as the system shows it to anyone on the machine (Linux's socket
// diagnostics over netlink, as `ss` reads them): the flood benchmark looks at the page host's end
// of its own connections with it.

#include <cstdint>
#include <optional>

namespace lindevar::testing::bench {

struct TcpSocketState {
  bool established = false;
  // Bytes the owner has written to the socket since it was opened.
  std::uint64_t written = 0;
  // Bytes received that the owner has not read.
  std::uint32_t unread = 0;
  // What the send queue takes of the owner's memory, and the most it may take before a write waits.
  std::uint32_t send_queued = 0;
  std::uint32_t send_buffer = 0;
  // The MSS, and bytes written that wait for the peer's window.
  std::uint32_t segment = 0;
  std::uint32_t unsent = 0;
};

class SocketDiag {
 public:
  SocketDiag();
  ~SocketDiag();
  SocketDiag(const SocketDiag&) = delete;
  SocketDiag& operator=(const SocketDiag&) = delete;

  // The socket on 127.0.0.1:`local_port` connected to 127.0.0.1:`remote_port`; nullopt when there
  // is none (any more). Not thread-safe.
  std::optional<TcpSocketState> loopback(std::uint16_t local_port, std::uint16_t remote_port);

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace lindevar::testing::bench
