// The C++ library's threads first, Asio after: the order most of the program's files have.
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detail/thread.hpp>

#include <typeinfo>

namespace lindevar::runtime {
namespace probe {
const std::type_info& asio_thread_type_asio_first();
}  // namespace probe
namespace {

// Asio's internal threads (an io_context's timer thread among them) must be one type in every
// file: code from a file that made the other choice joins a thread it does not understand, and
// the thread outlives its io_context.
TEST(AsioThreads, AreOneTypeWhateverTheIncludeOrder) {
  EXPECT_EQ(probe::asio_thread_type_asio_first(), typeid(boost::asio::detail::thread))
      << probe::asio_thread_type_asio_first().name() << " vs " << typeid(boost::asio::detail::thread).name();
}

}  // namespace
}  // namespace lindevar::runtime
