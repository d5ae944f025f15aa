#pragma once

// Another local program that floods the loopback page host: connections that each stall in a way
// of their own kind, every one opened again as soon as the host has ended it, on a thread of the
// flood's own. The page host's tests and the flood benchmark share it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "support/io_threads.hpp"
#include "support/send_buffer_fill.hpp"

namespace lindevar::testing {

class PageFlood {
 public:
  enum class Kind {
    partial_head,      // begins a request head and never ends it
    silent_upgrade,    // upgrades to the bridge and says nothing
    silent_hello,      // says a well-formed hello, reads the challenge, says nothing more
    begun_claim,       // also begins its claim frame and never finishes it
    slow_pipeline,     // asks for the transport script many times over and reads the answers slowly
    unanswered_close,  // sends a first message that is no hello, and never answers the close
    // After the challenge, with a view of the host (watch_host), pings whose pongs it leaves unread,
    // exactly enough to fill the host's send buffer; then a claim with a wrong proof. From then on
    // it reads nothing, so the host's refusal cannot be written (without a view, a test holds it).
    wrong_launch,
    wrong_resume,
  };
  static constexpr Kind kKinds[] = {Kind::partial_head,  Kind::silent_upgrade,   Kind::silent_hello,
                                    Kind::begun_claim,   Kind::slow_pipeline,    Kind::unanswered_close,
                                    Kind::wrong_launch,  Kind::wrong_resume};

  static const char* name(Kind kind) {
    switch (kind) {
      case Kind::partial_head:
        return "partial_head";
      case Kind::silent_upgrade:
        return "silent_upgrade";
      case Kind::silent_hello:
        return "silent_hello";
      case Kind::begun_claim:
        return "begun_claim";
      case Kind::slow_pipeline:
        return "slow_pipeline";
      case Kind::unanswered_close:
        return "unanswered_close";
      case Kind::wrong_launch:
        return "wrong_launch";
      case Kind::wrong_resume:
        return "wrong_resume";
    }
    return "?";
  }
  static bool claims(Kind kind) { return kind == Kind::wrong_launch || kind == Kind::wrong_resume; }

  // `port`: the page host's, which is named in Host and Origin as the host wants them.
  explicit PageFlood(std::uint16_t port)
      : endpoint_(boost::asio::ip::address_v4::loopback(), port), host_("127.0.0.1:" + std::to_string(port)) {}
  // Every connection ends by a shutdown and a cancel, and its socket is closed once nothing is
  // pending on it: under Wine a receive pending at the close can be lost (tests/README.md).
  ~PageFlood() {
    boost::asio::post(io_.executor(), [this] {
      stopping_ = true;
      for (Peer* peer : peers_) {
        boost::system::error_code ignored;
        peer->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        peer->socket.cancel(ignored);
        peer->timer.cancel();
      }
    });
    if (!io_.finish()) std::fprintf(stderr, "a connection of the flood never ended\n");
  }
  PageFlood(const PageFlood&) = delete;
  PageFlood& operator=(const PageFlood&) = delete;

  // The host's end of the flood's connection from `flood_port`; nullopt when there is none.
  using HostView = std::function<std::optional<HostEnd>(std::uint16_t flood_port)>;
  // With a view of the host, a claiming kind asks for pongs a few at a time, looking after each
  // lot, until they fill the host's send buffer exactly (SendBufferFill), and claims then: the
  // host's refusal is its first write that must wait. Before start().
  void watch_host(HostView view) { view_ = std::move(view); }

  // With a view: how the claims went. Sure: the host's send buffer was full as the claim left,
  // with nothing for its refusal to join. Then, as seen soon after: the host read the claim and
  // wrote none of its refusal (held), wrote some or all of it, or neither could be told before
  // the connection ended. Ended early: the host ended the connection before its claim.
  struct ClaimCounts {
    int sure = 0;
    int unsure = 0;
    int held = 0;
    int written = 0;
    int unseen = 0;
    int ended_early = 0;
    int relearned = 0;        // times a fill saw its picture of the host's segments belied
    double fill_seconds = 0;  // from the challenge to the claim, over the claims
  };
  ClaimCounts claim_counts() const {
    std::lock_guard lock(claims_mutex_);
    return claims_;
  }

