// Workbench rules (see workbench_rules.hpp).
#include "client/workbench/workbench_rules.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace velso::client {

namespace {

using Filters = std::map<std::string, std::string>;

// Turns the server's JSON into what the workbench shows, without touching widgets: counts, text
// lines, column sizes, and the page and filters a click leads to. Fields are read mainly through
// count_at and text_at, which answer a missing or oddly typed field with nothing instead of
// throwing, so the functions built on them supply a default such as 0 or a hint text. The
// functions keep no state between calls, and the page code decides when to call them and paints
// the results.
const Filters kLiving{{"life_status", "在世"}};

// Adds the living status to the given filters, replacing one already there: {gender: 女} becomes
// {gender: 女, life_status: 在世}.
Filters living_with(Filters extra) {
  extra["life_status"] = "在世";
  return extra;
}

}  // namespace

std::optional<long long> count_at(const json& obj, const std::string& key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  // Fractions are cut off toward zero, so 12.7 reads as 12.
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    std::string t = text::strip(it->get_ref<const std::string&>());
    // At most 18 digits are accepted, which fit in a long long, so stoll cannot overflow. " 42 "
    // reads as 42; "-5" and "4.2" give no value.
    if (text::is_ascii_digits(t) && t.size() < 19) return std::stoll(t);
  }
  return std::nullopt;
}

std::string text_at(const json& obj, const std::string& key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Integers become text so that a numeric id can serve as a filter value. Fractions, booleans and
  // null give an empty string.
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return {};
}

// Both ranges end today rather than at the end of the period: on 15 March 2024 this one starts on
// 1 January and the monthly one on 1 March.
DateRange deaths_this_year(const Date& today) { return {Date{today.year, 1, 1}.iso(), today.iso()}; }
DateRange deaths_this_month(const Date& today) { return {Date{today.year, today.month, 1}.iso(), today.iso()}; }

