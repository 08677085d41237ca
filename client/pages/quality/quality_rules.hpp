// The duplicate, check-up and big-screen pages' rules without widgets: the
// kind labels, summary lines and row cells of the two tables, where a row
// leads, and the cards and bar lists of the big screen.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client::quality {

// The kind's label, else its code.
std::string duplicate_label(const std::string& type);
std::string checkup_label(const std::string& type);

// "共 {n} 组", then "label count" per summary entry (or "未发现疑似重复"),
// joined by ideographic spaces.
std::string duplicate_summary(const json& reply);
// "健康分 {score}", "问题 {total} 项", then the entries other than vacant_ok
// (or "数据较完整"), joined by ideographic spaces.
std::string checkup_summary(const json& reply);

// severity, label, title, the first 6 names joined by "、", the first 8 ids joined by ",".
std::vector<std::string> duplicate_row_cells(const json& group);
// severity, label, title, ref_type:ref_id.
std::vector<std::string> checkup_row_cells(const json& item);

// Where a double-click leads.
struct Jump {
  enum What { none, dossier, residents, show } what = none;
  long long household_id = 0;  // dossier
  std::string kind;            // show
  bool operator==(const Jump&) const = default;
};
// The group's first member: its household's dossier, else the residents page.
Jump duplicate_jump(const json& group);
// By the finding's goto: households with a ref_id a dossier, residents the
// residents page, any other kind that page, empty nothing.
Jump checkup_jump(const json& item);

// A total card: its key in `totals`, caption, and the list it opens.
struct ScreenCard {
  const char* key;
  const char* caption;
  const char* kind;
  std::map<std::string, std::string> filters;
};
extern const std::vector<ScreenCard> SCREEN_CARDS;

struct Bar {
  std::string label;
  long long value = 0;
  bool operator==(const Bar&) const = default;
};
// The bars of the four panels from a screen reply (absent values 0).
std::vector<Bar> age_bars(const json& screen);
std::vector<Bar> special_bars(const json& screen);
std::vector<Bar> trend_bars(const json& screen);  // the month's visits
std::vector<Bar> grid_bars(const json& screen);   // whole part of visit_rate; "网格{id}" without a name

constexpr int kBarTrack = 240;  // pixels of the largest bar
constexpr int kBarMin = 6;
// max(6, 240 * value / largest) rounded down, the largest being at least 1.
int bar_width(long long value, long long largest);
long long bar_scale(const std::vector<Bar>& bars);

}  // namespace velso::client::quality
