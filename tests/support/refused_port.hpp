#pragma once

// A loopback port that refuses connections for as long as this lives: bound and never listening,
// so no server of another test or program on the machine can take it meanwhile, as it could a
// port a stopped server has just freed.

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lindevar::testing {

class RefusedPort {
 public:
  RefusedPort() {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::address_v4::loopback(), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // http://127.0.0.1:PORT
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
};

}  // namespace lindevar::testing
