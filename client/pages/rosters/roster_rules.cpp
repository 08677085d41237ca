// The team-roster pages' rules (see roster_rules.hpp).
#include "client/pages/rosters/roster_rules.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velso::client::rosters {

namespace {

using forms::text_of;

// Turns roster rows, typed entries and server replies into what the team pages show and send,
// without touching a widget. A constant table of four teams supplies titles, roles and defaults,
// and the presets and request bodies fall back on it when a role is blank. For grids, grid_choices
// builds the list, grid_preset may append to it, and choice_id maps the chosen label back to an
// id, so one vector has to serve all three calls. The add, stationed and edit bodies share
// common_fields, while the toggle body is rebuilt from the row alone. Apart from constant tables
// nothing is kept between calls.
struct Team {
  const char* type;
  const char* title;
  std::vector<std::string> roles;
  const char* default_role;
};

// The order matters: committee must stay first, because an unknown type takes its roles and
// default role from front(). The vector is static, so the pointers team_of returns stay valid.
const std::vector<Team>& teams() {
  static const std::vector<Team> t = {
      {"committee",
       "村委成员",
       {"村党组织书记", "村委会主任", "村党组织副书记", "村委会副主任", "村委委员", "监委会主任", "监委会委员",
        "村务监督员", "其他"},
       "村委委员"},
      {"stationed", "驻村干部", {"第一书记", "驻村队长", "驻村队员", "驻村干部", "辅警", "其他"}, "驻村干部"},
      {"finance", "理财小组成员", {"理财小组组长", "理财小组成员", "其他"}, "理财小组成员"},
      {"grid", "网格员", {"网格长", "网格员", "兼职网格员", "其他"}, "网格员"}};
  return t;
}

const Team* team_of(const std::string& type) {
  for (const auto& t : teams())
    if (type == t.type) return &t;
  return nullptr;
}

const std::map<std::string, const char*> kHeadings = {
    {"id", "编号"},         {"name", "姓名"},           {"id_card", "身份证"},     {"phone", "手机"},
    {"role_title", "职务"}, {"duty_desc", "分管分工"},  {"grid_name", "负责网格"}, {"term_start", "任期起"},
    {"term_end", "任期止"}, {"is_current_label", "状态"}, {"address", "地址"}};

bool one_of(const std::string& k, std::initializer_list<const char*> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const char* x) { return k == x; });
}

// A missing key and an entry of blanks both give "", so callers need only one test.
std::string entry(const Entries& e, const char* key) {
  auto it = e.find(key);
  return it == e.end() ? std::string() : text::strip(it->second);
}

json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// The contains check has to come first: operator[] on a const json must not be given a missing
// key.
json value_or_null(const json& row, const char* key) {
  return row.is_object() && row.contains(key) ? row[key] : json(nullptr);
}

// The fields every body carries from the entries.
void common_fields(json& b, const std::string& team_type, const Entries& e) {
  std::string role = entry(e, "role_title");
  // An entry of spaces counts as empty here, so a blank role on the grid team is sent as 网格员.
  b["role_title"] = role.empty() ? team_default_role(team_type) : role;
  b["duty_desc"] = entry(e, "duty_desc");
  b["term_start"] = text_or_null(entry(e, "term_start"));
  b["term_end"] = text_or_null(entry(e, "term_end"));
  b["remark"] = entry(e, "remark");
}

}  // namespace

// An unknown type gets the neutral title 成员, although its roles and default role are those of the
// committee.
std::string team_title(const std::string& type) {
  const Team* t = team_of(type);
  return t ? t->title : "成员";
}

std::vector<std::string> team_role_options(const std::string& type) {
  const Team* t = team_of(type);
  return (t ? t : &teams().front())->roles;
}

std::string team_default_role(const std::string& type) {
  const Team* t = team_of(type);
  return (t ? t : &teams().front())->default_role;
}

std::vector<TableColumn> roster_columns(const std::vector<std::string>& keys) {
  std::vector<TableColumn> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    auto h = kHeadings.find(k);
    bool wide = one_of(k, {"name", "role_title", "duty_desc", "grid_name", "id_card", "address"});
    // The last column stretches whatever its key. For id, name, phone: id is 88 and fixed, name is
    // 120 and stretches, phone is 88 and stretches because it is last. id_card is wide but
    // stretches only in last place.
    bool stretch = one_of(k, {"name", "role_title", "duty_desc", "grid_name", "address"}) || i + 1 == keys.size();
    out.push_back({k, QString::fromUtf8(h != kHeadings.end() ? h->second : k.c_str()), wide ? 120 : 88, stretch});
  }
  return out;
}

// A string counts as current only when it is exactly "1" or "true", so "0" does not pass for being
// non-empty. A missing field means not current.
bool is_current(const json& item) {
  if (!item.is_object() || !item.contains("is_current")) return false;
  const json& v = item["is_current"];
  if (v.is_string()) return v == "1" || v == "true";
  return truthy(v);
}

std::string roster_cell(const json& item, const std::string& key) {
  if (key == "is_current_label") {
    std::string label = text_of(item, "is_current_label");
    if (!label.empty()) return label;
    return is_current(item) ? "在任" : "卸任";
  }
  return text_of(item, key);
}

