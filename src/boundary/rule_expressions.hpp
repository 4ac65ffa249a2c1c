#pragma once
// The Hyperscan expressions of the scanner's rules, in one place for the two that compile
// them: the scanner at start-up, and the build step that compiles the built-in rules ahead of
// time (tools/builtin_rules_database.cpp).
#include <string>
#include <vector>

#include "boundary/secret_rules.hpp"

namespace tollgard::boundary {

// The built-in table's expressions, in its order: a rule's pattern, or for an assignment its
// key's pattern followed by the separator and the value.
std::vector<std::string> builtin_expressions();

// The Hyperscan flags of every expression: start offsets come from the matcher itself.
unsigned int expression_flags();

}  // namespace tollgard::boundary
