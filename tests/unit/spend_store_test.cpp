// The SQLite store: a file that is no database, or one another process holds locked, is
// reported with its path at start (with on_store_error allow the gateway counts in memory
// instead, with refuse it does not start); what is recorded is written by the writer thread,
// at the latest when the store goes or a termination signal ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/signal_watcher.hpp"
#include "server/server.hpp"
#include "server/spend/ledger.hpp"
#include "server/spend/redis_store.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/redis_server.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

namespace tollgard::test {
namespace {

config::Config with_store(const std::string& path, config::OnStoreError on_error) {
  config::Config c;
  c.spend = config::SpendConfig{};
  c.spend->store = config::SpendStore{config::SpendStore::Kind::sqlite, path};
  c.spend->on_store_error = on_error;
  return c;
}

struct Holder {
  sqlite3* db = nullptr;
  ~Holder() { sqlite3_close(db); }
};

TEST(SpendSqliteStore, ACorruptOrLockedFileIsReportedWithItsPath) {
  TempDir dir;
  const std::string corrupt = dir.write("corrupt.sqlite3", std::string(4096, 'x')).string();
  // Another process's connection in the middle of a write.
  const std::string locked = (dir / "locked.sqlite3").string();
  Holder other;
  ASSERT_EQ(sqlite3_open(locked.c_str(), &other.db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other.db, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct Case {
    std::string path;
    std::string problem;
  };
  const Case cases[] = {{corrupt, "file is not a database"}, {locked, "database is locked"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      LogCapture logs;
      auto ledger =
          server::spend::Ledger::open(with_store(c.path, config::OnStoreError::allow), {});
      ASSERT_TRUE(ledger) << ledger.error();
      const auto snapshot = (*ledger)->snapshot();
      EXPECT_EQ(snapshot.store, "memory");
      EXPECT_EQ(snapshot.tally.store_errors, 1u);
      const auto line = logs.first_record("spend store ");
      ASSERT_TRUE(line);
      EXPECT_EQ(line->message, "spend store " + c.path + ": " + c.problem +
                                   "; spend is counted in memory only until a restart");
    }
    const auto refused = server::build_app_state(with_store(c.path, config::OnStoreError::refuse));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "IO error: spend store " + c.path + ": " + c.problem);
  }
}

TEST(SpendSqliteStore, WhatIsRecordedIsWrittenByTheFlushAndReadBackAtTheNextOpen) {
  TempDir dir;
  const std::string path = (dir / "nested" / "dir" / "spend.sqlite3").string();
  const config::Config config = with_store(path, config::OnStoreError::refuse);
  {
    auto ledger = server::spend::Ledger::open(config, {});
    ASSERT_TRUE(ledger) << ledger.error();
    (*ledger)->record({"p", "m", server::spend::Traffic::remote, {3, 0}, 1, 5, 0});
    (*ledger)->flush();
    // Read by another connection while the ledger lives: the flush wrote it.
    Holder reader;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader.db), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader.db,
                                 "SELECT profile, model, requests, input_tokens, cost_pico "
                                 "FROM spend_totals",
                                 -1, &query, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), "p");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 1)), "m");
    EXPECT_EQ(sqlite3_column_int64(query, 2), 1);
    EXPECT_EQ(sqlite3_column_int64(query, 3), 5);
    EXPECT_EQ(sqlite3_column_int64(query, 4), 15);
    sqlite3_finalize(query);
    // Recorded after the flush: written when the ledger goes.
    (*ledger)->record({std::nullopt, "m", server::spend::Traffic::local, {1, 0}, 1, 2, 0});
  }
  auto reopened = server::spend::Ledger::open(config, {});
  ASSERT_TRUE(reopened) << reopened.error();
  const auto totals = (*reopened)->snapshot().tally.all_time;
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals.begin()->first.profile, std::nullopt);
  EXPECT_EQ(totals.begin()->second.saved, 2u);
  EXPECT_EQ(totals.rbegin()->second.cost, 15u);
}

std::int64_t stored_requests(const std::string& path) {
  Holder reader;
  if (sqlite3_open(path.c_str(), &reader.db) != SQLITE_OK) return -1;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(reader.db, "SELECT sum(requests) FROM spend_totals", -1, &query,
                         nullptr) != SQLITE_OK) {
    return -1;
  }
  std::int64_t requests = -1;
  if (sqlite3_step(query) == SQLITE_ROW) requests = sqlite3_column_int64(query, 0);
  sqlite3_finalize(query);
  return requests;
}

// A process ended by SIGTERM right after counting a request: the write the writer thread would
// make within a second never comes, only the one before the process ends.
TEST(SpendSqliteStore, ATerminationSignalWritesWhatWasCountedBeforeTheProcessEnds) {
  TempDir dir;
  const std::string path = (dir / "spend.sqlite3").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto watcher = app::SignalWatcher::start();
    if (!watcher.ok()) _exit(3);
    auto ledger = server::spend::Ledger::open(with_store(path, config::OnStoreError::refuse), {});
    if (!ledger) _exit(4);
    std::shared_ptr<server::spend::Ledger> shared = std::move(ledger).value();
    (*watcher)->attach({.reload = {}, .drain = {}, .before_exit = [shared] { shared->flush(); }});
    shared->record({"p", "m", server::spend::Traffic::remote, {}, 1, 1, 1});
    ::kill(::getpid(), SIGTERM);
    while (true) ::pause();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  EXPECT_EQ(stored_requests(path), 1);
}

// --- The Redis store's allowances ---

using server::spend::ApplicableScopes;
using server::spend::Moment;

