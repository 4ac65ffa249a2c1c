/*
 * Connects the chat flows to the spend ledger: it picks the tariff an answer is metered at and
 * turns a ledger decision into either permission to send or a finished error response. Without a
 * ledger the meters are default-built and the check admits at once. first_attempt covers only the
 * plan's first target; a fallback is checked again with its own attempt kind.
 */
#include "server/chat/spend_accounting.hpp"

#include <string>

#include "util/log.hpp"

namespace tollgard::server::chat {

spend::Meter remote_meter(const AppState& state, const config::UpstreamSelection& selection) {
  if (!state.spend) return {};
  return {state.spend,
          spend::Tariff::of(selection.input_price_per_mtok, selection.output_price_per_mtok),
          spend::Traffic::remote};
}

spend::Meter local_meter(const AppState& state) {
  if (!state.spend) return {};
  // From the state's own configuration, so that a reload's prices apply.
  return {state.spend, spend::reference_tariff(state.config), spend::Traffic::local};
}

spend::Attempt first_attempt(const RoutingPlan& plan) {
  return plan.first == Target::local ? spend::Attempt::local : spend::Attempt::remote;
}

net::awaitable<std::optional<net::Response>> check_spend_limits(StatePtr state,
                                                                std::optional<std::string> profile,
                                                                spend::Attempt attempt) {
  if (!state->spend) co_return std::nullopt;
  spend::Ledger& ledger = *state->spend;
  std::optional<spend::Decision> decision = ledger.decide_now(profile, attempt);
  // Reached only when decide_now gives no decision. The profile is moved here and not in the call
  // above, because this second call still needs it.
  if (!decision) decision = co_await ledger.decide_shared(std::move(profile), attempt);
  switch (decision->outcome) {
    case spend::Decision::Outcome::admitted:
      co_return std::nullopt;
    case spend::Decision::Outcome::store_unavailable:
      co_return error::to_response(error::Error::spend_store_unavailable(
          "the spend store cannot be used, and spend.on_store_error is refuse"));
    case spend::Decision::Outcome::refused:
      break;
  }
  // The refusal is read only here, after the other two outcomes have returned.
  const spend::Refusal& refusal = *decision->refusal;
  const std::string text = spend::refusal_text(refusal, ledger.currency());
  log::warn(log::kServerTarget, "Spend limit: {} — refused", text);
  net::Response answer = error::to_response(error::Error::limit_exceeded(text));
  answer.headers.push_back({"retry-after", std::to_string(refusal.retry_after)});
  co_return answer;
}

}  // namespace tollgard::server::chat
