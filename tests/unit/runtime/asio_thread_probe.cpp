// Asio before any standard header: the order in which a translation unit could see Asio's own
// threading choice without the C++ library's threads having been declared yet.
#include <boost/asio/detail/thread.hpp>

#include <typeinfo>

namespace lindevar::runtime::probe {

const std::type_info& asio_thread_type_asio_first() { return typeid(boost::asio::detail::thread); }

}  // namespace lindevar::runtime::probe
