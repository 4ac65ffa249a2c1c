/*
 * Keeps spend totals in a SQLite file and adds to them in batches. `open` checks the file, reads
 * what it holds and starts the writer thread last. From then on `record` only adds to a map in
 * memory under the mutex; `run` swaps that map out and `write` applies it in one transaction with
 * the mutex released. A batch that fails is merged back into the map. The connection and its
 * upsert statement belong to the writer thread until the destructor has joined it, which is what
 * permits SQLITE_OPEN_NOMUTEX.
 */
#include "server/spend/sqlite_store.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tollgard::server::spend {
namespace {

// How long opening waits for another process's write lock before calling the file locked.
constexpr int kOpenBusyMs = 1000;
// How long a write waits for one (a reader's checkpoint, a backup tool).
constexpr int kWriteBusyMs = 5000;

// A missing profile is stored as has_profile 0 with an empty name, not as NULL: SQLite treats
// NULLs in a key as distinct, so the upsert would never meet its earlier row.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS spend_totals ("
    " day INTEGER NOT NULL,"          // UTC days since 1970-01-01
    " has_profile INTEGER NOT NULL,"  // 0: a client without a key profile
    " profile TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " local INTEGER NOT NULL,"  // 1: served by the local model
    " requests INTEGER NOT NULL,"
    " input_tokens INTEGER NOT NULL,"
    " output_tokens INTEGER NOT NULL,"
    " cost_pico INTEGER NOT NULL,"  // 10^-12 of the currency
    " saved_pico INTEGER NOT NULL,"
    " PRIMARY KEY (day, has_profile, profile, model, local))";

// `excluded` is the row that could not be inserted: 5 stored requests and 3 in the batch give 8.
// The insert names no columns, so ?1 to ?10 follow the order of kSchema.
constexpr const char* kUpsert =
    "INSERT INTO spend_totals VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT (day, has_profile, profile, model, local) DO UPDATE SET "
    "requests = requests + excluded.requests, "
    "input_tokens = input_tokens + excluded.input_tokens, "
    "output_tokens = output_tokens + excluded.output_tokens, "
    "cost_pico = cost_pico + excluded.cost_pico, "
    "saved_pico = saved_pico + excluded.saved_pico";

// `read_totals` reads these by position, 0 to 8, so a change of order has to be made in both
// places.
constexpr const char* kColumns =
    "has_profile, profile, model, local, sum(requests), sum(input_tokens), sum(output_tokens), "
    "sum(cost_pico), sum(saved_pico)";

// Returns a copy, because SQLite may overwrite its own text at the next call on the connection.
std::string message_of(sqlite3* db) { return sqlite3_errmsg(db); }

// Runs statements that return no rows the caller needs.
std::optional<std::string> exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return std::nullopt;
  std::string text = error != nullptr ? error : message_of(db);
  sqlite3_free(error);
  return text;
}

// Owns one prepared statement. A failed prepare leaves `get` null, which callers test before
// stepping; finalizing null does nothing.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::uint64_t column_count(sqlite3_stmt* stmt, int column) {
  const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
  // A negative value would wrap to a huge count, -1 to 18446744073709551615, so it reads as 0.
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Reads the rows of a grouped query whose first columns are kColumns.
std::optional<std::string> read_totals(sqlite3* db, const std::string& sql,
                                       std::vector<StoredTotal>& out) {
  Statement query(db, sql.c_str());
  if (query.get() == nullptr) return message_of(db);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = query.get();
    StoredTotal total;
    if (sqlite3_column_int(row, 0) != 0) {
      total.key.profile = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    }
    total.key.model = reinterpret_cast<const char*>(sqlite3_column_text(row, 2));
    total.key.traffic = sqlite3_column_int(row, 3) != 0 ? Traffic::local : Traffic::remote;
    total.amounts = {column_count(row, 4), column_count(row, 5), column_count(row, 6),
                     column_count(row, 7), column_count(row, 8)};
    out.push_back(std::move(total));
  }
  // An error ends the loop just as the last row does, so `out` is complete only when no error is
  // returned.
  if (rc != SQLITE_DONE) return message_of(db);
  return std::nullopt;
}

