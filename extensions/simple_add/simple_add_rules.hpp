// Rules of the short add-resident form, free of widgets: its choices, its
// own reading of an ID-card number, the order of its checks, the household
// chosen by head name and group, and the body it posts.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.hpp"

namespace velso::ext::simple_add {

inline constexpr const char* MARKER = "_velso_add_simple_v1";
inline constexpr const char* PROOF_FILE = "_velso_resident_add_simple.txt";
inline constexpr const char* NO_GROUP_LABEL = "（未选组别）";
inline constexpr const char* UNREAD = "性别 / 出生：待识别";

// The relation choices (the client's relation table) and the preset 子
// (the first choice when 子 is missing).
std::vector<std::string> relation_choices();
std::string relation_preset(const std::vector<std::string>& choices);
const std::vector<std::string>& ethnicity_choices();  // 汉族 first

// Gender and birth date from the number: letters and digits kept; 18
// characters with 17 leading digits, or 15 digits. Otherwise 未知 and none.
// The date is not checked further.
struct IdReading {
  std::string gender = "未知";
  std::optional<std::string> birth_date;  // YYYY-MM-DD
};
IdReading read_id_card(std::string_view number);
// "性别 / 出生：{gender}  /  {date or —}".
std::string reading_line(const IdReading& r);

// The villager-group labels of a /api/groups (or /api/groups/options)
// reply: distinct non-empty names ordered as the group choices are (sort
// order, then names with a leading number by that number, then the others
// by their text: 3组, 5组, 10组, 茶场组); without any, the single label
// "（未选组别）".
std::vector<std::string> group_labels(const json& reply);

// What the form holds when saving, trimmed.
struct Inputs {
  bool member_mode = false;
  std::string head, group, name, id_card, phone, relation, ethnicity;
};
// The first failed check in the form's order, else empty.
std::string first_problem(const Inputs& in);

// The household of a head: rows whose trimmed head_name is the head and,
// with a group, whose trimmed group_name is it or empty; the first in that
// group wins, else the first candidate. None: not found.
std::optional<json> pick_household(const json& rows, std::string_view head, std::string_view group);
std::string not_found_text(std::string_view head, std::string_view group);

// The body of POST /api/residents (no register flags).
json create_body(long long household_id, const Inputs& in);

// The text that stops the save when the number is already registered, from
// a GET /api/check/id_card reply; empty when it is not.
std::string duplicate_text(const json& check_reply);

}  // namespace velso::ext::simple_add