// Builds the groups in the order they are shown, each item with its label, its count and the list
// it opens. Count and filters are set separately, so a change to one needs a matching change to
// the other.
std::vector<StatGroupData> workbench_stat_groups(const json& stats, const json& wb_stats, const Date& today) {
  auto v = [&](const std::string& key) { return count_at(stats, key).value_or(0); };
  // For numbers that the workbench reply may carry too. It steps in only if the statistics have no
  // readable value; a 0 there counts as a value and is kept.
  auto v_or_wb = [&](const std::string& key) {
    if (auto n = count_at(stats, key)) return *n;
    return count_at(wb_stats, key).value_or(0);
  };
  const DateRange year = deaths_this_year(today), month = deaths_this_month(today);
  const Filters dead{{"life_status", "去世"}};

  std::vector<StatGroupData> g;
  g.push_back({"户籍人口",
               {{"在世居民", v("residents"), {"residents", kLiving}},
                {"男", v("male"), {"residents", living_with({{"gender", "男"}})}},
                {"女", v("female"), {"residents", living_with({{"gender", "女"}})}}}});
  g.push_back({"年龄结构",
               {{"0-17岁", v("age_0_17"), {"residents", living_with({{"age_min", "0"}, {"age_max", "17"}})}},
                {"18-35岁", v("age_18_35"), {"residents", living_with({{"age_min", "18"}, {"age_max", "35"}})}},
                {"36-59岁", v("age_36_59"), {"residents", living_with({{"age_min", "36"}, {"age_max", "59"}})}},
                {"60岁及以上", v("age_60_plus"), {"residents", living_with({{"age_min", "60"}})}}}});
  StatGroupData elderly{"高龄人员", {}};
  // These bands have no upper limit, so they overlap: a resident aged 85 is in the lists for 60,
  // 70 and 80. For 70 the count comes from "elderly_70" and the filter is age_min 70.
  for (int t : {60, 70, 80, 90, 100})
    elderly.items.push_back({std::to_string(t) + "岁及以上", v("elderly_" + std::to_string(t)),
                             {"residents", living_with({{"age_min", std::to_string(t)}})}});
  g.push_back(std::move(elderly));
  g.push_back({"死亡人口",
               {{"已去世", v("deceased"), {"residents", dead}},
                {"今年去世", v("deceased_year"),
                 {"residents", {{"life_status", "去世"}, {"death_from", year.from}, {"death_to", year.to}}}},
                {"本月去世", v("deceased_month"),
                 {"residents", {{"life_status", "去世"}, {"death_from", month.from}, {"death_to", month.to}}}}}});
  g.push_back({"户籍户态",
               {{"户籍户", v("households"), {"households", {}}},
                {"房屋", v("houses"), {"houses", {}}},
                {"空挂户", v_or_wb("vacant_households"), {"households", {{"flag", "空挂户"}}}},
                {"人户分离", v_or_wb("separated_households"), {"households", {{"flag", "人户分离"}}}}}});

  StatGroupData party{"党建", {}};
  // Points into stats, which outlives the loop, and stays null when there is no non-empty branch
  // list; the group then shows members by status instead.
  const json* branches = nullptr;
  if (stats.is_object())
    if (auto it = stats.find("party_branches"); it != stats.end() && it->is_array() && !it->empty()) branches = &*it;
  if (branches) {
    for (const auto& b : *branches) {
      std::string name = text::strip(text_at(b, "name"));
      party.items.push_back({name.empty() ? "支部" : name, count_at(b, "member_count").value_or(0),
                             {"party_members", {{"party_branch_id", text_at(b, "id")}}}});
    }
  } else {
    // The label is also the value of the party_status filter, so rewording it would change which
    // members the list finds.
    for (auto [label, key] : {std::pair{"正式党员", "party_full"}, std::pair{"预备党员", "party_probation"},
                              std::pair{"入党积极分子", "party_activist"}})
      party.items.push_back({label, v(key), {"party_members", {{"party_status", label}}}});
  }
  g.push_back(std::move(party));

  g.push_back({"民政救助",
               {{"低保户", v("dibao_households"), {"dibao_households", {}}},
                {"特困户", v("tekun_households"), {"tekun_households", {}}}}});
  // Falls back to "veterans" only when "veterans_retired" cannot be read, not when it is 0.
  const long long retired = count_at(stats, "veterans_retired").value_or(v("veterans"));
  g.push_back({"优抚残疾",
               {{"退役军人", retired, {"veterans", {{"service_status", "退役军人"}}}},
                {"现役军人", v("veterans_active"), {"veterans", {{"service_status", "现役军人"}}}},
                {"残疾人", v("disabled_persons"), {"disabled_persons", {}}}}});
  g.push_back({"巡查记录",
               {{"本月巡查", v_or_wb("visits_month"), {"visits", {}}},
                {"今年巡查", v("visits_year"), {"visits", {}}},
                {"累计巡查", v("visits_total"), {"visits", {}}}}});
  g.push_back({"矛盾调解",
               {{"未办结", v_or_wb("disputes_open"), {"disputes", {{"status", "未办结"}}}},
                {"已办结", v("disputes_done"), {"disputes", {{"status", "已办结"}}}},
                {"全部调解", v("disputes_total"), {"disputes", {}}}}});
  return g;
}

std::string intro_text(const json& org) {
  std::string intro = text::strip(text_at(org, "village_intro"));
  // Text of blanks alone counts as missing, here and for the names below. The hint uses
  // village_name first, then display_title, and otherwise the general wording.
  if (!intro.empty()) return intro;
  std::string name = text::strip(text_at(org, "village_name"));
  if (name.empty()) name = text::strip(text_at(org, "display_title"));
  if (!name.empty()) return "暂无「" + name + "」的村情介绍。管理员可在「系统管理 → 村名设置」中填写。";
  return "暂无村情介绍。管理员可在「系统管理 → 村名设置」中填写本村概况、特色产业、人口规模等。";
}

// The order is the column order on the page, and group_leaders must stay at index 4, where the
// page code expects it. The keys are also the field names looked up in the roster.
const std::vector<RosterColumn> ROSTER_COLUMNS = {{"committee", "村委成员"},
                                                  {"stationed", "驻村干部"},
                                                  {"finance", "理财小组"},
                                                  {"grid", "网格员"},
                                                  {"group_leaders", "组长"}};