std::optional<std::string> read_stored(sqlite3* db, std::int64_t today, StoredTotals& read) {
  const std::string group = " GROUP BY has_profile, profile, model, local";
  if (auto failed = read_totals(db, fmt::format("SELECT {} FROM spend_totals{}", kColumns, group),
                                read.all_time)) {
    return failed;
  }
  if (auto failed = read_totals(
          db, fmt::format("SELECT {} FROM spend_totals WHERE day = {}{}", kColumns, today, group),
          read.today)) {
    return failed;
  }
  Statement first(db, "SELECT min(day) FROM spend_totals");
  if (first.get() == nullptr || sqlite3_step(first.get()) != SQLITE_ROW) return message_of(db);
  // min() over an empty table still gives one row, holding NULL; `since` then keeps the value it
  // had.
  if (sqlite3_column_type(first.get(), 0) != SQLITE_NULL) {
    read.since = sqlite3_column_int64(first.get(), 0);
  }
  return std::nullopt;
}

// The file is a sound database: SQLite's quick check reads every page of it.
std::optional<std::string> check_sound(sqlite3* db) {
  Statement check(db, "PRAGMA quick_check");
  if (check.get() == nullptr) return message_of(db);
  const int rc = sqlite3_step(check.get());
  if (rc != SQLITE_ROW) return message_of(db);
  // The first row is "ok" or the first problem found; later rows are not read.
  const std::string verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  if (verdict != "ok") return "database disk image is malformed: " + verdict;
  return std::nullopt;
}

std::optional<std::string> prepare(sqlite3* db) {
  sqlite3_busy_timeout(db, kOpenBusyMs);
  // journal_mode answers with a row; exec ignores it. The first statement that reads the file
  // is the one that finds a file that is no database.
  if (auto failed = exec(db, "PRAGMA journal_mode=WAL")) return failed;
  if (auto failed = check_sound(db)) return failed;
  // With WAL, NORMAL syncs at checkpoints and not at each commit: a power cut may lose the latest
  // commits but does not corrupt the file.
  if (auto failed = exec(db, "PRAGMA synchronous=NORMAL")) return failed;
  // Taking the write lock once now tells a file another process holds apart at start, not
  // at the first write.
  if (auto failed = exec(db, "BEGIN IMMEDIATE")) return failed;
  if (auto failed = exec(db, kSchema)) {
    exec(db, "ROLLBACK");
    return failed;
  }
  if (auto failed = exec(db, "COMMIT")) return failed;
  // Raised only here, so that the steps above give up on a lock after the shorter wait.
  sqlite3_busy_timeout(db, kWriteBusyMs);
  return std::nullopt;
}

std::string non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

// With XDG_STATE_HOME unset or empty and HOME=/home/me the result is
// /home/me/.local/state/tollgard/spend.sqlite3. Without HOME the user database is asked; an empty
// result means that no home was found.
std::string default_sqlite_path() {
  std::string state = non_empty_env("XDG_STATE_HOME");
  if (state.empty()) {
    std::string home = non_empty_env("HOME");
    if (home.empty()) {
      if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        home = entry->pw_dir;
      }
    }
    if (home.empty()) return {};
    state = home + "/.local/state";
  }
  return state + "/tollgard/spend.sqlite3";
}

Result<std::unique_ptr<SqliteStore>, std::string> SqliteStore::open(const std::string& path,
                                                                    std::int64_t today,
                                                                    StoredTotals& read,
                                                                    ErrorSink on_error) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  std::optional<std::string> failed;
  if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) failed = fmt::format("cannot create its directory: {}", ec.message());
  }
  if (!failed && sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed;
    // it is null only when memory ran out.
    failed = db != nullptr ? message_of(db) : std::string("out of memory");
  }
  if (!failed) failed = prepare(db);
  if (!failed) failed = read_stored(db, today, read);
  if (failed) {
    sqlite3_close(db);
    return unexpected(fmt::format("spend store {}: {}", path, *failed));
  }
  // The store owns `db` from here on, so the failure below returns without closing it: the
  // destructor does that, and finds no thread to join.
  auto store = std::make_unique<SqliteStore>(Passkey{}, path, db, std::move(on_error));
  if (sqlite3_prepare_v2(db, kUpsert, -1, &store->upsert_, nullptr) != SQLITE_OK) {
    return unexpected(fmt::format("spend store {}: {}", path, message_of(db)));
  }
  store->writer_ = std::thread([s = store.get()] { s->run(); });
  return store;
}

