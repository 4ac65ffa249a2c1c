// The SQLite store: a file that is no database, or one another process holds locked, is
// reported with its path at start (with on_store_error allow the gateway counts in memory
// instead, with refuse it does not start); what is recorded is written by the writer thread,
// at the latest when the store goes or a termination signal ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/signal_watcher.hpp"
#include "server/server.hpp"
#include "server/spend/ledger.hpp"
#include "support/log_capture.hpp"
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

}  // namespace
}  // namespace tollgard::test
