#include "server/spend/redis_store.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "net/http_client.hpp"

namespace tollgard::server::spend {
namespace asio = boost::asio;

namespace {

constexpr std::int64_t kWindowKeySeconds = 120;
constexpr std::int64_t kDayKeySeconds = 3 * kSecondsPerDay;
constexpr std::string_view kPrefix = "tollgard:";

// The admission check. ARGV: the second, the day, the seconds to the next day, 1 to admit a
// request (0 when only an allowance is asked for), the size of the allowance asked for, then
// five per limit map: its scope name and its
// requests_per_minute, tokens_per_minute, tokens_per_day and cost_per_day (pico) limits, 0 for
// none. Answers {1, limit, map, counted, wait} for the refusing limit whose wait is longest
// (limits numbered 0 to 3 in that order, maps from 0). Otherwise it counts the request and the
// allowance it grants in every map's request window and answers {0, allowance}, then per map
// what its token limits and its cost limit still let through (-1: no such limit). An
// allowance takes at most an eighth of what a request window has left after the request. The
// window rule is the one RollingWindow applies: the counts of the seconds now - 59 to now,
// leaving oldest first.
constexpr std::string_view kAdmissionScript = R"lua(
local now = tonumber(ARGV[1])
local day = ARGV[2]
local to_next_day = tonumber(ARGV[3])
local own = tonumber(ARGV[4])
local extra = tonumber(ARGV[5])
local best = nil
local room = {}
local function window(scope, measure)
  local keys = {}
  for s = now - 59, now do keys[#keys + 1] = 'tollgard:w:' .. scope .. ':' .. measure .. ':' .. s end
  local values = redis.call('MGET', unpack(keys))
  local counts, total = {}, 0
  for i = 1, 60 do
    local v = tonumber(values[i]) or 0
    counts[i] = v
    total = total + v
  end
  return counts, total
end
local function wait_below(counts, total, limit)
  for w = 0, 59 do
    if total < limit then return w end
    total = total - counts[w + 1]
  end
  return 60
end
local function consider(limit, map, counted, wait)
  if best == nil or wait > best[5] then best = {1, limit, map, counted, wait} end
end
local function least(a, b)
  if a < 0 or b < a then return b end
  return a
end
local maps = (#ARGV - 5) / 5
for m = 0, maps - 1 do
  local base = 6 + m * 5
  local scope = ARGV[base]
  local tokens_room, cost_room = -1, -1
  for limit = 0, 1 do
    local allowed = tonumber(ARGV[base + 1 + limit])
    if allowed > 0 then
      local counts, total = window(scope, limit == 0 and 'req' or 'tok')
      if total >= allowed then
        consider(limit, m, total, wait_below(counts, total, allowed))
      elseif limit == 0 then
        extra = math.min(extra, math.floor((allowed - total - own) / 8))
      else
        tokens_room = least(tokens_room, allowed - total)
      end
    end
  end
  for limit = 2, 3 do
    local allowed = tonumber(ARGV[base + 1 + limit])
    if allowed > 0 then
      local key = 'tollgard:d:' .. scope .. ':' .. (limit == 2 and 'tok' or 'cost') .. ':' .. day
      local counted = tonumber(redis.call('GET', key)) or 0
      if counted >= allowed then
        consider(limit, m, counted, to_next_day)
      elseif limit == 2 then
        tokens_room = least(tokens_room, allowed - counted)
      else
        cost_room = allowed - counted
      end
    end
  end
  room[#room + 1] = tokens_room
  room[#room + 1] = cost_room
end
if best then return best end
if extra < 0 then extra = 0 end
for m = 0, maps - 1 do
  if own + extra > 0 then
    local key = 'tollgard:w:' .. ARGV[6 + m * 5] .. ':req:' .. now
    redis.call('INCRBY', key, own + extra)
    redis.call('EXPIRE', key, 120)
  end
end
local answer = {0, extra}
for i = 1, #room do answer[#answer + 1] = room[i] end
return answer
)lua";

// Applies one batch of counts, once: ARGV[1] is the batch's id; then the number of counters
// and, for each, its key, the amount to add and its expiry in seconds; then the number of
// totals and, for each, the hash, the field and the amount; then the first day the batch
// counts (the store's "since", set when there is none). Answers 1, or 0 for a batch applied
// before.
constexpr std::string_view kBatchScript = R"lua(
if not redis.call('SET', 'tollgard:b:' .. ARGV[1], '1', 'NX', 'EX', 86400) then return 0 end
local i = 3
for c = 1, tonumber(ARGV[2]) do
  redis.call('INCRBY', ARGV[i], ARGV[i + 1])
  redis.call('EXPIRE', ARGV[i], ARGV[i + 2])
  i = i + 3
end
local fields = tonumber(ARGV[i])
i = i + 1
for f = 1, fields do
  redis.call('HINCRBY', ARGV[i], ARGV[i + 1], ARGV[i + 2])
  i = i + 3
end
if ARGV[i] then redis.call('SETNX', 'tollgard:t:since', ARGV[i]) end
return 1
)lua";

std::string window_key(const LimitScope& scope, std::string_view measure, std::int64_t second) {
  return fmt::format("{}w:{}:{}:{}", kPrefix, scope.store_name(), measure, second);
}

std::string day_key(const LimitScope& scope, std::string_view measure, std::int64_t day) {
  return fmt::format("{}d:{}:{}:{}", kPrefix, scope.store_name(), measure, day);
}

std::string totals_hash(std::int64_t day) { return fmt::format("{}t:{}", kPrefix, day); }
const std::string kAllTimeHash = std::string(kPrefix) + "t:all";
const std::string kSinceKey = std::string(kPrefix) + "t:since";

// A totals field: the amount's letter, the traffic ('R' or 'L'), the profile ("-" for none,
// else "p", its length, ':' and the name) and the model. The length makes any name safe.
std::string totals_field(char amount, const TotalsKey& key) {
  std::string field{amount, key.traffic == Traffic::local ? 'L' : 'R'};
  if (key.profile) {
    fmt::format_to(std::back_inserter(field), "p{}:{}", key.profile->size(), *key.profile);
  } else {
    field += '-';
  }
  field += key.model;
  return field;
}

std::optional<std::pair<char, TotalsKey>> parse_totals_field(std::string_view field) {
  if (field.size() < 3 || (field[1] != 'R' && field[1] != 'L')) return std::nullopt;
  std::pair<char, TotalsKey> out{field[0], {}};
  out.second.traffic = field[1] == 'L' ? Traffic::local : Traffic::remote;
  field.remove_prefix(2);
  if (field[0] == 'p') {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (char c : field.substr(1, colon - 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (colon + 1 + length > field.size()) return std::nullopt;
    out.second.profile = std::string(field.substr(colon + 1, length));
    field.remove_prefix(colon + 1 + length);
  } else if (field[0] == '-') {
    field.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  out.second.model = std::string(field);
  return out;
}

void add_amount(Amounts& amounts, char letter, std::uint64_t value) {
  switch (letter) {
    case 'r':
      amounts.requests = add_pico(amounts.requests, value);
      break;
    case 'i':
      amounts.input_tokens = add_pico(amounts.input_tokens, value);
      break;
    case 'o':
      amounts.output_tokens = add_pico(amounts.output_tokens, value);
      break;
    case 'c':
      amounts.cost = add_pico(amounts.cost, value);
      break;
    case 's':
      amounts.saved = add_pico(amounts.saved, value);
      break;
    default:
      break;
  }
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

std::optional<std::uint64_t> reply_count(const redisReply* reply) {
  if (reply->type == REDIS_REPLY_INTEGER) {
    return reply->integer < 0 ? 0 : static_cast<std::uint64_t>(reply->integer);
  }
  if (reply->type == REDIS_REPLY_STRING) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < reply->len; ++i) {
      const char c = reply->str[i];
      if (c == '-') return 0;
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  }
  return std::nullopt;
}

TotalsMap totals_of(const redisReply* reply) {
  TotalsMap out;
  if (reply->type != REDIS_REPLY_ARRAY) return out;
  for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
    const redisReply* field = reply->element[i];
    const redisReply* value = reply->element[i + 1];
    if (field->type != REDIS_REPLY_STRING) continue;
    const auto parsed = parse_totals_field(std::string_view(field->str, field->len));
    const auto count = reply_count(value);
    if (!parsed || !count) continue;
    add_amount(out[parsed->second], parsed->first, *count);
  }
  return out;
}

bool is_noscript(const redisReply* reply) {
  return reply->type == REDIS_REPLY_ERROR &&
         std::string_view(reply->str, reply->len).substr(0, 8) == "NOSCRIPT";
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

// One request waiting for its admission. The waiting coroutine owns the timer it sleeps on;
// the store thread sees it only through `timer`, under the lock, and only while the
// coroutine's frame exists (its guard clears the pointer when the frame goes, resumed or not),
// so the thread never touches an executor or a timer that is gone.
struct RedisStore::Admission {
  std::vector<std::string> command;  // after "EVALSHA <sha> 0"
  ApplicableScopes scopes;
  std::int64_t second = 0;
  std::uint64_t extra = 0;  // the allowance asked for
  // Written by the store thread before `complete`: the allowance granted and, per scope, the
  // headroom Redis reported; `settled` once the store has installed them or given up.
  std::uint64_t granted = 0;
  std::vector<Headroom> headroom;
  bool settled = false;
  std::mutex mutex;
  asio::any_io_executor executor;
  asio::steady_timer* timer = nullptr;
  std::optional<SharedAdmission> answer;
  bool answered = false;
  bool sent = false;

  // Called on the store thread once: wakes the coroutine if it still waits.
  static void complete(const std::shared_ptr<Admission>& self,
                       std::optional<SharedAdmission> answer) {
    std::lock_guard lock(self->mutex);
    if (self->answered) return;
    self->answered = true;
    self->answer = std::move(answer);
    if (self->timer == nullptr) return;
    asio::post(self->executor, [self] {
      std::lock_guard inner(self->mutex);
      if (self->timer != nullptr) self->timer->cancel();
    });
  }
};

namespace {

struct WaitingGuard {
  std::shared_ptr<RedisStore::Admission> admission;
  ~WaitingGuard() {
    std::lock_guard lock(admission->mutex);
    admission->timer = nullptr;
    admission->answered = true;  // an answer arriving now finds nobody to tell
  }
};

}  // namespace

RedisStore::RedisStore(Settings settings, const LimitScopes& scopes, Tally& tally, Clock clock,
                       ErrorSink on_error)
    : settings_(std::move(settings)),
      scopes_(scopes),
      tally_(tally),
      clock_(std::move(clock)),
      on_error_(std::move(on_error)),
      headroom_(scopes.all().size()) {
  // Batch ids must not repeat across gateways or runs within a day.
  std::random_device random;
  instance_id_ = fmt::format("{:08x}{:08x}", random(), random());
  available_ = connect();
  thread_ = std::thread([this] { run(); });
}

RedisStore::~RedisStore() {
  {
    std::lock_guard lock(mutex_);
    give_back_all();
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  disconnect();
}

bool RedisStore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::vector<std::string> RedisStore::admission_command(ApplicableScopes scopes, Moment now,
                                                       bool own, std::uint64_t extra) const {
  std::vector<std::string> command;
  command.reserve(5 + 5 * scopes.count);
  command.push_back(std::to_string(now.second));
  command.push_back(std::to_string(now.day));
  command.push_back(std::to_string(now.seconds_to_next_day()));
  command.push_back(own ? "1" : "0");
  command.push_back(std::to_string(extra));
  for (std::size_t index : scopes) {
    const LimitScope& scope = scopes_.all()[index];
    const config::LimitsConfig& l = scope.limits;
    command.push_back(scope.store_name());
    command.push_back(std::to_string(l.requests_per_minute.value_or(0)));
    command.push_back(std::to_string(l.tokens_per_minute.value_or(0)));
    command.push_back(std::to_string(l.tokens_per_day.value_or(0)));
    command.push_back(std::to_string(l.cost_per_day ? l.cost_per_day->value * kPicoPerMicro : 0));
  }
  return command;
}

std::uint64_t RedisStore::allowance_key(ApplicableScopes scopes) {
  // At most two scopes, each index far below 2^31: the count, the first and the second.
  std::uint64_t key = scopes.count;
  for (std::size_t index : scopes) key = (key << 31) | index;
  return key;
}

bool RedisStore::admit_from_allowance(ApplicableScopes scopes, Moment now) {
  const auto steady = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  const auto found = allowances_.find(allowance_key(scopes));
  if (found == allowances_.end() || found->second.left == 0) return false;
  Allowance& allowance = found->second;
  bool room = true;
  for (std::size_t index : scopes) {
    const Headroom& h = headroom_[index];
    room = room && h.tokens != 0 && h.cost != 0;
  }
  if (!room || allowance.second != now.second || steady >= allowance.until) {
    give_back(allowance);
    return false;
  }
  --allowance.left;
  if (allowance.asked || 2 * allowance.left >= allowance.granted) return true;
  // Half served: the next one is asked for now, without a request waiting for it, so that it
  // is there before this one runs out. Served that fast, twice the size.
  auto ask = std::make_shared<Admission>();
  ask->scopes = scopes;
  ask->second = now.second;
  const bool fast = steady - allowance.granted_at < settings_.allowance_life / 2;
  ask->extra =
      std::clamp(allowance.granted * (fast ? 2 : 1), kSmallestAllowance, kLargestAllowance);
  ask->command = admission_command(scopes, now, false, ask->extra);
  allowance.asked = true;
  admissions_.push_back(std::move(ask));
  wake_.notify_one();
  return true;
}

void RedisStore::give_back(Allowance& allowance) {
  if (allowance.granted == 0) return;
  const std::uint64_t served = allowance.granted - allowance.left;
  allowance.next_size = std::clamp(2 * served, kSmallestAllowance, kLargestAllowance);
  if (allowance.left != 0) {
    for (std::size_t index : allowance.scopes) {
      add_counter(pending_, {index, Measure::window_requests, allowance.second},
                  -static_cast<std::int64_t>(allowance.left));
    }
  }
  allowance.granted = allowance.left = 0;
}

void RedisStore::give_back_all() {
  for (auto& entry : allowances_) give_back(entry.second);
}

void RedisStore::give_back_expired(std::chrono::steady_clock::time_point now) {
  for (auto& entry : allowances_) {
    if (now >= entry.second.until) give_back(entry.second);
  }
}

void RedisStore::settle_allowance(Admission& admission) {
  admission.settled = true;
  Allowance& allowance = allowances_[allowance_key(admission.scopes)];
  allowance.asked = false;
  for (std::size_t i = 0; i < admission.headroom.size() && i < admission.scopes.count; ++i) {
    headroom_[admission.scopes.index[i]] = admission.headroom[i];
  }
  if (admission.granted == 0) return;
  const auto steady = std::chrono::steady_clock::now();
  if (allowance.left != 0 && allowance.second == admission.second && steady < allowance.until) {
    // Asked for before this one ran out, counted in the same second: they add up.
    allowance.granted += admission.granted;
    allowance.left += admission.granted;
  } else {
    give_back(allowance);
    allowance.second = admission.second;
    allowance.granted = allowance.left = admission.granted;
  }
  allowance.granted_at = steady;
  allowance.until = steady + settings_.allowance_life;
}

void RedisStore::settle_granted(Admission& admission, const redisReply* answer) {
  auto integer = [&](std::size_t i) -> std::int64_t {
    return i < answer->elements && answer->element[i]->type == REDIS_REPLY_INTEGER
               ? answer->element[i]->integer
               : 0;
  };
  admission.granted = static_cast<std::uint64_t>(std::max<std::int64_t>(integer(1), 0));
  admission.headroom.clear();
  for (std::size_t map = 0; map < admission.scopes.count; ++map) {
    // Absent from an answer: no headroom, so no allowance is used until Redis reports one.
    const bool reported = 3 + 2 * map < answer->elements;
    admission.headroom.push_back(reported ? Headroom{integer(2 + 2 * map), integer(3 + 2 * map)}
                                          : Headroom{0, 0});
  }
  std::lock_guard lock(mutex_);
  settle_allowance(admission);
}

net::awaitable<AdmissionOutcome> RedisStore::admit(ApplicableScopes scopes, Moment now) {
  auto admission = std::make_shared<Admission>();
  admission->scopes = scopes;
  admission->second = now.second;
  admission->executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(admission->executor, settings_.timeout);
  admission->timer = &timer;
  WaitingGuard guard{admission};
  {
    std::lock_guard lock(mutex_);
    // One admission at a time asks for a set of scopes' next allowance.
    Allowance& allowance = allowances_[allowance_key(scopes)];
    allowance.scopes = scopes;
    if (!allowance.asked) {
      give_back(allowance);  // sizes the next one by what this one served
      allowance.asked = true;
      admission->extra = allowance.next_size;
    }
    admission->command = admission_command(scopes, now, true, admission->extra);
    admissions_.push_back(admission);
  }
  wake_.notify_one();
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await net::throw_if_cancelled();
  std::lock_guard lock(admission->mutex);
  admission->timer = nullptr;
  co_return AdmissionOutcome{admission->answer, admission->sent};
}

void RedisStore::add_counter(Pending& pending, CounterKey key, std::int64_t amount) {
  pending.counters[key] += amount;
}

std::string RedisStore::key_of(const CounterKey& key) const {
  const LimitScope& scope = scopes_.all()[key.scope];
  switch (key.measure) {
    case Measure::window_requests:
      return window_key(scope, "req", key.time);
    case Measure::window_tokens:
      return window_key(scope, "tok", key.time);
    case Measure::day_tokens:
      return day_key(scope, "tok", key.time);
    case Measure::day_cost:
      return day_key(scope, "cost", key.time);
  }
  return {};
}

void RedisStore::count_admitted(ApplicableScopes scopes, Moment now) {
  std::lock_guard lock(mutex_);
  for (std::size_t index : scopes) {
    add_counter(pending_, {index, Measure::window_requests, now.second}, 1);
  }
}

void RedisStore::record(Moment now, const TotalsKeyView& key, const Amounts& amounts,
                        ApplicableScopes scopes) {
  const auto tokens =
      static_cast<std::int64_t>(add_pico(amounts.input_tokens, amounts.output_tokens));
  const auto cost = static_cast<std::int64_t>(amounts.cost);
  DayTotalsKey total{now.day, key.owned()};  // its strings are copied before the lock
  std::lock_guard lock(mutex_);
  for (std::size_t index : scopes) {
    Headroom& h = headroom_[index];
    if (tokens != 0) {
      add_counter(pending_, {index, Measure::window_tokens, now.second}, tokens);
      add_counter(pending_, {index, Measure::day_tokens, now.day}, tokens);
      if (h.tokens > 0) h.tokens = std::max<std::int64_t>(h.tokens - tokens, 0);
    }
    if (cost != 0) {
      add_counter(pending_, {index, Measure::day_cost, now.day}, cost);
      if (h.cost > 0) h.cost = std::max<std::int64_t>(h.cost - cost, 0);
    }
  }
  pending_.totals[std::move(total)].add(amounts);
}

void RedisStore::flush() {
  std::unique_lock lock(mutex_);
  // What the allowances did not serve is written with the rest.
  give_back_all();
  const std::uint64_t wanted = cycles_started_ + 1;
  flush_wanted_ = std::max(flush_wanted_, wanted);
  wake_.notify_all();
  done_.wait(lock, [&] { return cycles_done_ >= wanted || !thread_.joinable(); });
}

void RedisStore::merge(Pending& into, Pending&& from) {
  for (const auto& [key, amount] : from.counters) into.counters[key] += amount;
  for (auto& [key, amounts] : from.totals) into.totals[key].add(amounts);
}

bool RedisStore::connect() {
  const std::string where = fmt::format("spend store redis://{}:{}/{}", settings_.host,
                                        settings_.port, settings_.database);
  next_connect_ = std::chrono::steady_clock::now() + kRefreshInterval;
  context_ = redisConnectWithTimeout(settings_.host.c_str(), settings_.port,
                                     to_timeval(settings_.timeout));
  auto fail = [&](std::string_view what) {
    if (on_error_) on_error_(fmt::format("{}: {}", where, what));
    disconnect();
    return false;
  };
  if (context_ == nullptr) return fail("cannot allocate a connection");
  if (context_->err != 0) return fail(context_->errstr);
  redisSetTimeout(context_, to_timeval(settings_.timeout));
  auto command = [&](std::vector<std::string> args) -> Reply {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    return Reply(static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  };
  if (settings_.database != 0) {
    Reply selected = command({"SELECT", std::to_string(settings_.database)});
    if (!selected) return fail(context_->errstr);
    if (selected->type == REDIS_REPLY_ERROR) return fail(selected->str);
  }
  for (auto [script, sha] :
       {std::pair{kAdmissionScript, &admission_sha_}, std::pair{kBatchScript, &batch_sha_}}) {
    Reply loaded = command({"SCRIPT", "LOAD", std::string(script)});
    if (!loaded) return fail(context_->errstr);
    if (loaded->type != REDIS_REPLY_STRING) {
      return fail(loaded->type == REDIS_REPLY_ERROR ? loaded->str
                                                    : "unexpected answer to SCRIPT LOAD");
    }
    sha->assign(loaded->str, loaded->len);
  }
  return true;
}

void RedisStore::report_reply_error(const redisReply* reply, std::string_view what) const {
  if (!on_error_) return;
  on_error_(fmt::format("spend store redis://{}:{}: {}: {}", settings_.host, settings_.port, what,
                        reply->type == REDIS_REPLY_ERROR ? std::string(reply->str, reply->len)
                                                         : std::string("unexpected answer")));
}

void RedisStore::disconnect() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

void RedisStore::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, kWriteInterval, [&] {
      return stopping_ || !admissions_.empty() || flush_wanted_ > cycles_started_;
    });
    const bool last = stopping_;
    const bool flushing = flush_wanted_ > cycles_started_;
    give_back_expired(std::chrono::steady_clock::now());
    auto admissions = std::exchange(admissions_, {});
    Pending pending = std::exchange(pending_, {});
    const std::uint64_t started = ++cycles_started_;
    lock.unlock();

    const auto steady = std::chrono::steady_clock::now();
    const Moment now = Moment::of(clock_());
    const bool refresh = flushing || steady - last_refresh_ >= kRefreshInterval;
    const bool may_connect = context_ != nullptr || steady >= next_connect_ || flushing || last;
    const bool work = !admissions.empty() || !pending.empty() || !unconfirmed_.empty() || refresh;
    std::optional<bool> ok;
    if (may_connect && work) {
      // Counts become a batch only when they are about to be sent: while Redis is away they
      // keep adding up in one map instead of piling up as batches.
      if (!pending.empty()) unconfirmed_.push_back(batch_of(pending, now));
      pending = Pending{};
      ok = exchange(admissions, refresh, now);
      if (*ok && refresh) last_refresh_ = steady;
    }
    // Admissions the exchange did not answer are decided without the store.
    for (const auto& admission : admissions) Admission::complete(admission, std::nullopt);

    lock.lock();
    for (const auto& admission : admissions) {
      if (admission->extra != 0 && !admission->settled) settle_allowance(*admission);
    }
    merge(pending_, std::move(pending));
    if (ok) available_ = *ok;
    // Without Redis nothing is admitted on its word: what is left goes back once it returns.
    if (ok && !*ok) give_back_all();
    cycles_done_ = started;
    done_.notify_all();
    if (last) return;
  }
}

RedisStore::Batch RedisStore::batch_of(const Pending& pending, Moment now) {
  Batch batch{fmt::format("{}:{}", instance_id_, ++batches_made_), {}};
  std::vector<std::string>& a = batch.args;
  a.emplace_back();  // the number of counters, known below
  std::size_t counters = 0;
  for (const auto& [key, amount] : pending.counters) {
    const bool window =
        key.measure == Measure::window_requests || key.measure == Measure::window_tokens;
    if (amount == 0 || (window && key.time <= now.second - RollingWindow::kSeconds)) continue;
    a.push_back(key_of(key));
    a.push_back(std::to_string(amount));
    a.push_back(std::to_string(window ? kWindowKeySeconds : kDayKeySeconds));
    ++counters;
  }
  a[0] = std::to_string(counters);
  const std::size_t fields_at = a.size();
  a.emplace_back();
  std::size_t fields = 0;
  std::optional<std::int64_t> first_day;
  for (const auto& [dated, amounts] : pending.totals) {
    const auto& [day, key] = dated;
    first_day = std::min(first_day.value_or(day), day);
    const std::pair<char, std::uint64_t> values[] = {{'r', amounts.requests},
                                                     {'i', amounts.input_tokens},
                                                     {'o', amounts.output_tokens},
                                                     {'c', amounts.cost},
                                                     {'s', amounts.saved}};
    for (const auto& [letter, value] : values) {
      if (value == 0) continue;
      const std::string field = totals_field(letter, key);
      for (const std::string& hash : {totals_hash(day), kAllTimeHash}) {
        a.push_back(hash);
        a.push_back(field);
        a.push_back(std::to_string(value));
        ++fields;
      }
    }
  }
  a[fields_at] = std::to_string(fields);
  if (first_day) a.push_back(std::to_string(*first_day));
  return batch;
}

bool RedisStore::exchange(std::vector<std::shared_ptr<Admission>>& admissions, bool refresh,
                          Moment now) {
  if (context_ == nullptr && !connect()) return false;
  std::vector<std::vector<std::string>> commands;
  for (const auto& admission : admissions) {
    std::vector<std::string> command{"EVALSHA", admission_sha_, "0"};
    command.insert(command.end(), admission->command.begin(), admission->command.end());
    commands.push_back(std::move(command));
    std::lock_guard lock(admission->mutex);
    admission->sent = true;
  }
  for (const Batch& batch : unconfirmed_) {
    std::vector<std::string> command{"EVALSHA", batch_sha_, "0", batch.id};
    command.insert(command.end(), batch.args.begin(), batch.args.end());
    commands.push_back(std::move(command));
  }
  const std::size_t reads_from = commands.size();
  if (refresh) {
    commands.push_back({"HGETALL", totals_hash(now.day)});
    commands.push_back({"HGETALL", kAllTimeHash});
    commands.push_back({"GET", kSinceKey});
  }

  for (const auto& command : commands) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : command) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data());
  }
  std::vector<Reply> reads;
  bool scripts_lost = false;  // Redis forgot the scripts (SCRIPT FLUSH): load them again
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK) {
      if (on_error_) {
        on_error_(fmt::format("spend store redis://{}:{}: {}", settings_.host, settings_.port,
                              context_->errstr));
      }
      disconnect();
      next_connect_ = std::chrono::steady_clock::now() + kRefreshInterval;
      return false;
    }
    Reply reply(static_cast<redisReply*>(raw));
    if (i < admissions.size()) {
      std::optional<SharedAdmission> answer;
      const redisReply* r = reply.get();
      if (r->type == REDIS_REPLY_ARRAY && r->elements >= 1 &&
          r->element[0]->type == REDIS_REPLY_INTEGER) {
        answer.emplace();
        if (r->element[0]->integer == 0) settle_granted(*admissions[i], r);
        if (r->element[0]->integer == 1 && r->elements == 5) {
          const auto limit = static_cast<std::size_t>(r->element[1]->integer);
          const auto map = static_cast<std::size_t>(r->element[2]->integer);
          Refusal refusal;
          refusal.limit = static_cast<LimitKind>(std::min(limit, kLimitKinds - 1));
          refusal.counted = reply_count(r->element[3]).value_or(0);
          refusal.retry_after = r->element[4]->integer;
          const auto& command = admissions[i]->command;
          const std::size_t base = 5 + 5 * map;
          if (base + 4 < command.size()) {
            const std::string& scope = command[base];
            if (scope.substr(0, 2) == "p:") refusal.profile = scope.substr(2);
            refusal.allowed = std::stoull(command[base + 1 + limit]);
            if (refusal.limit == LimitKind::cost_per_day) refusal.allowed /= kPicoPerMicro;
          }
          answer->refusal = std::move(refusal);
        }
      } else {
        report_reply_error(r, "admission script");
        scripts_lost = scripts_lost || is_noscript(r);
      }
      Admission::complete(admissions[i], std::move(answer));
      continue;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      // A batch that failed for any other reason would fail again: it is reported and let go.
      report_reply_error(reply.get(), i < reads_from ? "batch script" : "read");
      scripts_lost = scripts_lost || is_noscript(reply.get());
    }
    if (i >= reads_from) reads.push_back(std::move(reply));
  }
  if (scripts_lost) {
    disconnect();
    return false;
  }
  unconfirmed_.clear();
  if (refresh && reads.size() == 3) {
    TotalsMap today = totals_of(reads[0].get());
    TotalsMap all_time = totals_of(reads[1].get());
    std::int64_t since = now.day;
    if (const auto stored = reply_count(reads[2].get())) since = static_cast<std::int64_t>(*stored);
    {
      // What was counted since this exchange took its batch is not in Redis yet.
      std::lock_guard lock(mutex_);
      for (const auto& [dated, amounts] : pending_.totals) {
        if (dated.day == now.day) today[dated.key].add(amounts);
        all_time[dated.key].add(amounts);
      }
    }
    tally_.replace_totals(now.day, std::move(today), std::move(all_time), since);
  }
  return true;
}

}  // namespace tollgard::server::spend
