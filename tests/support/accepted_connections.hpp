#pragma once

// The connections a test server has accepted, so that stopping the server ends them without
// closing a socket that has an operation pending, which Wine may never complete (tests/README.md):
// each is shut down and its operations cancelled, and its socket closes once its task lets go of
// it. On the server's one thread only.

#include <memory>
#include <set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lindevar::testing {

class AcceptedConnections {
 public:
  using tcp = boost::asio::ip::tcp;

  // One accepted connection, with the timer its task may wait on.
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    void end() {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.cancel(ignored);
      timer.cancel();
    }
    tcp::socket socket;
    boost::asio::steady_timer timer;
  };

  std::shared_ptr<Connection> add(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket));
    all_.insert(connection);
    return connection;
  }
  // Its task has ended.
  void remove(const std::shared_ptr<Connection>& connection) { all_.erase(connection); }

  // Ends every connection; the server is stopping from now on.
  void end_all() {
    stopping_ = true;
    for (const auto& connection : all_) connection->end();
  }
  bool stopping() const { return stopping_; }

 private:
  bool stopping_ = false;
  std::set<std::shared_ptr<Connection>> all_;
};

}  // namespace lindevar::testing