SqliteStore::SqliteStore(Passkey, std::string path, sqlite3* db, ErrorSink on_error)
    : path_(std::move(path)), db_(db), on_error_(std::move(on_error)) {}

SqliteStore::~SqliteStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer makes one more pass after seeing `stopping_`, so the join must come before its
  // statement and connection go. The statement goes first, as sqlite3_close refuses while one is
  // open.
  if (writer_.joinable()) writer_.join();
  sqlite3_finalize(upsert_);
  sqlite3_close(db_);
}

void SqliteStore::record(std::int64_t day, const TotalsKeyView& key, const Amounts& amounts) {
  std::lock_guard lock(mutex_);
  pending_[DayTotalsKey{day, key.owned()}].add(amounts);
}

void SqliteStore::flush() {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) return;
  // A pass under way took its batch before this call and may lack the newest counts, so the next
  // one is awaited: with pass 7 started, `wanted` is 8. A failed pass counts as done too.
  const std::uint64_t wanted = writes_started_ + 1;
  flush_wanted_ = std::max(flush_wanted_, wanted);
  wake_.notify_all();
  written_.wait(lock, [&] { return writes_done_ >= wanted || stopping_; });
}

bool SqliteStore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void SqliteStore::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, kWriteInterval,
                   [&] { return stopping_ || flush_wanted_ > writes_started_; });
    // Read under the same lock as the swap below, so the last pass takes everything recorded
    // before the stop. A stop that arrives during a write leads to another pass.
    const bool last = stopping_;
    Pending batch = std::exchange(pending_, {});
    const std::uint64_t started = ++writes_started_;
    lock.unlock();
    std::optional<std::string> failed;
    if (!batch.empty()) failed = write(batch);
    // Called without the lock, but on the writer thread: a sink that called `flush` would wait for
    // a pass only this thread can make.
    if (failed && on_error_) on_error_(fmt::format("spend store {}: {}", path_, *failed));
    lock.lock();
    if (failed) {
      // Kept for the next write, added to whatever was counted meanwhile.
      for (auto& [key, amounts] : batch) pending_[key].add(amounts);
    }
    // An empty batch does not hide an earlier failure: the failed batch was put back, so the next
    // one is not empty and has to be written.
    available_ = !failed;
    writes_done_ = started;
    written_.notify_all();
    if (last) return;
  }
}

// Applies the whole batch or nothing. `run` adds a failed batch back in full, so any row that
// stayed in the file after an error would be counted twice.
std::optional<std::string> SqliteStore::write(const Pending& batch) {
  if (auto failed = exec(db_, "BEGIN IMMEDIATE")) return failed;
  for (const auto& [key, amounts] : batch) {
    sqlite3_stmt* s = upsert_;
    sqlite3_reset(s);
    // The reference keeps the temporary string alive to the end of the iteration. SQLITE_STATIC
    // makes SQLite use the text in place, so it has to outlast the step.
    const std::string& profile = key.key.profile ? *key.key.profile : std::string();
    sqlite3_bind_int64(s, 1, key.day);
    sqlite3_bind_int(s, 2, key.key.profile ? 1 : 0);
    sqlite3_bind_text(s, 3, profile.data(), static_cast<int>(profile.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 4, key.key.model.data(), static_cast<int>(key.key.model.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int(s, 5, key.key.traffic == Traffic::local ? 1 : 0);
    sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(amounts.requests));
    sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(amounts.input_tokens));
    sqlite3_bind_int64(s, 8, static_cast<sqlite3_int64>(amounts.output_tokens));
    // The column is a signed 64-bit integer, which at 10^-12 a unit holds about 9.2 million of the
    // currency.
    sqlite3_bind_int64(s, 9, static_cast<sqlite3_int64>(amounts.cost));
    sqlite3_bind_int64(s, 10, static_cast<sqlite3_int64>(amounts.saved));
    if (sqlite3_step(s) != SQLITE_DONE) {
      // Taken before the reset and the rollback, which can replace the message.
      std::string error = message_of(db_);
      sqlite3_reset(s);
      exec(db_, "ROLLBACK");
      return error;
    }
  }
  sqlite3_reset(upsert_);
  if (auto failed = exec(db_, "COMMIT")) {
    // A COMMIT that found the file busy leaves the transaction open, and the next BEGIN would then
    // fail.
    exec(db_, "ROLLBACK");
    return failed;
  }
  return std::nullopt;
}

}  // namespace tollgard::server::spend
