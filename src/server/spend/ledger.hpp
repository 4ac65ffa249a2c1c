#pragma once
// Spend accounting and the limits, as the chat flows use them: a request about to be sent is
// admitted or refused against the limits that count it, and every answered request, and the
// usage a stream reports, is added to the totals and counters. The ledger keeps them in memory
// (Tally) and in the configured store: memory (nothing kept), SQLite (kept across restarts) or
// Redis (shared by several gateways). It exists only when spend accounting is configured.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http_message.hpp"
#include "server/spend/limits.hpp"
#include "server/spend/money.hpp"
#include "server/spend/spend_clock.hpp"
#include "server/spend/tally.hpp"
#include "util/result.hpp"

namespace tollgard::server::spend {

class SqliteStore;
class RedisStore;

// What one answered request adds (requests 1), or the usage its stream reports after it
// (requests 0).
struct Usage {
  std::optional<std::string_view> profile;
  std::string_view model;
  Traffic traffic = Traffic::remote;
  // Remote: the upstream's prices, what the tokens cost. Local: the reference model's, what
  // the tokens would have cost remote (saved).
  Tariff tariff;
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

struct Decision {
  enum class Outcome {
    admitted,
    refused,            // a limit is reached: `refusal` says which
    store_unavailable,  // the store cannot be used and on_store_error is refuse
  };
  Outcome outcome = Outcome::admitted;
  std::optional<Refusal> refusal;
};

// The prices that value what the local model served: the reference model's, at the upstream
// that lists it, else at the default upstream; zero without a reference model.
Tariff reference_tariff(const config::Config& config);

struct SpendSnapshot {
  std::string_view store;  // "memory", "sqlite" or "redis": the store in use
  std::string_view currency;
  TallySnapshot tally;
};

class Ledger {
 public:
  // Opens the configured store. A store that cannot be opened (a corrupt or locked SQLite
  // file) is logged with its path, and accounting goes on in memory; with on_store_error
  // refuse it is the error instead. A Redis that cannot be reached is logged and tried again
  // every second.
  static Result<std::shared_ptr<Ledger>, std::string> open(const config::Config& config,
                                                           Clock clock);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The decision for a request of this client and kind about to be sent, when it can be made
  // without waiting: every time with a memory or SQLite store, and with Redis when no limit
  // counts the request, an allowance Redis granted covers it, or Redis is known to be
  // unreachable. Absent: ask decide_shared.
  std::optional<Decision> decide_now(std::optional<std::string_view> profile, Attempt attempt);
  // The shared store's decision, within spend.redis_timeout_ms.
  net::awaitable<Decision> decide_shared(std::optional<std::string> profile, Attempt attempt);

  void record(const Usage& usage);

  const std::string& currency() const { return currency_; }
  SpendSnapshot snapshot() const;
  // Has the store write everything counted so far; returns when that was tried. The SQLite
  // and Redis stores write on their own as well; this is for exit and for tests.
  void flush();

  struct Passkey {};
  Ledger(Passkey, const config::Config& config, Clock clock);

 private:
  Moment now() const { return Moment::of(clock_()); }
  // The decision when the store could not decide: counted, logged at most once a minute.
  Decision store_failed(ApplicableScopes scopes, Moment now, std::string_view what);
  Decision refused(Refusal refusal);
  void report_store_error(const std::string& message);

  Clock clock_;
  std::string currency_;
  config::OnStoreError on_store_error_;
  LimitScopes scopes_;
  Tally tally_;
  std::string_view store_kind_ = "memory";
  std::unique_ptr<SqliteStore> sqlite_;
  std::unique_ptr<RedisStore> redis_;

  std::mutex report_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  std::uint64_t unreported_ = 0;
};

// The ledger and the prices of one request's traffic, for counting the request where its
// answer or usage arrives. Empty (no ledger) when spend accounting is off.
struct Meter {
  std::shared_ptr<Ledger> ledger;
  Tariff tariff;
  Traffic traffic = Traffic::remote;

  // Counts an answered request (requests 1) or usage arriving after it (requests 0).
  void record(std::optional<std::string_view> profile, std::string_view model,
              std::uint64_t requests, std::uint64_t input_tokens,
              std::uint64_t output_tokens) const;
};

}  // namespace tollgard::server::spend
