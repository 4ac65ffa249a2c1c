#pragma once
// The line format of log_line.hpp as an spdlog formatter, so spdlog sinks write our lines.
// The record's logger name carries the target.
#include <spdlog/formatter.h>

#include <memory>

#include "app/log_line.hpp"

namespace tollgard::app {

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(LineStyle style) : style_(style) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  LineStyle style_;
};

spdlog::level::level_enum to_spdlog_level(log::Level level);
log::Level from_spdlog_level(spdlog::level::level_enum level);

}  // namespace tollgard::app