std::vector<BranchChoice> grid_choices(const json& reply) {
  // The no-grid choice goes in before the reply is looked at, so even an unusable reply leaves one
  // choice to show.
  std::vector<BranchChoice> out{{NO_GRID, std::nullopt}};
  if (!reply.is_object()) return out;
  json rows = reply.contains("items") && reply["items"].is_array() ? reply["items"] : json::array();
  // The "list" key is tried only when "items" is missing, not an array or empty.
  if (rows.empty() && reply.contains("list") && reply["list"].is_array()) rows = reply["list"];
  for (const auto& g : rows) {
    auto id = record_id(g);
    if (!id) continue;
    std::string name = text::strip(text_of(g, "name"));
    if (name.empty()) name = text::strip(text_of(g, "grid_name"));
    // A grid without either name still needs a label to be chosen by: id 7 becomes 网格#7.
    if (name.empty()) name = "网格#" + std::to_string(*id);
    out.push_back({name, id});
  }
  return out;
}

// None is returned both for the no-grid choice and for a label that is not listed.
std::optional<long long> choice_id(const std::vector<BranchChoice>& choices, const std::string& label) {
  for (const auto& c : choices)
    if (c.label == label) return c.id;
  return std::nullopt;
}

std::string grid_preset(std::vector<BranchChoice>& choices, const json& row) {
  std::optional<long long> gid;
  if (row.is_object() && row.contains("grid_id")) {
    const json& v = row["grid_id"];
    if (v.is_number_integer()) gid = v.get<long long>();
    else if (v.is_string()) gid = forms::parse_whole(v.get<std::string>());
  }
  // Without this test an empty id would equal the empty id of the no-grid choice, and the row's
  // grid name below would never be tried.
  if (gid)
    for (const auto& c : choices)
      if (c.id == gid) return c.label;
  std::string name = text::strip(text_of(row, "grid_name"));
  if (!name.empty()) {
    bool listed = std::any_of(choices.begin(), choices.end(), [&](const BranchChoice& c) { return c.label == name; });
    // The added choice carries the row's own id, so choice_id can still find it when the dialog is
    // saved with the grid unchanged.
    if (!listed) choices.push_back({name, gid});
    return name;
  }
  return choices.empty() ? std::string() : choices.front().label;
}

// A role outside the team's list is preset as 其他; a blank one becomes the team's default.
std::string role_preset(const std::string& team_type, const json& row) {
  std::string role = text::strip(text_of(row, "role_title"));
  if (role.empty()) role = team_default_role(team_type);
  auto roles = team_role_options(team_type);
  return std::find(roles.begin(), roles.end(), role) != roles.end() ? role : "其他";
}

json add_body(const std::string& team_type, const json& resident, const Entries& e, const json& grid_id) {
  json b = json::object();
  b["resident_id"] = value_or_null(resident, "id");
  b["team_type"] = team_type;
  common_fields(b, team_type, e);
  std::string address = entry(e, "address");
  // A typed address wins; left blank, the resident's own address is sent.
  b["address"] = address.empty() ? text_of(resident, "address") : address;
  b["is_current"] = true;
  if (team_type == "grid") b["grid_id"] = grid_id;
  return b;
}

// No resident_id is sent, so name, gender and phone come from the entries; a blank gender becomes
// 未知.
json stationed_body(const Entries& e) {
  json b = json::object();
  b["name"] = entry(e, "name");
  std::string gender = entry(e, "gender");
  b["gender"] = gender.empty() ? "未知" : gender;
  b["phone"] = entry(e, "phone");
  b["team_type"] = "stationed";
  common_fields(b, "stationed", e);
  b["address"] = entry(e, "address");
  b["is_current"] = true;
  return b;
}

json edit_body(const std::string& team_type, const json& row, const Entries& e, const json& grid_id, bool hand_entered) {
  json b = json::object();
  b["resident_id"] = value_or_null(row, "resident_id");
  common_fields(b, team_type, e);
  b["address"] = entry(e, "address");
  // Editing keeps the row's state; add_body and stationed_body set it to true instead.
  b["is_current"] = is_current(row);
  if (team_type == "grid") b["grid_id"] = grid_id;
  if (hand_entered) {
    b["name"] = entry(e, "name");
    b["phone"] = entry(e, "phone");
    b["gender"] = entry(e, "gender");
  }
  return b;
}

// Every value but the new state comes from the row, so the switch sends the other fields along
// instead of dropping them.
json toggle_body(const std::string& team_type, const json& row, bool now_current) {
  json b = json::object();
  b["resident_id"] = value_or_null(row, "resident_id");
  std::string role = text::strip(text_of(row, "role_title"));
  b["role_title"] = role.empty() ? team_default_role(team_type) : role;
  b["duty_desc"] = text_of(row, "duty_desc");
  // The list names the grid only while it exists; a deleted grid's id would make the server refuse the switch.
  b["grid_id"] = text::strip(text_of(row, "grid_name")).empty() ? json(nullptr) : value_or_null(row, "grid_id");
  b["term_start"] = text_or_null(text_of(row, "term_start"));
  b["term_end"] = text_or_null(text_of(row, "term_end"));
  b["address"] = text_of(row, "address");
  b["remark"] = text_of(row, "remark");
  b["is_current"] = now_current;
  return b;
}

// Dates of the form YYYY-MM-DD sort as text, so a plain comparison is enough. An end of
// "2024-06-30 00:00" is cut to "2024-06-30" and has ended on 2024-07-01, but not on 2024-06-30
// itself. An empty or shorter end never counts as ended.
bool term_ended(const json& item, const std::string& today) {
  const std::string end = text::strip(text_of(item, "term_end")).substr(0, 10);
  return end.size() == 10 && today.size() >= 10 && end < today.substr(0, 10);
}

// This only ever switches the state off; a term still running leaves the body as it was.
void end_ended_term(json& body, const std::string& today) {
  if (term_ended(body, today)) body["is_current"] = false;
}

bool is_hand_entered(const std::string& team_type, const json& row) {
  return team_type == "stationed" && value_or_null(row, "resident_id").is_null();
}

}  // namespace velso::client::rosters
