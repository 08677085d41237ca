// Rules of the account handlers without widgets: role words, cadre labels
// and the cadre choice list.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client::users_admin {

inline constexpr const char* UNBOUND_LABEL = "（不绑定）";
// The team types read for cadre choices, in order.
inline constexpr const char* CADRE_TEAMS[] = {"committee", "stationed", "finance", "grid"};

struct RoleChoice {
  const char* label;
  const char* code;
};
inline constexpr RoleChoice ROLE_CHOICES[] = {{"管理员", "admin"}, {"录入员", "staff"}, {"只读", "viewer"}};

// Role text to its code: an exact label or code, else a text beginning with
// a label; anything else is staff.
std::string _role_cn_to_en(std::string_view text);

// A cadre's label: team word, "·", role title, a blank and the name (no
// role title: team word, a blank, the name); a blank name is "#" and the id.
std::string cadre_label(const json& member);

struct CadreChoice {
  std::string label;
  std::optional<long long> id;
};

// The choice list from the gathered cadres in order: the unbound entry
// first, then each cadre with an id once (the first occurrence), leaving out
// the bound ones when only unbound cadres are wanted.
std::vector<CadreChoice> cadre_choices(const std::vector<json>& members, const std::set<long long>& bound,
                                       bool include_unbound_only);

// A record's whole-number id under key, none when it has none.
std::optional<long long> id_at(const json& record, std::string_view key);

// The last blank-separated word of a label (the cadre's name).
std::string last_word(const std::string& label);

}  // namespace velso::client::users_admin
