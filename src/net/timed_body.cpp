/*
 * Puts a time limit on each wait for another body source. Both read methods first repeat an
 * earlier failure, then ask the limits when this wait must end, and race the inner read against
 * that moment unless a chunk is already there. A wait that loses goes through time_out(), which
 * stores the error and destroys the inner source, so the object stays failed from then on.
 */
#include "net/timed_body.hpp"

#include <fmt/format.h>

#include "net/deadline_race.hpp"
#include "net/transfer_error.hpp"

namespace tollgard::net {

namespace {

using Clock = StreamLimits::Clock;

// Whether a wait that was to end at `end` ended by the deadline rather than by the idle limit.
bool ends_by_deadline(const StreamLimits& limits, Clock::time_point end) {
  return limits.deadline && end == *limits.deadline;
}

}  // namespace

TimedBody::TimedBody(std::unique_ptr<BodySource> inner, StreamLimits limits, std::string url)
    : inner_(std::move(inner)), limits_(limits), url_(std::move(url)) {}

awaitable<Result<std::optional<std::string>, HttpError>> TimedBody::next_chunk() {
  // Must come first: after a time-out inner_ is null.
  if (failure_) co_return unexpected(*failure_);
  const auto now = Clock::now();
  const auto end = limits_.wait_end(now);
  // A limit that has already passed fails the read even when a chunk is ready.
  if (end <= now) co_return unexpected(time_out(end, false));
  std::optional<Result<std::optional<std::string>, HttpError>> chunk;
  if (inner_->ready()) {
    // Already there: nothing to race.
    chunk.emplace(co_await inner_->next_chunk());
  } else if (!co_await finishes_before(store_into(inner_->next_chunk(), &chunk), end)) {
    co_return unexpected(time_out(end, false));
  }
  // An error fails the first test and an empty optional the second, so neither adds to the count.
  if (*chunk && **chunk) received_ += (**chunk)->size();
  co_return std::move(*chunk);
}

awaitable<Result<std::string, HttpError>> TimedBody::read_all() {
  if (failure_) co_return unexpected(*failure_);
  const auto now = Clock::now();
  const auto end = limits_.wait_end(now);
  if (end <= now) co_return unexpected(time_out(end, true));
  std::optional<Result<std::string, HttpError>> body;
  if (!co_await finishes_before(store_into(inner_->read_all(), &body), end)) {
    co_return unexpected(time_out(end, true));
  }
  if (*body) received_ += (*body)->size();
  co_return std::move(*body);
}

// True after a failure, since next_chunk() then answers at once; the short circuit also keeps the
// reset inner_ from being used.
bool TimedBody::ready() { return failure_.has_value() || inner_->ready(); }

HttpError TimedBody::time_out(Clock::time_point end, bool whole) {
  HttpError error = transfer_error(HttpError::Kind::body, url_, true);
  if (ends_by_deadline(limits_, end)) {
    error.causes.push_back(
        fmt::format("The stream's time limit passed with {} bytes received", received_));
  } else if (whole) {
    // Reading idle unchecked relies on the wait's end coming from the idle limit whenever it is
    // not the deadline.
    error.causes.push_back(fmt::format("The rest of the body did not arrive within {} milliseconds",
                                       limits_.idle->count()));
  } else {
    error.causes.push_back(fmt::format("No data for {} milliseconds with {} bytes received",
                                       limits_.idle->count(), received_));
  }
  failure_ = error;
  inner_.reset();  // closes its connection
  return error;
}

HttpError head_time_out(const StreamLimits& limits, Clock::time_point end, std::string_view url) {
  HttpError error = transfer_error(HttpError::Kind::timeout, url, true);
  if (ends_by_deadline(limits, end)) {
    error.causes.emplace_back("The stream's time limit passed before the response head");
  } else {
    error.causes.push_back(
        fmt::format("No response head within {} milliseconds", limits.idle->count()));
  }
  return error;
}

}  // namespace tollgard::net
