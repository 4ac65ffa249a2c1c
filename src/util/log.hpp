#pragma once
// The call side of logging, used by every module. Records carry a target (the module path,
// e.g. "tollgard::server") and a level; the process-wide set-up decides where they go.
#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace tollgard::log {

enum class Level { trace, debug, info, warn, error };

inline constexpr std::string_view kMainTarget = "tollgard";
inline constexpr std::string_view kConfigTarget = "tollgard::config";
inline constexpr std::string_view kServerTarget = "tollgard::server";

// Whether a record of this target and level passes the installed filter.
bool enabled(std::string_view target, Level level);
// Writes one record; the message is a single line.
void write(std::string_view target, Level level, std::string_view message);

// Tests in the same process may observe every record that passes the filter; the observer
// runs on the emitting thread. Pass an empty function to remove it.
using Observer =
    std::function<void(std::string_view target, Level level, std::string_view message)>;
void set_observer(Observer observer);

template <class... Args>
void record(std::string_view target, Level level, fmt::format_string<Args...> format,
            Args&&... args) {
  if (enabled(target, level))
    write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  record(target, Level::trace, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  record(target, Level::debug, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  record(target, Level::info, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  record(target, Level::warn, f, std::forward<Args>(a)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  record(target, Level::error, f, std::forward<Args>(a)...);
}

}  // namespace tollgard::log