// One gateway's Redis store, checking the global limits, with allowances that outlast the test
// so that what it admits on its own does not depend on how fast the test runs.
struct RedisGateway {
  RedisGateway(const config::Config& config, const RedisServer& redis, const ManualClock& time)
      : clock(time),
        scopes(config),
        tally(scopes, Moment::of(time.clock()())),
        store({"127.0.0.1", redis.port(), 0, std::chrono::seconds(2), std::chrono::hours(1)},
              scopes, tally, time.clock(), nullptr),
        global(scopes.checking(std::nullopt, server::spend::Attempt::remote)) {}

  Moment now() const { return Moment::of(clock.clock()()); }
  // Redis's verdict, asked for in a round trip: true when the request may go.
  bool admit_through_redis() {
    const auto outcome = run_to_result(context, store.admit(global, now()));
    EXPECT_TRUE(outcome.verdict) << "Redis did not answer";
    return outcome.verdict && !outcome.verdict->refusal;
  }
  bool admit_from_allowance() { return store.admit_from_allowance(global, now()); }
  bool admit() { return admit_from_allowance() || admit_through_redis(); }

  ManualClock clock;
  server::spend::LimitScopes scopes;
  server::spend::Tally tally;
  server::spend::RedisStore store;
  ApplicableScopes global;
  boost::asio::io_context context;
};

config::Config global_limits(config::LimitsConfig limits) {
  config::Config c;
  c.limits = limits;
  return c;
}

constexpr std::int64_t kNoonMs = 20804LL * 86400 * 1000 + 12 * 3600 * 1000;

std::string requests_window_key(const RedisGateway& gw) {
  return "tollgard:w:g:req:" + std::to_string(gw.now().second);
}

// A gateway admits requests on its own from an allowance Redis counted ahead, asks for the
// next one before it runs out, and gives back what it did not use; two gateways together
// still admit exactly the limit, and every request Redis counted was admitted.
TEST(SpendRedisStore, AllowancesAreCountedAheadGivenBackAndNeverPassTheLimit) {
  RedisServer redis;
  ManualClock time(kNoonMs);
  config::LimitsConfig limits;
  limits.requests_per_minute = 80;
  RedisGateway a(global_limits(limits), redis, time);
  RedisGateway b(global_limits(limits), redis, time);
  const std::string window = requests_window_key(a);
  int admitted = 0;
  auto admit_from_allowance = [&](RedisGateway& gw, int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(gw.admit_from_allowance()) << i;
      ++admitted;
    }
  };

  EXPECT_FALSE(a.admit_from_allowance());  // nothing granted yet
  ASSERT_TRUE(a.admit_through_redis());
  ++admitted;
  // The request and an allowance of 8, the smallest asked for.
  EXPECT_EQ(redis.get(window), "9");
  admit_from_allowance(a, 4);
  EXPECT_EQ(redis.get(window), "9");
  a.store.flush();
  EXPECT_EQ(redis.get(window), "5");  // the 4 unused came back

  ASSERT_TRUE(a.admit_through_redis());  // twice the 4 served: 8 more
  ++admitted;
  EXPECT_EQ(redis.get(window), "14");
  // Past half of it, the next allowance is asked for with no request waiting: an eighth of
  // the 66 left.
  admit_from_allowance(a, 5);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (redis.get(window) != "22" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(redis.get(window), "22");

  // The other gateway takes the rest, from Redis and its own allowances; what either holds
  // unused goes back at each write, until the window is full.
  for (int pass = 0; pass < 3; ++pass) {
    a.store.flush();
    b.store.flush();
    while (admitted < 200 && b.admit()) ++admitted;
  }
  a.store.flush();
  b.store.flush();
  EXPECT_EQ(admitted, 80);
  EXPECT_EQ(redis.get(window), "80");
  EXPECT_FALSE(a.admit());
  EXPECT_FALSE(b.admit());
}

// An allowance is used only within the second it was counted in, and only while the token and
// cost counts Redis reported, plus what this gateway counted since, stay below their limits.
TEST(SpendRedisStore, AnAllowanceEndsWithItsSecondAndWithTheTokenHeadroom) {
  RedisServer redis;
  ManualClock time(kNoonMs);
  config::LimitsConfig limits;
  limits.requests_per_minute = 1000;
  limits.tokens_per_day = 100;
  RedisGateway gw(global_limits(limits), redis, time);
  const server::spend::TotalsKeyView key{std::nullopt, "gpt-4o", server::spend::Traffic::remote};
  auto record_tokens = [&](std::uint64_t tokens) {
    gw.store.record(gw.now(), key, {1, tokens, 0, 0, 0}, gw.global);
  };

  ASSERT_TRUE(gw.admit_through_redis());
  record_tokens(60);
  EXPECT_TRUE(gw.admit_from_allowance());  // 40 tokens of headroom left
  record_tokens(40);
  EXPECT_FALSE(gw.admit_from_allowance());  // none left: Redis decides
  gw.store.flush();
  EXPECT_EQ(redis.get(requests_window_key(gw)), "2");
  EXPECT_FALSE(gw.admit_through_redis());  // 100 of 100 tokens today

  RedisGateway other(global_limits([] {
                       config::LimitsConfig l;
                       l.requests_per_minute = 1000;
                       return l;
                     }()),
                     redis, time);
  time.advance_ms(1000);
  ASSERT_TRUE(other.admit_through_redis());
  const std::string granted_in = requests_window_key(other);
  EXPECT_EQ(redis.get(granted_in), "9");
  time.advance_ms(1000);
  EXPECT_FALSE(other.admit_from_allowance());  // granted for the second before
  other.store.flush();
  EXPECT_EQ(redis.get(granted_in), "1");
}

}  // namespace
}  // namespace tollgard::test
