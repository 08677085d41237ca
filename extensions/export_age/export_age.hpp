// The export age filter (module export_age_fix): export requests reach the
// server without their age bounds, and the workbook that comes back keeps
// only the rows inside them. Other requests pass untouched.
#pragma once
#include <string>

#include "client/core/api.hpp"
#include "extensions/loaders.hpp"

namespace velso::ext::export_age {

inline constexpr const char* MARKER = "_velso_export_age_fix_v4";
inline constexpr const char* PROOF_FILE = "_velso_export_fix.txt";

// Wraps get and get_bytes of the access object once; true when it did now.
bool install(Loaders& loaders, client::Api& api);

Module export_age_fix_module(Loaders& loaders);

}  // namespace velso::ext::export_age
