// The HTTP port over libcurl against a scripted server on 127.0.0.1: the contract every HTTP
// transport keeps.
#include <gtest/gtest.h>

#include "network/http_transport.hpp"
#include "unit/network/http_transport_contract.hpp"

namespace lindevar::network::http_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Curl, HttpTransportContract, SystemHttpMaker);
}  // namespace lindevar::network::http_contract
