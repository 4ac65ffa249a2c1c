/*
 * Decides whether a request may be sent and adds up what answered requests used. open() builds the
 * ledger, loads what a SQLite file kept, and attaches at most one store next to the in-memory
 * tally. A caller asks decide_now first and awaits decide_shared only when that returns nothing,
 * which happens only with Redis; record() then adds tokens and cost once usage is known. Both
 * decision paths pick their scopes through LimitScopes and end in admitted(), refused() or
 * store_failed(). Request threads and the stores' own threads share the error report state, which
 * report_mutex_ guards.
 */
#include "server/spend/ledger.hpp"

#include <fmt/format.h>

#include "server/spend/redis_store.hpp"
#include "server/spend/sqlite_store.hpp"
#include "util/log.hpp"
#include "util/quoted_form.hpp"

namespace tollgard::server::spend {
namespace {

constexpr std::chrono::seconds kReportInterval{60};

Decision admitted() { return {}; }

}  // namespace

Tariff reference_tariff(const config::Config& config) {
  if (!config.llm.reference_model) return {};
  // The upstream that lists the model, else the default upstream: what any client without a
  // profile would pay for it.
  const auto selection = config.resolve_upstream(*config.llm.reference_model, std::nullopt);
  return Tariff::of(selection.input_price_per_mtok, selection.output_price_per_mtok);
}

// The initialisers follow the order the members are declared in, which matters here: tally_ needs
// scopes_ and a reading of clock_, so both must be built before it. Without a spend section the
// currency is SpendConfig's default and store errors let requests through.
Ledger::Ledger(Passkey, const config::Config& config, Clock clock)
    : clock_(clock ? std::move(clock) : system_clock()),
      currency_(config.spend ? config.spend->currency : config::SpendConfig{}.currency),
      on_store_error_(config.spend ? config.spend->on_store_error : config::OnStoreError::allow),
      scopes_(config),
      tally_(scopes_, Moment::of(clock_())) {}

// Left to the implicit order, report_mutex_ would be destroyed before the stores, being declared
// after them, and a late failure report would lock a dead mutex.
Ledger::~Ledger() {
  // The stores' threads write one last time and may report a failure: they go first.
  redis_.reset();
  sqlite_.reset();
}

Result<std::shared_ptr<Ledger>, std::string> Ledger::open(const config::Config& config,
                                                          Clock clock) {
  auto ledger = std::make_shared<Ledger>(Passkey{}, config, std::move(clock));
  const config::SpendStore store = config.spend_store();
  // The callback holds a raw pointer because the ledger owns the stores: a shared_ptr kept inside
  // one would keep the ledger alive for ever. The destructor's order keeps the pointer valid.
  auto report = [raw = ledger.get()](const std::string& message) {
    raw->report_store_error(message);
  };
  // One clock reading gives both the day asked of the store and the moment its totals are loaded
  // at, so a midnight passing during the open cannot split them.
  const Moment start = ledger->now();
  switch (store.kind) {
    case config::SpendStore::Kind::memory:
      break;
    case config::SpendStore::Kind::sqlite: {
      const std::string path = store.path.empty() ? default_sqlite_path() : store.path;
      StoredTotals stored;
      // A missing path becomes an error of the same type as a failed open, so the branch below
      // treats both by on_store_error.
      auto opened =
          path.empty()
              ? Result<std::unique_ptr<SqliteStore>, std::string>(unexpected(std::string(
                    "spend store: no home directory for the default SQLite file; name one with "
                    "spend.store: sqlite:PATH")))
              : SqliteStore::open(path, start.day, stored, report);
      if (!opened) {
        if (ledger->on_store_error_ == config::OnStoreError::refuse) {
          return unexpected(std::move(opened).error());
        }
        log::error(log::kServerTarget, "{}; spend is counted in memory only until a restart",
                   opened.error());
        // sqlite_ stays null and store_kind_ stays "memory", so every later call takes the memory
        // path.
        ledger->tally_.count_store_error();
        break;
      }
      for (const StoredTotal& t : stored.all_time) {
        ledger->tally_.load_all_time({t.key.profile, t.key.model, t.key.traffic}, t.amounts);
      }
      // Today's totals are loaded together with the scopes that count them, so a restart does not
      // hand a profile a fresh daily limit.
      for (const StoredTotal& t : stored.today) {
        const TotalsKeyView key{t.key.profile, t.key.model, t.key.traffic};
        ledger->tally_.load_today(key, t.amounts,
                                  ledger->scopes_.applicable(key.profile, key.traffic), start);
      }
      if (stored.since) ledger->tally_.load_since(*stored.since);
      ledger->sqlite_ = std::move(opened).value();
      ledger->store_kind_ = "sqlite";
      log::info(log::kServerTarget, "Spend store: SQLite file {}", quoted_form(path));
      break;
    }
    case config::SpendStore::Kind::redis: {
      RedisStore::Settings settings{store.host, store.port, store.database,
                                    std::chrono::milliseconds(config.spend->redis_timeout_ms)};
      ledger->redis_ = std::make_unique<RedisStore>(std::move(settings), ledger->scopes_,
                                                    ledger->tally_, ledger->clock_, report);
      ledger->store_kind_ = "redis";
      log::info(log::kServerTarget, "Spend store: Redis at {}:{}, database {}", store.host,
                store.port, store.database);
      break;
    }
  }
  return ledger;
}

// An empty result is possible only while redis_ is set, which is what lets decide_shared use
// redis_ without a check.
std::optional<Decision> Ledger::decide_now(std::optional<std::string_view> profile,
                                           Attempt attempt) {
  const Moment t = now();
  const ApplicableScopes scopes = scopes_.checking(profile, attempt);
  if (redis_) {
    if (!redis_->available()) {
      // With on_store_error refuse, even a request that no limit counts is turned away while Redis
      // is unreachable.
      if (scopes.empty() && on_store_error_ == config::OnStoreError::allow) return admitted();
      return store_failed(scopes, t, "spend store: Redis cannot be reached");
    }
    // The scopes are tested first, so a request without limits never touches the allowance.
    if (scopes.empty() || redis_->admit_from_allowance(scopes, t)) return admitted();
    return std::nullopt;
  }
  if (sqlite_ && on_store_error_ == config::OnStoreError::refuse && !sqlite_->available()) {
    return Decision{Decision::Outcome::store_unavailable, std::nullopt};
  }
  if (scopes.empty()) return admitted();
  if (auto refusal = tally_.admit(scopes, t)) return refused(std::move(*refusal));
  return admitted();
}

// The profile is an owned string because the coroutine suspends while Redis answers, and a view
// could outlive the caller's text. Time and scopes are worked out afresh rather than carried over
// from decide_now.
net::awaitable<Decision> Ledger::decide_shared(std::optional<std::string> profile,
                                               Attempt attempt) {
  const Moment t = now();
  const ApplicableScopes scopes = scopes_.checking(profile, attempt);
  auto outcome = co_await redis_->admit(scopes, t);
  if (!outcome.verdict) {
    // An admission that went out may still be run, and count the request, when Redis reads it.
    co_return store_failed(outcome.sent ? ApplicableScopes{} : scopes, t,
                           "spend store: Redis did not answer in time");
  }
  if (outcome.verdict->refusal) co_return refused(std::move(*outcome.verdict->refusal));
  co_return admitted();
}

// Callers pass empty scopes when the request may already have been counted, so that letting it
// through does not count it twice. A refused request is not counted at all.
Decision Ledger::store_failed(ApplicableScopes scopes, Moment t, std::string_view what) {
  const bool refuse = on_store_error_ == config::OnStoreError::refuse;
  report_store_error(
      fmt::format("{}; {}", what, refuse ? "requests are refused" : "requests go unchecked"));
  if (refuse) return {Decision::Outcome::store_unavailable, std::nullopt};
  // Let through unchecked, and counted where the other gateways will see it once Redis can be
  // written again.
  if (redis_ && !scopes.empty()) redis_->count_admitted(scopes, t);
  return admitted();
}

Decision Ledger::refused(Refusal refusal) {
  tally_.count_refusal(refusal);
  return {Decision::Outcome::refused, std::move(refusal)};
}

void Ledger::record(const Usage& usage) {
  const Moment t = now();
  Amounts amounts{usage.requests, usage.input_tokens, usage.output_tokens, 0, 0};
  const Pico charge = usage.tariff.charge(usage.input_tokens, usage.output_tokens);
  (usage.traffic == Traffic::remote ? amounts.cost : amounts.saved) = charge;
  const TotalsKeyView key{usage.profile, usage.model, usage.traffic};
  // This uses applicable, not checking: a scope with include_local is skipped when a fallback is
  // admitted, since it counted the local attempt, but the tokens the fallback used still belong to
  // it.
  const ApplicableScopes scopes = scopes_.applicable(usage.profile, usage.traffic);
  tally_.record(key, amounts, scopes, t);
  if (sqlite_) sqlite_->record(t.day, key, amounts);
  if (redis_) redis_->record(t, key, amounts, scopes);
}

SpendSnapshot Ledger::snapshot() const { return {store_kind_, currency_, tally_.snapshot(now())}; }

void Ledger::flush() {
  if (sqlite_) sqlite_->flush();
  if (redis_) redis_->flush();
}

// Does nothing without a ledger, so callers need not test whether accounting is on. Tariff and
// traffic come from the meter, fixed for the request.
void Meter::record(std::optional<std::string_view> profile, std::string_view model,
                   std::uint64_t requests, std::uint64_t input_tokens,
                   std::uint64_t output_tokens) const {
  if (!ledger) return;
  ledger->record({profile, model, traffic, tariff, requests, input_tokens, output_tokens});
}

// Each error is counted, but a log line appears at most once per kReportInterval. With errors at
// 0, 20, 40 and 65 s, the first is logged, the next two raise unreported_ to 2, and the last is
// logged with "2 more store errors". The steady clock keeps the interval right when the system
// time is changed.
void Ledger::report_store_error(const std::string& message) {
  tally_.count_store_error();
  const auto steady = std::chrono::steady_clock::now();
  std::lock_guard lock(report_mutex_);
  if (last_report_ && steady - *last_report_ < kReportInterval) {
    ++unreported_;
    return;
  }
  if (unreported_ == 0) {
    log::error(log::kServerTarget, "{}", message);
  } else {
    log::error(log::kServerTarget, "{} ({} more store errors since the last report)", message,
               unreported_);
  }
  last_report_ = steady;
  unreported_ = 0;
}

}  // namespace tollgard::server::spend