std::vector<std::string> roster_member_lines(const std::string& key, const json& members) {
  std::string plain_role;  // a role that shows the name alone
  if (key == "stationed") plain_role = "驻村干部";
  if (key == "grid") plain_role = "网格员";
  std::vector<std::string> lines;
  if (!members.is_array()) return lines;
  for (const auto& m : members) {
    std::string name = text::strip(text_at(m, "name"));
    if (name.empty()) continue;
    std::string role = text::strip(text_at(m, "role_title"));
    // The role is dropped when it only repeats the column's usual one. Under "grid", a member with
    // role 网格员 appears by name alone, while another role is added after " · ".
    lines.push_back(role.empty() || role == plain_role ? name : name + " · " + role);
  }
  return lines;
}

// Aims at about ten leaders per column, within 2 to 4 columns. For 25 leaders, (25 + 9) / 10 gives
// 3. For 23 it also gives 3, but a remainder of 1 to 4 does not earn its own column, so the result
// is 2. 45 gives 5, limited to 4.
LeaderColumns leader_columns(size_t n) {
  int cols = 2;
  if (n > 0) {
    cols = int((n + 9) / 10);
    if (n % 10 >= 1 && n % 10 <= 4 && cols > 1) --cols;
    cols = std::clamp(cols, 2, 4);
  }
  // Stretch and minimum width grow with the columns: 2 give 5 and 276, 4 give 7 and 372.
  return {cols, 3 + cols, 180 + 48 * cols};
}

std::vector<LeaderEntry> leader_entries(const json& leaders, const std::string& empty_group) {
  std::vector<LeaderEntry> out;
  if (!leaders.is_array()) return out;
  for (const auto& l : leaders) {
    std::string group = text::strip(text_at(l, "group"));
    std::string leader = text::strip(text_at(l, "leader"));
    LeaderEntry e;
    // A group without a leader stays in the list, marked so that the page can paint it in a muted
    // colour.
    e.unfilled = leader.empty();
    e.text = (group.empty() ? empty_group : group) + "  " + (leader.empty() ? std::string("（未填）") : leader);
    out.push_back(std::move(e));
  }
  return out;
}

const char* const LEADERS_EMPTY_HINT = "暂无（请在「户籍信息 → 村民小组」填写组长）";

std::string todo_type_word(const std::string& type) {
  static const std::map<std::string, std::string> words{{"dispute", "调解未办结"},
                                                        {"visit_overdue", "巡查逾期"},
                                                        {"need_head", "待指定户主"},
                                                        {"weak_password", "弱密码"}};
  auto it = words.find(type);
  // An unknown type is shown as received, so a new kind of to-do still gets a word.
  return it == words.end() ? type : it->second;
}

std::string todo_summary_line(const json& summary) {
  std::vector<std::string> parts;
  if (summary.is_object())
    for (auto it = summary.begin(); it != summary.end(); ++it)
      parts.push_back(todo_type_word(it.key()) + " " + std::to_string(count_at(summary, it.key()).value_or(0)));
  return text::join(parts, "　");
}

// Lower numbers are more pressing: 0 and 1 are urgent. A missing priority counts as 9 and so is
// not.
bool todo_urgent(const json& item) { return count_at(item, "priority").value_or(9) <= 1; }

std::string todo_title(const json& item) {
  std::string t = text_at(item, "title");
  return t.empty() ? "（无标题）" : t;
}

TodoAction todo_action(const json& item) {
  const std::string go = text::strip(text_at(item, "goto"));
  const long long ref = count_at(item, "ref_id").value_or(0);
  // The order of the tests matters. "households" with ref_id 15 opens dossier 15, but without a
  // positive id it falls to the next line and just shows the page. An explicit goto also wins over
  // the weak_password type.
  if (go == "households" && ref > 0) return {TodoAction::dossier, "households", ref};
  if (!go.empty()) return {TodoAction::show, go, 0};
  if (text_at(item, "type") == "weak_password") return {TodoAction::own_password, "", 0};
  return {TodoAction::show, "workbench", 0};
}

std::string notice_row_text(const json& notice) {
  bool pinned = notice.is_object() && notice.contains("is_pinned") && truthy(notice["is_pinned"]);
  // The first ten characters of a timestamp such as "2024-03-15 08:30" are its date.
  return (pinned ? "★ " : "") + text_at(notice, "title") + "　" + text::utf8_prefix(text_at(notice, "created_at"), 10);
}

}  // namespace velso::client
