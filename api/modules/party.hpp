// Party branches, roster and awards (module batch16), and the helpers that
// the special registers and imports share: the branch resolver and the
// party-status normaliser.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::party {

// "正式党员", "预备党员", "入党积极分子".
const std::vector<std::string>& party_statuses();
// Trims and maps through the alias table; anything unknown becomes "正式党员".
std::string normalize_party_status(const std::string& value);
// Every stored text of the alias table that normalises to status.
std::vector<std::string> party_status_aliases(const std::string& status);

// Creates the party tables and the party columns when missing (failures ignored).
void ensure_party_tables(db::Connection& c);
// Forgets which databases were made sure of, as a restarted process would.
void forget_party_tables_done();

struct BranchRef {
  std::optional<long long> id;
  std::string name;
};
// With an id: that branch (400 "党支部不存在" when missing); else with a
// non-blank name: the branch of that name, inserted when new; else none.
BranchRef resolve_branch(db::Connection& c, const json& branch_id, const std::string& branch_name);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::party
