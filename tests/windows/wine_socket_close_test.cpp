// A receive that is pending when its socket is closed must come back (Win32: closesocket cancels
// it and the completion port gets its packet with WSA_OPERATION_ABORTED). Under Wine 8 it now and
// then never comes back: the completion is never posted, and an io_context waiting for it never
// runs out of work. This program shows that with Asio alone, and checks that the way the page
// host ends a connection never leaves a receive pending when it closes.
//
//   wine_socket_close_test.exe [--ending drain|close|cancel-close|shutdown-close]
//       [--peer idle|sends|closes|reads|echo] [--rounds N] [--connections N] [--max-delay-us N]
//       [--threads N] [--deadline-ms N] [--fallback-ms N] [--time-limit-s N] [--for-s N]
//       [--peer-jitter-us N] [--churn N] [--seed N] [--keep-going]
//
// Each round opens --connections loopback connections, each accepted onto a strand of its own.
// On its strand each one starts a receive; a timer on the io_context's plain executor (any
// thread, as the host's cut_tabs() runs on the main thread) waits 0..--max-delay-us and then posts
// the ending to the strand:
//   close           close() with the receive pending: the pattern Wine loses now and then
//   cancel-close    cancel(), then close() at once
//   shutdown-close  shutdown(both), then close() at once
//   drain           shutdown(send) and cancel(), and close() only once the receive has come back
//                   (or, should it not within --fallback-ms, then)
// The peer does nothing (idle), sends a few bytes (sends) or closes its end (closes) at a random
// moment of the same span (with --peer-jitter-us, within that many microseconds of its
// connection's ending), or waits in a blocking read all along (reads), as the page host's test
// clients do, or talks all along: it sends a few bytes and reads them back, over and over, while
// this end writes back whatever it receives (echo), as a tab and the host do.
// With --churn N, N threads keep making loopback connections of their own (connect, accept, hold
// them idle ~200 us, close), so that new sockets take the handle values the endings free, as the
// host's next accepts do. Receives are lost only with both: data arriving as the socket is
// closed, and new idle connections taking the freed handle values, with two io threads
// (`--ending close --peer sends --churn 2` loses about one ending in 1400-3700).
// A receive whose handler has not run --deadline-ms after its ending is lost. The run stops at the
// first loss unless --keep-going, after --rounds rounds, or once --for-s seconds have passed; it
// gives up (status 3) after --time-limit-s whatever happens.
//
// Exit status: 0 no receive was lost; 1 one was; 2 bad arguments; 3 no answer within
// --time-limit-s, or the connections could not be made.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

enum class Ending { drain, close, cancel_close, shutdown_close };
enum class Peer { idle, sends, closes, reads, echo };

struct Options {
  Ending ending = Ending::drain;
  Peer peer = Peer::idle;
  int rounds = 20;
  int connections = 32;
  int max_delay_us = 10000;
  int threads = 2;
  int deadline_ms = 5000;
  int fallback_ms = 1000;
  int time_limit_s = 120;
  int for_s = 0;  // when set, no new round starts after this many seconds
  int peer_jitter_us = -1;  // when set, the peer acts this close to its connection's ending
  int churn = 0;  // threads that keep opening and closing sockets all along
  unsigned seed = std::random_device{}();
  bool keep_going = false;
};

const char* name(Ending ending) {
  switch (ending) {
    case Ending::drain: return "drain";
    case Ending::close: return "close";
    case Ending::cancel_close: return "cancel-close";
    case Ending::shutdown_close: return "shutdown-close";
  }
  return "?";
}

