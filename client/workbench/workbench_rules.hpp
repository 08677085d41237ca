// The workbench's rules without widgets: the statistic groups and the lists
// their numbers open, the introduction text, the roster lines, the leader
// columns, the to-do words and where a to-do leads, the notice rows.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "client/core/json.hpp"

namespace velso::client {

// The whole number a reply holds under key (numbers and digit texts), else nothing.
std::optional<long long> count_at(const json& obj, const std::string& key);

// A list a number opens: the page kind and the filters of _stat_goto.
struct StatTarget {
  std::string kind;
  std::map<std::string, std::string> filters;
  bool operator==(const StatTarget&) const = default;
};
struct StatEntry {
  std::string label;
  long long value = 0;
  StatTarget target;
};
struct StatGroupData {
  std::string title;
  std::vector<StatEntry> items;
};

// Deaths from the first day of the year (or month) of today up to today.
struct DateRange {
  std::string from, to;
  bool operator==(const DateRange&) const = default;
};
DateRange deaths_this_year(const Date& today);
DateRange deaths_this_month(const Date& today);

// The statistic groups in their order, from GET /api/stats (stats, may be
// empty) with the workbench reply's stats as fallbacks; a missing value is 0.
std::vector<StatGroupData> workbench_stat_groups(const json& stats, const json& wb_stats, const Date& today);

// The introduction card's body for an organisation record.
std::string intro_text(const json& org);

// The roster keys in column order and their titles.
struct RosterColumn {
  const char* key;
  const char* title;
};
extern const std::vector<RosterColumn> ROSTER_COLUMNS;
// The lines of one member column (committee, stationed, finance, grid).
std::vector<std::string> roster_member_lines(const std::string& key, const json& members);

// The full leader column: how many entry columns, the grid column's weight
// and minimum width.
struct LeaderColumns {
  int columns = 2;
  int weight = 5;
  int min_width = 280;
  bool operator==(const LeaderColumns&) const = default;
};
LeaderColumns leader_columns(size_t leaders);
// One entry of a leader column: "{group}  {leader}", unfilled when the
// leader is empty.
struct LeaderEntry {
  std::string text;
  bool unfilled = false;
};
// empty_group: the word for a group without a name.
std::vector<LeaderEntry> leader_entries(const json& leaders, const std::string& empty_group);
extern const char* const LEADERS_EMPTY_HINT;

// To-dos: the word of a type (another type shows itself), the summary line,
// and whether an item is drawn as urgent (priority 1 or less; none counts 9).
std::string todo_type_word(const std::string& type);
std::string todo_summary_line(const json& summary);
bool todo_urgent(const json& item);
std::string todo_title(const json& item);

// What a click on a to-do does.
struct TodoAction {
  enum Kind { show, dossier, own_password } what = show;
  std::string kind = "workbench";  // the page shown (households for a dossier)
  long long household_id = 0;
  bool operator==(const TodoAction&) const = default;
};
TodoAction todo_action(const json& item);

// A notice row of the workbench: "★ " when pinned, the title, an
// ideographic space and the first 10 characters of created_at.
std::string notice_row_text(const json& notice);

// The workbench's line while it cannot reach the server: what still works
// offline and what needs the server.
inline constexpr const char* WORKBENCH_OFFLINE =
    "已离网：连不上数据所在的电脑。居民名单仍可按姓名、身份证号或手机号查本机缓存；"
    "工作台统计、待办、通知和按条件筛选需要连接服务器，恢复连接后点「刷新」。";

// A text value of a record ("" when missing or not a text; numbers as digits).
std::string text_at(const json& obj, const std::string& key);

}  // namespace velso::client
