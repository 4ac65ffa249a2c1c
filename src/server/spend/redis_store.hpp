#pragma once
// The Redis store, for several gateways that share one budget. The limit check is the one
// round trip on the request path: an admission script that reads the minute windows and day
// counters of the request's limit maps and, when none refuses, counts the request, all in one
// atomic step, so two instances can never both take the last request of a window. Everything
// else waits: usage is added to counters in memory and written by the store's own thread,
// pipelined, with the admissions of the moment or within a tenth of a second, as one batch
// script that applies a batch once only (a batch is sent again, under its id, until Redis
// confirms it, so a batch that a slow Redis ran after the gateway gave up on it is not
// counted twice). That thread owns
// the connection (hiredis' blocking context, with every call bounded by the configured
// time-out); a request waits for its admission at most that long.
//
// Keys (the scope is "g" for the global limits, "p:" and the name for a profile's):
//   tollgard:w:<scope>:req:<second>, tollgard:w:<scope>:tok:<second>  minute windows, 120 s
//   tollgard:d:<scope>:tok:<day>, tollgard:d:<scope>:cost:<day>       day counters, 3 days
//   tollgard:t:<day>, tollgard:t:all                                    totals (hashes)
//   tollgard:t:since                                                    the first day counted
//   tollgard:b:<batch id>                                               batches applied, 1 day
// Seconds are Unix time and days UTC days since 1970-01-01, both by the gateways' clocks.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_message.hpp"
#include "server/spend/limits.hpp"
#include "server/spend/spend_clock.hpp"
#include "server/spend/tally.hpp"
#include "server/spend/totals.hpp"

struct redisContext;
struct redisReply;

namespace tollgard::server::spend {

// The store's verdict on an admission: a refusal, or none when the request may go.
struct SharedAdmission {
  std::optional<Refusal> refusal;
};

// What became of an admission: Redis's verdict, or none when it did not come in time. `sent`
// tells whether the script went out: one that did may still be run (and count the request)
// when Redis reads it later.
struct AdmissionOutcome {
  std::optional<SharedAdmission> verdict;
  bool sent = false;
};

class RedisStore {
 public:
  using ErrorSink = std::function<void(const std::string&)>;
  struct Settings {
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t database = 0;
    std::chrono::milliseconds timeout{50};
  };
  // How often counted usage is written when no admission carries it sooner.
  static constexpr std::chrono::milliseconds kWriteInterval{100};
  // How often the shared totals are read back for /stats, and a lost connection tried again.
  static constexpr std::chrono::milliseconds kRefreshInterval{1000};

  // Connects once on the calling thread (reporting a failure to `on_error`; the store keeps
  // trying every second), then starts the store's thread. `tally` receives the shared totals.
  RedisStore(Settings settings, const LimitScopes& scopes, Tally& tally, Clock clock,
             ErrorSink on_error);
  // Writes what is counted (one last attempt, bounded by the time-out) and stops the thread.
  ~RedisStore();
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // Whether the last exchange with Redis succeeded. While it does not, admissions are not
  // sent: the caller decides without the store at once.
  bool available() const;
  // Runs the admission script for `scopes`, waiting at most the time-out.
  net::awaitable<AdmissionOutcome> admit(ApplicableScopes scopes, Moment now);
  // A request let through without the store's check: counted in its minute windows when the
  // store can be written again, if they are still open then.
  void count_admitted(ApplicableScopes scopes, Moment now);
  // Usage to add to the shared totals and to the counters of `scopes`.
  void record(Moment now, const TotalsKeyView& key, const Amounts& amounts,
              ApplicableScopes scopes);
  // Writes everything counted before the call and reads the shared totals back; returns when
  // that was tried.
  void flush();

  struct Admission;

 private:
  struct Counter {
    std::int64_t amount = 0;
    std::int64_t expire_seconds = 0;
  };
  struct Pending {
    std::map<std::string, Counter> counters;
    DayTotalsMap totals;
    bool empty() const { return counters.empty() && totals.empty(); }
  };
  // The arguments of one run of the batch script, after its id.
  struct Batch {
    std::string id;
    std::vector<std::string> args;
  };

  void run();
  // Turns what was counted into a batch; window counts already out of every window are left.
  Batch batch_of(const Pending& pending, Moment now);
  // One exchange: the admissions, the unconfirmed batches and, when `refresh`, the shared
  // totals. False when Redis could not be reached or stopped answering.
  bool exchange(std::vector<std::shared_ptr<Admission>>& admissions, bool refresh, Moment now);
  bool connect();
  void disconnect();
  void report_reply_error(const redisReply* reply, std::string_view what) const;
  void add_counter(Pending& pending, std::string key, std::int64_t amount, std::int64_t expire);
  std::vector<std::string> admission_command(ApplicableScopes scopes, Moment now) const;
  static void merge(Pending& into, Pending&& from);

  Settings settings_;
  const LimitScopes& scopes_;
  Tally& tally_;
  Clock clock_;
  ErrorSink on_error_;
  // The store thread's only, after the constructor.
  redisContext* context_ = nullptr;
  std::string admission_sha_;
  std::string batch_sha_;
  std::string instance_id_;
  std::uint64_t batches_made_ = 0;
  std::vector<Batch> unconfirmed_;
  std::chrono::steady_clock::time_point next_connect_{};
  std::chrono::steady_clock::time_point last_refresh_{};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::shared_ptr<Admission>> admissions_;
  Pending pending_;
  bool stopping_ = false;
  bool available_ = false;
  std::uint64_t flush_wanted_ = 0;
  std::uint64_t cycles_started_ = 0;
  std::uint64_t cycles_done_ = 0;
  std::thread thread_;
};

}  // namespace tollgard::server::spend
