#pragma once
// The SQLite store: one row of totals per UTC day, profile, model and kind of traffic, in a
// file of the machine's own. Opening it reads what earlier runs counted; from then on the
// request path only adds to a map in memory, and one writer thread owns the connection and
// writes the map's sums in one transaction about every second and once more when the store
// is destroyed. A write that fails is kept and tried again with the next one.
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

#include "server/spend/totals.hpp"
#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tollgard::server::spend {

// The per-user file when the configuration names none: $XDG_STATE_HOME/tollgard/spend.sqlite3,
// else ~/.local/state/tollgard/spend.sqlite3. Empty when neither variable nor a home
// directory is known.
std::string default_sqlite_path();

// One stored total.
struct StoredTotal {
  std::int64_t day = 0;
  TotalsKey key;
  Amounts amounts;
};

// What the file held when it was opened: the sums since it began and the rows of one day.
struct StoredTotals {
  std::vector<StoredTotal> all_time;  // `day` is unused
  std::vector<StoredTotal> today;
  std::optional<std::int64_t> since;  // the first day a row was written for
};

class SqliteStore {
 public:
  using ErrorSink = std::function<void(const std::string&)>;
  static constexpr std::chrono::milliseconds kWriteInterval{1000};

  // Opens or creates the file (and its directory) in WAL mode, checks that it is a sound
  // database this process can write to, and reads the totals, `today`'s rows apart. Error:
  // the file's path and what is wrong with it (corrupt, locked by another process, not
  // writable). `on_error` hears about every failed write later on.
  static Result<std::unique_ptr<SqliteStore>, std::string> open(const std::string& path,
                                                                std::int64_t today,
                                                                StoredTotals& read,
                                                                ErrorSink on_error);
  // Stops the writer after one last write of everything counted.
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Adds to the totals the next write stores. Never waits on the disk.
  void record(std::int64_t day, const TotalsKeyView& key, const Amounts& amounts);
  // Has the writer store everything recorded before the call; returns when it has tried.
  void flush();
  // Whether the last write succeeded.
  bool available() const;
  const std::string& path() const { return path_; }

  struct Passkey {};
  SqliteStore(Passkey, std::string path, sqlite3* db, ErrorSink on_error);

 private:
  using Pending = DayTotalsMap;

  void run();
  // One transaction; the error's text when it failed.
  std::optional<std::string> write(const Pending& batch);

  std::string path_;
  sqlite3* db_;
  sqlite3_stmt* upsert_ = nullptr;
  ErrorSink on_error_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  Pending pending_;
  bool stopping_ = false;
  std::uint64_t flush_wanted_ = 0;  // the write a flush waits for
  std::uint64_t writes_started_ = 0;
  std::uint64_t writes_done_ = 0;
  bool available_ = true;
  std::thread writer_;
};

}  // namespace tollgard::server::spend
