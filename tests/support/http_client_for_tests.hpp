#pragma once
// The outbound HTTP client as the tests make it: built with the given options, failing the test
// (by throwing) when it cannot be built.
#include <memory>
#include <stdexcept>

#include "net/http_client.hpp"

namespace tollgard::test {

inline std::shared_ptr<net::HttpClient> make_http_client(net::ClientOptions options = {}) {
  auto client = net::HttpClient::create(options);
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

}  // namespace tollgard::test
