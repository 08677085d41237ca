// The steps of a resident's move and death registration with their history
// rows, shared by the single routes of this module and the batch routes.
#pragma once
#include <optional>
#include <string>

#include "api/core/services.hpp"
#include "api/modules/history/history.hpp"

namespace velso::api::history {

inline constexpr const char* kDeceased = "去世";

// A resident as the life events read it (ids 0 for none).
struct LifePerson {
  long long id = 0;
  std::string name, relation, life_status;
  long long household_id = 0, last_household_id = 0;
};
std::optional<LifePerson> read_life_person(db::Connection& c, long long resident_id);

// Any household of that id, the recycle bin included.
bool household_exists(db::Connection& c, long long household_id);

// The history rows a caller writes beyond the common ones, and their cut.
struct LifeRows {
  bool relation_row = true;      // a move's "relation_change" row when the relation changed
  bool household_id_row = true;  // a death's resident row of the household left
  size_t value_cut = kValueCut;
};

// "move_in" with a target household, else "move_out".
inline std::string move_action(long long target) { return target > 0 ? "move_in" : "move_out"; }

// The detail of a move: the given one (trimmed), else the prefix followed by
// "迁入户籍户#{target}" or "迁出".
std::string move_detail(const std::string& given, const std::string& prefix, long long target);
// Sets the person's household (0: none) and relation (empty: kept), with
// the resident's row and the rows of the household left and the target.
// The caller then has the person's one-cards follow (onecards::follow_residents).
void move_person(db::Connection& c, long long user_id, const LifePerson& p, long long target,
                 const std::string& relation, const std::string& detail, const LifeRows& rows = {});

struct Death {
  std::string date, cause, remark;  // cause and remark trimmed
};
// The detail of a death: the given one (trimmed), else the prefix followed
// by "去世登记 {date}"; then the cause and the household left.
std::string death_detail(const std::string& given, const std::string& prefix, const Death& d, const LifePerson& p);
// Registers the death: out of the household, kept as last_household_id.
void register_death(db::Connection& c, long long user_id, const LifePerson& p, const Death& d,
                    const std::string& detail, const LifeRows& rows = {});

}  // namespace velso::api::history