const char* name(Peer peer) {
  switch (peer) {
    case Peer::idle: return "idle";
    case Peer::sends: return "sends";
    case Peer::closes: return "closes";
    case Peer::reads: return "reads";
    case Peer::echo: return "echo";
  }
  return "?";
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  auto number = [&](int& i, int& out, int least) {
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    const long value = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || value < least || value > 100'000'000) return false;
    out = static_cast<int>(value);
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool ok = true;
    if (arg == "--ending" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (value == "drain") options.ending = Ending::drain;
      else if (value == "close") options.ending = Ending::close;
      else if (value == "cancel-close") options.ending = Ending::cancel_close;
      else if (value == "shutdown-close") options.ending = Ending::shutdown_close;
      else ok = false;
    } else if (arg == "--peer" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (value == "idle") options.peer = Peer::idle;
      else if (value == "sends") options.peer = Peer::sends;
      else if (value == "closes") options.peer = Peer::closes;
      else if (value == "reads") options.peer = Peer::reads;
      else if (value == "echo") options.peer = Peer::echo;
      else ok = false;
    } else if (arg == "--rounds") ok = number(i, options.rounds, 1);
    else if (arg == "--connections") ok = number(i, options.connections, 1);
    else if (arg == "--max-delay-us") ok = number(i, options.max_delay_us, 0);
    else if (arg == "--threads") ok = number(i, options.threads, 1);
    else if (arg == "--deadline-ms") ok = number(i, options.deadline_ms, 1);
    else if (arg == "--fallback-ms") ok = number(i, options.fallback_ms, 1);
    else if (arg == "--time-limit-s") ok = number(i, options.time_limit_s, 1);
    else if (arg == "--for-s") ok = number(i, options.for_s, 1);
    else if (arg == "--peer-jitter-us") ok = number(i, options.peer_jitter_us, 0);
    else if (arg == "--churn") ok = number(i, options.churn, 0);
    else if (arg == "--seed") {
      int seed = 0;
      ok = number(i, seed, 0);
      options.seed = static_cast<unsigned>(seed);
    } else if (arg == "--keep-going") options.keep_going = true;
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "bad argument near %s (see the top of wine_socket_close_test.cpp)\n", argv[i]);
      return std::nullopt;
    }
  }
  return options;
}

// What every connection of the run reports, under `mutex`.
struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;  // this round
  long receives = 0;
  long completed = 0;
  long pending_at_ending = 0;
  long fallbacks = 0;
  std::map<std::string, long> endings;  // how the last receive came back, by error
};

// One accepted socket; everything but `finished` is touched on its strand only.
struct Link : std::enable_shared_from_this<Link> {
  Link(asio::any_io_executor strand, const Options& options, Tally& tally, int index,
       std::chrono::microseconds delay)
      : socket(strand), fallback(strand), options(options), tally(tally), index(index), delay(delay) {}

  void start(asio::io_context& io) {
    receive();
    // Posted from another thread to the strand, as the host's close_soon() is.
    auto timer = std::make_shared<asio::steady_timer>(io.get_executor(), delay);
    timer->async_wait([self = shared_from_this(), timer](boost::system::error_code) {
      asio::post(self->socket.get_executor(), [self] { self->end(); });
    });
  }

  void receive() {
    ++receives;
    {
      std::lock_guard lock(tally.mutex);
      ++tally.receives;
    }
    pending = true;
    ++outstanding;
    socket.async_receive(asio::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      self->pending = false;
      --self->outstanding;
      if (!ec && n > 0 && !self->ending && self->socket.is_open()) {
        if (self->options.peer == Peer::echo) {
          // The write and the next receive are pending together, as a writer's and a reader's are.
          auto copy = std::make_shared<std::string>(self->buffer.data(), n);
          ++self->outstanding;
          asio::async_write(self->socket, asio::buffer(*copy), [self, copy](boost::system::error_code, std::size_t) {
            --self->outstanding;
            self->settle();
          });
        }
        self->receive();
        return;
      }
      // The receive loop is over, as a reader's is once its stream fails.
      self->settle();
      self->finish(ec);
    });
  }

  // Once it has been ended and nothing is pending on it any more, the socket is closed.
  void settle() {
    if (!ending || outstanding > 0 || !socket.is_open()) return;
    boost::system::error_code ignored;
    socket.close(ignored);
    fallback.cancel();
  }

  void end() {
    ending = true;
    ended_at = Clock::now();
    {
      std::lock_guard lock(tally.mutex);
      if (pending) ++tally.pending_at_ending;
    }
    boost::system::error_code ignored;
    switch (options.ending) {
      case Ending::close:
        socket.close(ignored);
        break;
      case Ending::cancel_close:
        socket.cancel(ignored);
        socket.close(ignored);
        break;
      case Ending::shutdown_close:
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        break;
      case Ending::drain:
        // Nothing is pending on the socket when it is closed: the cancel (CancelIoEx) brings the
        // receive (and any write) back, and the last to come back closes the socket. The peer
        // hears the end at once.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.cancel(ignored);
        if (outstanding == 0) {
          socket.close(ignored);
          break;
        }
        fallback.expires_after(std::chrono::milliseconds(options.fallback_ms));
        fallback.async_wait([self = shared_from_this()](boost::system::error_code ec) {
          if (ec || !self->socket.is_open()) return;
          {
            std::lock_guard lock(self->tally.mutex);
            ++self->tally.fallbacks;
          }
          boost::system::error_code ignored;
          self->socket.close(ignored);
        });
        break;
    }
  }

  void finish(boost::system::error_code ec) {
    std::lock_guard lock(tally.mutex);
    ++tally.completed;
    ++tally.finished;
    tally.endings[ec ? std::to_string(ec.value()) + " " + ec.message() : std::string("0 success")]++;
    finished = true;
    tally.changed.notify_all();
  }

  tcp::socket socket;
  asio::steady_timer fallback;
  const Options& options;
  Tally& tally;
  const int index;
  const std::chrono::microseconds delay;
  std::array<char, 512> buffer{};
  bool pending = false;  // a receive
  int outstanding = 0;   // receives and writes
  bool ending = false;
  std::atomic<int> receives{0};  // read by the main thread when the round is over
  Clock::time_point ended_at{};
  bool finished = false;  // under tally.mutex
};

