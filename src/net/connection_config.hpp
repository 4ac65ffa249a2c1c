#pragma once
// What every connection of one server shares: the options, the handler, the refusal hook and
// the drain state. Held through a shared pointer by each connection so that it outlives them all.
#include <memory>

#include "net/drain_state.hpp"
#include "net/http_message.hpp"
#include "net/server_options.hpp"

namespace tollgard::net {

struct ConnectionConfig {
  ServerOptions options;
  Handler handler;
  RefusalHook refused;  // optional
  std::shared_ptr<DrainState> drain = std::make_shared<DrainState>();
};

}  // namespace tollgard::net
