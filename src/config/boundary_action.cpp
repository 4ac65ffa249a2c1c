/*
 * Turns boundary actions into their text and back by searching one shared table.
 */
#include <array>
#include <utility>

#include "config/config.hpp"

namespace tollgard::config {
namespace {

constexpr std::array<std::pair<BoundaryAction, std::string_view>, 4> kNames{{
    {BoundaryAction::audit, "audit"},
    {BoundaryAction::redact, "redact"},
    {BoundaryAction::local, "local"},
    {BoundaryAction::block, "block"},
}};

}  // namespace

std::string_view to_string(BoundaryAction action) {
  for (const auto& [value, name] : kNames) {
    if (value == action) return name;
  }
  // Reached only by an action that has no row in kNames.
  return "audit";
}

std::optional<BoundaryAction> boundary_action_from(std::string_view text) {
  for (const auto& [value, name] : kNames) {
    if (name == text) return value;
  }
  // The comparison is exact, so "Redact" or an empty text ends here.
  return std::nullopt;
}

}  // namespace tollgard::config
