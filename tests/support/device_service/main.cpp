// lindevar-dev-service: runs the stand-in device service, with its model of groups, devices,
// pairing, feed and file transfers, until SIGINT or SIGTERM.
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "device_model.hpp"
#include "device_service.hpp"

namespace {

constexpr std::string_view usage =
    "usage: lindevar-dev-service [--port N] [--host LOOPBACK-ADDRESS] [--slow 'METHOD /path=MILLISECONDS']...\n";

// Exit code 2 marks a wrong command line; 1 is kept for a service that fails to start or throws.
int bad_arguments(std::string_view why) {
  std::cerr << "lindevar-dev-service: " << why << "\n" << usage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    lindevar::testing::DeviceService::Options options;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::cout << usage;
        return 0;
      }
      // The name is checked before the value, so an unknown last argument is reported as unknown
      // and not as lacking a value.
      if (arg != "--port" && arg != "--host" && arg != "--slow")
        return bad_arguments("unknown argument '" + std::string(arg) + "'");
      if (i + 1 >= argc) return bad_arguments(std::string(arg) + " needs a value");
      std::string_view value = argv[++i];
      if (arg == "--slow") {
        // The last '=' separates the delay, so the path may contain others: "GET /a?b=c=250" gives
        // the route "GET /a?b=c" and 250 ms.
        const auto equals = value.rfind('=');
        unsigned ms = 0;
        // Without a '=' this points at the end, and the empty range simply fails to parse.
        const char* digits = value.data() + (equals == std::string_view::npos ? value.size() : equals + 1);
        auto [end, ec] = std::from_chars(digits, value.data() + value.size(), ms);
        // The number must reach the end of the value, which refuses "250ms", and the route must
        // contain a space between method and path.
        if (equals == std::string_view::npos || ec != std::errc{} || end != value.data() + value.size() ||
            value.substr(0, equals).find(' ') == std::string_view::npos)
          return bad_arguments("bad slow route '" + std::string(value) + "'");
        // A route given twice keeps the later delay.
        options.slow_routes[std::string(value.substr(0, equals))] = std::chrono::milliseconds(ms);
      } else if (arg == "--port") {
        // Parsed wider than a port, so that 70000 is refused instead of wrapping to 4464.
        unsigned port = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        if (ec != std::errc{} || end != value.data() + value.size() || port > 65535)
          return bad_arguments("bad port '" + std::string(value) + "'");
        options.port = static_cast<std::uint16_t>(port);
      } else {
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address(value, ec);
        if (value != "localhost" && (ec || !address.is_loopback()))
          return bad_arguments("host must be a loopback address, not '" + std::string(value) + "'");
        options.host = std::string(value);
      }
    }

    // Catch the signals before announcing the port, so a caller may signal right after reading it.
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler does nothing: once the wait is over the context has no work left, and that makes
    // run() below return.
    signals.async_wait([](const boost::system::error_code&, int) {});

    lindevar::testing::DeviceService service(std::move(options));
    if (auto started = service.start_result(); !started) {
      std::cerr << "lindevar-dev-service: " << started.error() << "\n";
      return 1;
    }
    lindevar::testing::DeviceModel model(service);
    // The model is in place before this line appears. The flush matters when the output is a pipe,
    // where a waiting reader would otherwise see nothing yet.
    std::cout << "listening " << service.base_url() << "\n" << std::flush;

    io.run();
    service.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "lindevar-dev-service: " << e.what() << "\n";
    return 1;
  }
}