// The other ends, driven with blocking calls from a thread of their own (or one each, to read).
void play_peer(Peer peer, std::vector<tcp::socket>& clients, const std::vector<std::chrono::microseconds>& at) {
  if (peer == Peer::idle || peer == Peer::reads) return;
  std::vector<std::size_t> order(clients.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return at[a] < at[b]; });
  const auto start = Clock::now();
  static constexpr std::string_view kData = "some bytes in flight";
  for (std::size_t i : order) {
    std::this_thread::sleep_until(start + at[i]);
    boost::system::error_code ignored;
    if (peer == Peer::sends) asio::write(clients[i], asio::buffer(kData), ignored);
    else clients[i].close(ignored);
  }
}

int run(const Options& options) {
  std::printf("ending=%s peer=%s threads=%d connections=%d rounds=%d max-delay-us=%d seed=%u\n",
              name(options.ending), name(options.peer), options.threads, options.connections, options.rounds,
              options.max_delay_us, options.seed);
  std::fflush(stdout);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) threads.emplace_back([&io] { io.run(); });
  // The clients' sockets only ever make blocking calls: their context never runs.
  asio::io_context client_io;

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  std::mt19937 random(options.seed);
  std::uniform_int_distribution<int> delay_us(0, options.max_delay_us);

  // New connections take the handle values closed sockets leave, as the host's next accepts do;
  // they stay connected and idle a little while.
  std::atomic<bool> churning{true};
  asio::io_context churn_io;  // blocking calls only
  tcp::acceptor churn_acceptor(churn_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::mutex churn_mutex;
  std::vector<std::thread> churners;
  for (int i = 0; i < options.churn; ++i)
    churners.emplace_back([&, at = churn_acceptor.local_endpoint()] {
      while (churning) {
        boost::system::error_code ignored;
        tcp::socket client(churn_io);
        tcp::socket server(churn_io);
        {
          std::lock_guard lock(churn_mutex);
          client.connect(at, ignored);
          churn_acceptor.accept(server, ignored);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        server.close(ignored);
        client.close(ignored);
      }
    });
  Tally tally;
  long lost = 0;
  int rounds_with_loss = 0;
  int round = 0;
  const auto started = Clock::now();
  for (; round < options.rounds; ++round) {
    if (options.for_s > 0 && Clock::now() - started > std::chrono::seconds(options.for_s)) break;
    std::vector<std::shared_ptr<Link>> links;
    std::vector<tcp::socket> clients;
    std::vector<std::chrono::microseconds> peer_at;
    for (int i = 0; i < options.connections; ++i) {
      boost::system::error_code ec;
      clients.emplace_back(client_io);
      clients.back().connect(endpoint, ec);
      if (ec) {
        std::printf("could not connect: %s\n", ec.message().c_str());
        std::fflush(stdout);
        std::_Exit(3);
      }
      const std::chrono::microseconds delay(delay_us(random));
      links.push_back(std::make_shared<Link>(asio::make_strand(io), options, tally, i, delay));
      // Accepted as the host accepts (AcceptEx), not with a blocking accept().
      std::promise<boost::system::error_code> accepted;
      acceptor.async_accept(links.back()->socket, [&accepted](boost::system::error_code ec) { accepted.set_value(ec); });
      ec = accepted.get_future().get();
      if (ec) {
        std::printf("could not accept: %s\n", ec.message().c_str());
        std::fflush(stdout);
        std::_Exit(3);
      }
      if (options.peer_jitter_us < 0) {
        peer_at.emplace_back(delay_us(random));
      } else {
        std::uniform_int_distribution<int> jitter(-options.peer_jitter_us, options.peer_jitter_us);
        peer_at.emplace_back(std::max<long long>(0, delay.count() + jitter(random)));
      }
    }
    {
      std::lock_guard lock(tally.mutex);
      tally.finished = 0;
    }
    std::vector<std::thread> readers;
    if (options.peer == Peer::reads || options.peer == Peer::echo)
      for (auto& client : clients)
        readers.emplace_back([&client, echo = options.peer == Peer::echo] {
          static constexpr std::string_view kData = "a frame and its answer";
          std::array<char, kData.size()> buffer;
          boost::system::error_code ec;
          while (!ec) {
            if (echo) asio::write(client, asio::buffer(kData), ec);
            if (!ec) asio::read(client, asio::buffer(buffer), ec);
          }
        });
    for (auto& link : links) asio::post(link->socket.get_executor(), [link, &io] { link->start(io); });
    std::thread peer([&] { play_peer(options.peer, clients, peer_at); });
    peer.join();

    const auto deadline = Clock::now() + std::chrono::microseconds(options.max_delay_us) +
                          std::chrono::milliseconds(options.fallback_ms + options.deadline_ms);
    std::unique_lock lock(tally.mutex);
    const bool all = tally.changed.wait_until(lock, deadline, [&] { return tally.finished == options.connections; });
    if (!all) {
      ++rounds_with_loss;
      for (const auto& link : links) {
        if (link->finished) continue;
        ++lost;
        std::printf("LOST: round %d connection %d: its receive (#%d on it) never came back; the socket was ended %lld us "
                    "after the receive was started\n",
                    round, link->index, link->receives.load(), static_cast<long long>(link->delay.count()));
      }
      std::fflush(stdout);
      if (!options.keep_going) {
        ++round;
        break;
      }
    }
    lock.unlock();
    // The host's end of each is closed or shut down by now: every blocking read has ended.
    for (auto& reader : readers) reader.join();
    for (auto& client : clients) {
      boost::system::error_code ignored;
      client.close(ignored);
    }
    // A lost receive keeps its link (and the io_context's work) forever: links are shared.
  }

  {
    std::lock_guard lock(tally.mutex);
    std::printf("%d rounds: %ld receives, %ld came back, %ld lost; %ld endings found a receive pending; "
                "%ld fallback closes\n",
                round, tally.receives, tally.completed, lost, tally.pending_at_ending, tally.fallbacks);
    for (const auto& [error, count] : tally.endings) std::printf("  last receive: %s: %ld\n", error.c_str(), count);
    if (lost > 0)
      std::printf("a receive was lost in %d of %d rounds (%ld of %ld endings)\n", rounds_with_loss, round, lost,
                  static_cast<long>(round) * options.connections);
  }
  std::fflush(stdout);
  if (lost > 0) std::_Exit(1);  // the io threads wait for the lost completion forever

  churning = false;
  for (auto& churner : churners) churner.join();
  acceptor.close();
  guard.reset();
  for (auto& thread : threads) thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) return 2;
  // Whatever happens, the program ends: a lost completion must not turn into a hang.
  std::thread([limit = options->time_limit_s] {
    std::this_thread::sleep_for(std::chrono::seconds(limit));
    std::printf("no answer within %d s: giving up\n", limit);
    std::fflush(stdout);
    std::_Exit(3);
  }).detach();
  return run(*options);
}
