#pragma once
// The Hyperscan expressions of the scanner's rules, in one place for the two that compile
// them: the scanner at start-up, and the build step that compiles the built-in rules ahead of
// time (tools/builtin_rules_database.cpp).
#include <hs/hs_compile.h>

#include <string>
#include <vector>

#include "boundary/secret_rules.hpp"

namespace tollgard::boundary {

// The built-in table's expressions, in its order: a rule's pattern, or for an assignment its
// key's pattern followed by the separator and the value.
std::vector<std::string> builtin_expressions();

// The Hyperscan flags of every expression: start offsets come from the matcher itself.
unsigned int expression_flags();

// The platform every database is compiled for: this machine, without the AVX2 and AVX-512
// engines. With them, Hyperscan 5.4.0 (Debian 12) reads past the end of a text: a scan of a
// text that ends at a page boundary crashed the process (found by the redaction fuzz target,
// reproduced with a text placed before a protected page).
hs_platform_info_t compile_platform();

// Compiles `expressions` into one block-mode database for compile_platform(), each with
// expression_flags() and its index as id. On failure `*error` says which expression and why
// (free it with hs_free_compile_error).
hs_error_t compile_expressions(const std::vector<std::string>& expressions,
                               hs_database_t** database, hs_compile_error_t** error);

}  // namespace tollgard::boundary
