#pragma once
// The built-in rules' Hyperscan database as the build compiled and serialized it
// (tools/builtin_rules_database.cpp writes the source that defines builtin_database()). A
// scanner with no custom rule and no allow pattern loads it instead of compiling the rules at
// start-up, which takes 90 to 150 ms; when this processor lacks a feature the database was
// compiled for, or the Hyperscan library is another version, the rules are compiled as before.
#include <cstdint>
#include <string_view>

namespace tollgard::boundary {

struct BuiltinDatabase {
  std::string_view serialized;  // hs_serialize_database's bytes
  std::uint64_t cpu_features;   // hs_platform_info::cpu_features of the build machine
};

BuiltinDatabase builtin_database();

}  // namespace tollgard::boundary
