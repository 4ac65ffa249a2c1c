#pragma once
// What every connection of one server shares: the options and the handler. Held through a
// shared pointer by each connection so that it outlives them all.
#include "net/http_message.hpp"
#include "net/server_options.hpp"

namespace tollgard::net {

struct ConnectionConfig {
  ServerOptions options;
  Handler handler;
  RefusalHook refused;  // optional
};

}  // namespace tollgard::net
