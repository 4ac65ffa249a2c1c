#include "server/chat/chat_entry.hpp"

#include "server/auth.hpp"
#include "server/chat/non_stream.hpp"
#include "server/chat/routing_plan.hpp"
#include "server/chat/secrets_answers.hpp"
#include "server/chat/spend_accounting.hpp"
#include "server/chat/stream_flow.hpp"
#include "util/log.hpp"

namespace tollgard::server::chat {

bool bypass_requested(const net::Headers& headers) {
  const auto value = net::find_visible_header(headers, "x-tollgard-bypass");
  if (!value || value->size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kTrue[i]) return false;
  }
  return true;
}

namespace {

// A plain function, not a coroutine: the chosen flow's own frame is the only one.
net::awaitable<FlowResult> run_plan(StatePtr state, RoutingPlan plan) {
  if (plan.delivery == Delivery::stream) {
    return stream_chat_completions(std::move(state), std::move(plan));
  }
  return route_non_stream(std::move(state), std::move(plan));
}

}  // namespace

net::awaitable<net::Response> chat_completions_handler(StatePtr state, net::Headers headers,
                                                       types::ChatCompletionRequest request) {
  auto identity = authenticate(headers, state->config);
  if (!identity) co_return error::to_response(std::move(identity).error());
  ClientCredentials client = owned_credentials(*identity);
  state->requests_processed->increment();
  const bool bypass = bypass_requested(headers);
  const bool streaming = request.stream.value_or(false);
  log::info(log::kServerTarget,
            "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
            request.messages.size(), streaming, bypass);

  RoutingPlan plan = plan_route(state->config, state->boundary_guard.get(), std::move(request),
                                std::move(client), bypass);
  report_secrets(*state, plan);
  if (plan.secrets && plan.secrets->refused) {
    co_return error::to_response(secrets_refused(*plan.secrets));
  }
  // The limits see the plan as the guard left it: where the request goes first, nothing sent.
  if (state->spend) {
    auto refused = co_await check_spend_limits(state, plan.client.profile, first_attempt(plan));
    if (refused) co_return std::move(*refused);
  }
  FlowResult result = co_await run_plan(state, std::move(plan));
  if (!result) co_return error::to_response(std::move(result).error());
  co_return std::move(result).value();
}

}  // namespace tollgard::server::chat
