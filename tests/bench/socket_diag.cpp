#include "bench/socket_diag.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
// The kernel's own tcp_info: the C library's lacks the byte counts. This file alone includes it,
// as the two definitions cannot meet.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lindevar::testing::bench {
namespace {

// The kernel's TCP_ESTABLISHED, which no header here names without the C library's tcp_info.
constexpr std::uint8_t kEstablished = 1;

}  // namespace

SocketDiag::SocketDiag() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

SocketDiag::~SocketDiag() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<HostEnd> SocketDiag::loopback(std::uint16_t local_port, std::uint16_t remote_port) {
  if (fd_ < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = ++sequence_;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_ext = (1 << (INET_DIAG_INFO - 1)) | (1 << (INET_DIAG_SKMEMINFO - 1));
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = htons(local_port);
  ask.request.id.idiag_dport = htons(remote_port);
  ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return std::nullopt;

  alignas(nlmsghdr) std::array<char, 8192> answer;
  for (;;) {
    const auto size = ::recv(fd_, answer.data(), answer.size(), 0);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) return std::nullopt;
    auto left = static_cast<unsigned>(size);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      // An answer to an earlier question that was given up on.
      if (header->nlmsg_seq != sequence_) continue;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // With no such connection the kernel finds the listener on the port instead.
      if (found->id.idiag_dport != htons(remote_port)) return std::nullopt;
      HostEnd state{.established = found->idiag_state == kEstablished, .unread = found->idiag_rqueue};
      std::uint64_t acked = 0;
      auto attributes = static_cast<unsigned>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*found)));
      for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(found) + 1);
           RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
        const auto length = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == INET_DIAG_SKMEMINFO && length >= SK_MEMINFO_VARS * sizeof(std::uint32_t)) {
          std::array<std::uint32_t, SK_MEMINFO_VARS> memory;
          std::memcpy(memory.data(), RTA_DATA(attribute), sizeof(memory));
          state.queued = memory[SK_MEMINFO_WMEM_QUEUED];
          state.buffer = memory[SK_MEMINFO_SNDBUF];
        } else if (attribute->rta_type == INET_DIAG_INFO) {
          tcp_info info{};
          std::memcpy(&info, RTA_DATA(attribute), std::min<std::size_t>(length, sizeof(info)));
          acked = info.tcpi_bytes_acked;
          state.segment = info.tcpi_snd_mss;
          state.unsent = info.tcpi_notsent_bytes > 0;
        }
      }
      // What is acknowledged, and what is queued beyond it (sent or not).
      state.written = acked + found->idiag_wqueue;
      return state;
    }
  }
}

}  // namespace lindevar::testing::bench
