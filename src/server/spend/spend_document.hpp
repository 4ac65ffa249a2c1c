#pragma once
// The `spend` object of /stats: what the store counted today (UTC) and since it began, in total,
// by model and by profile; the refusals of the limits; the store in use and its errors. Keys in
// ascending byte order at every level. Money is a JSON number with six decimals, rounded half
// up from the exact integer totals.
#include "server/spend/ledger.hpp"
#include "types/json_writer.hpp"

namespace tollgard::server::spend {

void write_spend(types::JsonWriter& w, const SpendSnapshot& snapshot);

}  // namespace tollgard::server::spend