  // A claiming kind's connection, before it connects: a small receive buffer, and small segments,
  // so that the host's send buffer, which the system sizes by the segments, is small too and a few
  // hundred pongs fill it. Best effort: a system may refuse either.
  static void shrink_buffers(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096), ignored);
#ifdef TCP_MAXSEG
    socket.set_option(boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>(536), ignored);
#endif
  }

  void start(Kind kind, int connections) {
    for (int i = 0; i < connections; ++i) boost::asio::post(io_.executor(), [this, kind] { open(kind); });
  }
  // Connections made, and connections the host ended, so far.
  int opened() const { return opened_; }
  int ended() const { return ended_; }

  // The upgrade to the bridge as a browser writes it to `host` (127.0.0.1:PORT).
  static std::string upgrade(std::string_view host) {
    const std::string named(host);
    return "GET /.lindevar/bridge HTTP/1.1\r\nHost: " + named + "\r\nOrigin: http://" + named +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  }
  // A client's text frame that announces `size` bytes (under 64 KiB) and carries `text`, masked
  // with a zero key.
  static std::string text_frame(std::string_view text, std::size_t size) {
    std::string frame = "\x81";
    if (size < 126) {
      frame += char(0x80 | size);
    } else {
      frame += char(0x80 | 126);
      frame += char(size >> 8);
      frame += char(size & 0xff);
    }
    return frame + std::string(4, '\0') + std::string(text);
  }
  static std::string text_frame(std::string_view text) { return text_frame(text, text.size()); }
  // A client's ping of `payload` bytes, by default the most a control frame may carry, masked with
  // a zero key.
  static std::string ping_frame(std::size_t payload = 125) {
    return std::string("\x89") + char(0x80 | payload) + std::string(4, '\0') + std::string(payload, 'p');
  }
  // A well-formed claim of `kind` whose proof is wrong.
  static std::string wrong_claim(Kind kind) {
    const std::string proof(64, 'b');
    if (kind == Kind::wrong_resume)
      return R"({"kind":"resume","proof":")" + proof + R"(","load":")" + std::string(64, 'c') + R"(","received":0})";
    return R"({"kind":"launch","proof":")" + proof + R"("})";
  }

 private:
  struct Peer {
    Peer(PageFlood& flood, boost::asio::any_io_executor executor) : flood(flood), socket(executor), timer(executor) {
      flood.peers_.insert(this);
    }
    ~Peer() { flood.peers_.erase(this); }
    PageFlood& flood;
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    boost::asio::streambuf head;
    std::string out;
    std::vector<char> in;
    bool connected = false;
    bool writing = false;
    bool done = false;
    // With a view of the host: the flood's own port, the fill under way, looks at the host since
    // the last step, and those after the claim that found it quiet.
    std::uint16_t port = 0;
    std::optional<SendBufferFill> fill;
    std::chrono::steady_clock::time_point fill_began;
    int looks = 0;
    int quiet = 0;
  };
  using PeerPtr = std::shared_ptr<Peer>;
  using Then = std::function<void()>;

  void open(Kind kind) {
    if (stopping_) return;
    auto peer = std::make_shared<Peer>(*this, io_.executor());
    boost::system::error_code ec;
    peer->socket.open(boost::asio::ip::tcp::v4(), ec);
    if (kind == Kind::slow_pipeline) peer->socket.set_option(boost::asio::socket_base::receive_buffer_size(4096), ec);
    if (claims(kind)) shrink_buffers(peer->socket);
    if (claims(kind) && view_) prepare_to_fill(peer->socket);
    peer->socket.async_connect(endpoint_, [this, kind, peer](boost::system::error_code ec) {
      if (ec || stopping_) return reopen(kind, peer);
      peer->connected = true;
      ++opened_;
      const std::string hello = text_frame(R"({"kind":"hello","nonce":")" + std::string(64, 'a') + R"("})");
      switch (kind) {
        case Kind::partial_head:
          return write(kind, peer, "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n", [=, this] { until_end(kind, peer); });
        case Kind::silent_upgrade:
          return write(kind, peer, upgrade(host_),
                       [=, this] { after_head(kind, peer, [=, this] { until_end(kind, peer); }); });
        case Kind::silent_hello:
          return write(kind, peer, upgrade(host_), [=, this] {
            after_head(kind, peer, [=, this] { write(kind, peer, hello, [=, this] { until_end(kind, peer); }); });
          });
        case Kind::begun_claim:
          return write(kind, peer, upgrade(host_), [=, this] {
            after_head(kind, peer, [=, this] {
              write(kind, peer, hello, [=, this] {
                read_frame(kind, peer, [=, this] {
                  const std::string begun = R"({"kind":"launch","proof":")";
                  write(kind, peer, text_frame(begun, 200), [=, this] { until_end(kind, peer); });
                });
              });
            });
          });
        case Kind::slow_pipeline: {
          std::string requests;
          for (int i = 0; i < 256; ++i) requests += pipelined_request();
          return write(kind, peer, std::move(requests), [=, this] { read_slowly(kind, peer); });
        }
        case Kind::unanswered_close:
          return write(kind, peer, upgrade(host_), [=, this] {
            after_head(kind, peer,
                       [=, this] { write(kind, peer, text_frame("nope"), [=, this] { until_end(kind, peer); }); });
          });
        case Kind::wrong_launch:
        case Kind::wrong_resume:
          return write(kind, peer, upgrade(host_), [=, this] {
            after_head(kind, peer, [=, this] {
              write(kind, peer, hello, [=, this] {
                read_frame(kind, peer, [=, this] {
                  if (view_) return fill(kind, peer);
                  write(kind, peer, text_frame(wrong_claim(kind)), [=, this] { unread_until_end(kind, peer); });
                });
              });
            });
          });
      }
    });
  }

  // Once the host has ended a connection, another comes soon after: a program that keeps at it,
  // without spinning the machine's processors. Whatever the old one still had pending comes back
  // and finds it done.
  void reopen(Kind kind, const PeerPtr& peer) {
    if (peer->done) return;
    peer->done = true;
    if (peer->connected) ++ended_;
    boost::system::error_code ignored;
    peer->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    peer->socket.cancel(ignored);
    peer->timer.expires_after(std::chrono::milliseconds(10));
    peer->timer.async_wait([this, kind, peer](boost::system::error_code) { open(kind); });
  }
  // Goes on with `then` unless the connection has ended.
  void go_on(Kind kind, const PeerPtr& peer, boost::system::error_code ec, const Then& then) {
    if (ec || peer->done || stopping_) return reopen(kind, peer);
    then();
  }

  void write(Kind kind, const PeerPtr& peer, std::string bytes, Then then) {
    peer->out = std::move(bytes);
    boost::asio::async_write(peer->socket, boost::asio::buffer(peer->out),
                             [this, kind, peer, then = std::move(then)](boost::system::error_code ec, std::size_t) {
                               go_on(kind, peer, ec, then);
                             });
  }
  void after_head(Kind kind, const PeerPtr& peer, Then then) {
    boost::asio::async_read_until(peer->socket, peer->head, "\r\n\r\n",
                                  [this, kind, peer, then = std::move(then)](
                                      boost::system::error_code ec, std::size_t) { go_on(kind, peer, ec, then); });
  }
  // One short frame of the host's (the challenge).
  void read_frame(Kind kind, const PeerPtr& peer, Then then) {
    peer->in.resize(2);
    boost::asio::async_read(
        peer->socket, boost::asio::buffer(peer->in), [=, this](boost::system::error_code ec, std::size_t) {
          go_on(kind, peer, ec, [=, this] {
            peer->in.resize(static_cast<unsigned char>(peer->in[1]) & 0x7f);
            boost::asio::async_read(
                peer->socket, boost::asio::buffer(peer->in),
                [=, this](boost::system::error_code ec, std::size_t) { go_on(kind, peer, ec, then); });
          });
        });
  }
  // Reads whatever the host sends until it ends the connection, then opens another.
  void until_end(Kind kind, const PeerPtr& peer) {
    peer->in.resize(256);
    peer->socket.async_read_some(boost::asio::buffer(peer->in),
                                 [this, kind, peer](boost::system::error_code ec, std::size_t) {
                                   go_on(kind, peer, ec, [this, kind, peer] { until_end(kind, peer); });
                                 });
  }
  // Reads nothing, and writes a byte every 100 ms until a write fails: unread, those bytes make the
  // host's end of the connection a reset, which this sees without reading what came before it.
  void unread_until_end(Kind kind, const PeerPtr& peer) {
    peer->timer.expires_after(std::chrono::milliseconds(100));
    peer->timer.async_wait([this, kind, peer](boost::system::error_code ec) {
      go_on(kind, peer, ec, [this, kind, peer] {
        peer->out = "x";
        boost::asio::async_write(peer->socket, boost::asio::buffer(peer->out),
                                 [this, kind, peer](boost::system::error_code ec, std::size_t) {
                                   go_on(kind, peer, ec, [this, kind, peer] { unread_until_end(kind, peer); });
                                 });
      });
    });
  }
  // A byte every 100 ms, and one more request each time unless the last is still on its way: the
  // host's end shows as a refused request, long before this has read what the host had written.
  void read_slowly(Kind kind, const PeerPtr& peer) {
    peer->in.resize(1);
    peer->socket.async_read_some(
        boost::asio::buffer(peer->in), [this, kind, peer](boost::system::error_code ec, std::size_t) {
          go_on(kind, peer, ec, [this, kind, peer] {
            peer->timer.expires_after(std::chrono::milliseconds(100));
            peer->timer.async_wait([this, kind, peer](boost::system::error_code ec) {
              go_on(kind, peer, ec, [this, kind, peer] {
                if (!peer->writing) {
                  peer->writing = true;
                  peer->out = pipelined_request();
                  boost::asio::async_write(peer->socket, boost::asio::buffer(peer->out),
                                           [this, kind, peer](boost::system::error_code ec, std::size_t) {
                                             peer->writing = false;
                                             if (ec) reopen(kind, peer);
                                           });
                }
                read_slowly(kind, peer);
              });
            });
          });
        });
  }
  // A claiming kind's connection with a view, before it connects: the least receive buffer and a
  // window clamped to it, so that the flood's window closes after a few pongs, which keeps the
  // host's congestion window, and so its send buffer, small, and its segments one MSS each; and
  // each lot of pings leaves at once, not held back until the host acknowledges the last.
  static void prepare_to_fill(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
#ifdef __linux__
    socket.set_option(boost::asio::socket_base::receive_buffer_size(1), ignored);
    socket.set_option(boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_WINDOW_CLAMP>(1024), ignored);
#endif
  }

  std::optional<HostEnd> host_end(const PeerPtr& peer) {
    if (!peer->port) {
      boost::system::error_code ec;
      peer->port = peer->socket.local_endpoint(ec).port();
      if (ec) return std::nullopt;
    }
    return view_(peer->port);
  }
  void count(const std::function<void(ClaimCounts&)>& change) {
    std::lock_guard lock(claims_mutex_);
    change(claims_);
  }

  // After the challenge: pongs, lot by lot, until the host's send buffer is full, then the claim.
  void fill(Kind kind, const PeerPtr& peer) {
    const auto end = host_end(peer);
    if (!end || !end->established) {
      count([](ClaimCounts& c) { ++c.ended_early; });
      return reopen(kind, peer);
    }
    peer->fill.emplace(*end);
    peer->fill_began = std::chrono::steady_clock::now();
    fill_step(kind, peer);
  }
  void fill_step(Kind kind, const PeerPtr& peer) {
    const auto end = host_end(peer);
    if (!end || !end->established) {
      count([&](ClaimCounts& c) {
        ++c.ended_early;
        c.relearned += peer->fill->relearned();
      });
      return reopen(kind, peer);
    }
    switch (peer->fill->next(*end)) {
      case SendBufferFill::Next::wait:
        return look_again(kind, peer, [=, this] { fill_step(kind, peer); });
      case SendBufferFill::Next::pongs: {
        std::string bytes;
        for (int pong : peer->fill->pongs()) bytes += ping_frame(static_cast<std::size_t>(pong - 2));
        peer->looks = 0;
        return write(kind, peer, std::move(bytes),
                     [=, this] { look_again(kind, peer, [=, this] { fill_step(kind, peer); }); });
      }
      case SendBufferFill::Next::claim:
        count([&](ClaimCounts& c) {
          ++(peer->fill->sure() ? c.sure : c.unsure);
          c.relearned += peer->fill->relearned();
          c.fill_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - peer->fill_began).count();
        });
        peer->looks = 0;
        return write(kind, peer, text_frame(wrong_claim(kind)),
                     [=, this] { look_again(kind, peer, [=, this] { see_refusal(kind, peer); }); });
    }
  }
  // Whether the host read the claim and could not write its refusal: it has read everything, and
  // written nothing more, twice over. Then, or once that cannot be told, on as without a view.
  void see_refusal(Kind kind, const PeerPtr& peer) {
    const auto end = host_end(peer);
    const auto answered = peer->fill->expected();
    const auto outcome = [&](int ClaimCounts::*counter) {
      count([&](ClaimCounts& c) { ++(c.*counter); });
      unread_until_end(kind, peer);
    };
    if (end && end->written > answered) return outcome(&ClaimCounts::written);
    if (!end || !end->established || peer->looks > 50) return outcome(&ClaimCounts::unseen);
    if (end->unread == 0 && ++peer->quiet == 2) return outcome(&ClaimCounts::held);
    look_again(kind, peer, [=, this] { see_refusal(kind, peer); });
  }
  // Looks again soon, and less often the longer the host takes.
  void look_again(Kind kind, const PeerPtr& peer, Then then) {
    peer->timer.expires_after(std::chrono::milliseconds(1 << std::min(peer->looks++, 3)));
    peer->timer.async_wait(
        [this, kind, peer, then = std::move(then)](boost::system::error_code ec) { go_on(kind, peer, ec, then); });
  }

  std::string pipelined_request() const {
    return "GET /.lindevar/transport.js HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  }

  const boost::asio::ip::tcp::endpoint endpoint_;
  const std::string host_;
  std::atomic<int> opened_{0};
  std::atomic<int> ended_{0};
  HostView view_;
  mutable std::mutex claims_mutex_;
  ClaimCounts claims_;
  // On the flood's thread.
  std::set<Peer*> peers_;
  bool stopping_ = false;
  IoThreads io_{1};  // last: its thread uses the members above
};

}  // namespace lindevar::testing
