#pragma once
// The Redis store, for several gateways that share one budget. The limit check is an
// admission script that reads the minute windows and day counters of the request's limit maps
// and, when none refuses, counts the request, all in one atomic step, so two instances can
// never both take the last request of a window. When a window is far from its limit the
// script also grants an allowance: a few more requests, counted in the same step, that this
// gateway then admits on its own without a round trip, within the same second and for at most
// a tenth of a second; what it did not use is given back. An allowance never takes more than
// an eighth of what a window has left, so near a limit every request goes to Redis, and a
// window never admits more than its limit. Everything else waits: usage is added to counters
// in memory and written by the store's own thread, pipelined, with the admissions of the
// moment or within a tenth of a second, as one batch script that applies a batch once only (a
// batch is sent again, under its id, until Redis confirms it, so a batch that a slow Redis ran
// after the gateway gave up on it is not counted twice). That thread owns the connection
// (hiredis' blocking context, with every call bounded by the configured time-out); a request
// waits for its admission at most that long.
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
#include <unordered_map>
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
    // How long an allowance lasts at most.
    std::chrono::milliseconds allowance_life{100};
  };
  // How often counted usage is written when no admission carries it sooner.
  static constexpr std::chrono::milliseconds kWriteInterval{100};
  // How often the shared totals are read back for /stats, and a lost connection tried again.
  static constexpr std::chrono::milliseconds kRefreshInterval{1000};
  // The bounds of an allowance's size asked for: twice what the last one served, so that a
  // busy gateway asks about ten times a second and an idle one holds back little. (The script
  // grants at most an eighth of what a window has left.)
  static constexpr std::uint64_t kSmallestAllowance = 8;
  static constexpr std::uint64_t kLargestAllowance = 4096;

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
  // Admits a request from the allowance Redis granted for `scopes`, when one is left for this
  // second and the token and cost counts Redis last reported, plus what this gateway counted
  // since, are still below every limit. False: ask Redis with admit().
  bool admit_from_allowance(ApplicableScopes scopes, Moment now);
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
  // A counter the batch script adds to: a scope's count of one second in a minute window, or
  // of one day. Named as a key only when a batch is made.
  enum class Measure : std::uint8_t { window_requests, window_tokens, day_tokens, day_cost };
  struct CounterKey {
    std::size_t scope = 0;
    Measure measure = Measure::window_requests;
    std::int64_t time = 0;  // the second, or the day
    auto operator<=>(const CounterKey&) const = default;
  };
  struct Pending {
    std::map<CounterKey, std::int64_t> counters;
    DayTotalsMap totals;
    bool empty() const { return counters.empty() && totals.empty(); }
  };
  // Requests Redis counted ahead for one set of scopes in `second`, that this gateway admits
  // on its own until `until`.
  struct Allowance {
    ApplicableScopes scopes;
    std::int64_t second = 0;
    std::chrono::steady_clock::time_point granted_at{};
    std::chrono::steady_clock::time_point until{};
    std::uint64_t granted = 0;
    std::uint64_t left = 0;
    std::uint64_t next_size = kSmallestAllowance;
    bool asked = false;  // an admission asking for a new one is on its way
  };
  // What a scope's token and cost limits still let through, as Redis last reported it, less
  // what this gateway counted since; negative: the scope has no such limit.
  struct Headroom {
    std::int64_t tokens = -1;
    std::int64_t cost = -1;
  };
  static std::uint64_t allowance_key(ApplicableScopes scopes);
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
  static void add_counter(Pending& pending, CounterKey key, std::int64_t amount);
  std::string key_of(const CounterKey& key) const;
  // The admission script's arguments: for a request (`own`) and `extra` requests more, or
  // for an allowance alone.
  std::vector<std::string> admission_command(ApplicableScopes scopes, Moment now, bool own,
                                             std::uint64_t extra) const;
  // With the lock held: the unused part of an allowance goes back to the windows it was
  // counted in, and the next one is sized by what this one served.
  void give_back(Allowance& allowance);
  // With the lock held: gives back every allowance, or those past their time.
  void give_back_all();
  void give_back_expired(std::chrono::steady_clock::time_point now);
  // Settles what an admission that asked for an allowance brought back (none when it was not
  // answered): installs the grant and the scopes' headroom.
  void settle_allowance(Admission& admission);
  // Without the lock: reads the allowance and headroom from an admitting answer, then settles.
  void settle_granted(Admission& admission, const redisReply* answer);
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
  std::unordered_map<std::uint64_t, Allowance> allowances_;
  std::vector<Headroom> headroom_;  // by scope index
  bool stopping_ = false;
  bool available_ = false;
  std::uint64_t flush_wanted_ = 0;
  std::uint64_t cycles_started_ = 0;
  std::uint64_t cycles_done_ = 0;
  std::thread thread_;
};

}  // namespace tollgard::server::spend
