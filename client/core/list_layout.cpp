// Toolbars, filters and column widths of the generic list kinds.
#include "client/core/list_layout.hpp"

#include <algorithm>
#include <map>

namespace velso::client {

namespace {

bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::vector<std::string> relation_choices() {
  std::vector<std::string> v{"全部关系"};
  for (auto w : HEAD_RELATION_OPTIONS) v.emplace_back(w);
  return v;
}

}  // namespace

// Builds the layout from the kind alone, apart from the add button's text, which comes from the
// definition. Buttons and filters are stored in the order they are pushed, so moving a block here
// changes their order in the result.
ListLayout list_layout(const TabDef& def) {
  const std::string_view k = def.kind;
  ListLayout l;
  l.paged = is_one_of(k, {"residents", "households", "groups", "houses"});
  l.multi_select = k == "residents";

  l.left.push_back({"导出", "export_kind", 70, Tone::soft, false});
  l.left.push_back({"打印", "print_kind", 70, Tone::soft, false});
  if (is_one_of(k, {"houses", "households", "residents", "veterans", "party_members", "disabled_persons",
                    "dibao_households", "tekun_households"}))
    l.left.push_back({"对比导入", "compare_import_kind", 90, Tone::soft, true});

  auto& r = l.right;
  if (k == "households") {
    r.push_back({"一户一档", "open_selected_dossier", 90, Tone::ink, false});
    r.push_back({"设小组", "set_household_group_selected", 80, Tone::soft, true});
    r.push_back({"户主变更", "change_head_selected", 90, Tone::accent, true});
    r.push_back({"分户", "split_household_selected", 70, Tone::accent, true});
    r.push_back({"合户", "merge_household_selected", 70, Tone::accent, true});
    r.push_back({"空挂/分离", "edit_household_flags_selected", 100, Tone::soft, true});
    r.push_back({"户主耕地", "edit_household_land_selected", 90, Tone::soft, true});
  }
  if (k == "residents") {
    r.push_back({"批量去世", "batch_decease_selected", 90, Tone::danger, true});
    r.push_back({"批量迁入迁出", "batch_move_selected", 110, Tone::accent, true});
    r.push_back({"人员卡片", "open_selected_resident_card", 90, Tone::ink, false});
  }
  // Pushed after the kind's own buttons, so deletion follows them and stands just before the add
  // button.
  if (k == "households" || k == "residents") r.push_back({"删除", "soft_delete_selected", 70, Tone::danger, true});
  if (k == "groups") {
    r.push_back({"编辑", "edit_group_selected", 70, Tone::soft, true});
    r.push_back({"删除", "delete_group_selected", 70, Tone::danger, true});
  }
  if (k == "houses") r.push_back({"卫星地图", "open_house_satellite_map", 100, Tone::accent, false});
  // Every kind gets this button, and it is pushed last on the right.
  r.push_back({std::string(def.add_label), "add_item", 120, Tone::ink, true});

  if (is_one_of(k, {"residents", "households", "houses"})) l.filters.push_back({"building", "楼栋", {}, 100});
  if (k == "residents") {
    l.filters.push_back({"gender", "", {"全部性别", "男", "女", "未知"}, 100});
    l.filters.push_back({"special", "", {"全部专项", "军人", "党建", "残疾人"}, 110});
    l.filters.push_back({"relation", "", relation_choices(), 120});
    // Unlike the neighbouring filters, this one lists "在世" first and the "all" choice last.
    l.filters.push_back({"life_status", "", {"在世", "去世", "全部"}, 90});
    // Only the two fixed choices are set here; no actual group names are included.
    l.filters.push_back({"group", "", {"全部小组", "未分组"}, 150});
    l.filter_buttons.push_back({"去世登记", "decease_selected_resident", 90, Tone::danger, true});
  }
  if (k == "veterans") l.filters.push_back({"service_status", "", {"全部类型", "退役军人", "现役军人"}, 120});
  if (k == "households") {
    l.filters.push_back({"special", "", {"全部专项", "低保户", "特困户"}, 110});
    l.filters.push_back({"flag", "", {"全部标记", "空挂户", "人户分离", "正常户"}, 110});
    l.filters.push_back({"group", "", {"全部小组", "未分组"}, 140});
  }

  if (k == "households") l.double_click = "open_selected_dossier";
  if (k == "groups") l.double_click = "open_group_households";
  if (k == "residents") {
    l.double_click = "open_selected_resident_card";
    l.footer =
        "提示：列表按户籍户分组，户与户之间空行分隔；双击打开人员卡片；Ctrl/Shift 多选后可批量迁入迁出或批量去世";
  }
  return l;
}

int column_width(std::string_view key) {
  static const std::map<std::string_view, int> widths = {
      {"id", 60},          {"id_card", 150},        {"phone", 110},        {"life_status", 70},
      {"special_tags", 150}, {"flag_tags", 100},    {"house_address", 150}, {"actual_address", 140},
      {"address", 150},    {"group_name", 100},     {"household_no", 90},  {"household_count", 80},
      {"leader_name", 90}, {"land_area", 90},       {"name", 100},         {"military_type", 100},
      {"rank_title", 100}, {"merit_info", 120},     {"service_status", 90}, {"enlist_date", 110},
      {"discharge_date", 110}, {"disability_type", 100}, {"disability_level", 90}, {"category", 100},
      {"support_type", 100}, {"monthly_amount", 90}, {"member_count", 70}, {"age", 50},
      {"gender", 50},      {"relation", 80},        {"head_name", 80}};
  auto it = widths.find(key);
  return it == widths.end() ? 100 : it->second;
}

// The last column stretches whatever its key, so a list with columns has at least one that can
// take up spare width.
bool column_stretches(std::string_view key, bool is_last) {
  return is_last || is_one_of(key, {"name", "address", "house_address", "actual_address", "merit_info", "remark",
                                    "special_tags"});
}

bool column_stretches(std::string_view kind, std::string_view key, bool is_last) {
  // For groups, the name and address columns lose their usual stretch; only the remark and the
  // last column keep it.
  if (kind == "groups") return is_last || key == "remark";
  return column_stretches(key, is_last);
}

// Passes a need of 0, so content_width falls back to the configured width of each column. The kind
// is not known here, so the groups exception does not apply.
std::vector<int> fit_column_widths(const std::vector<std::string_view>& keys, int available) {
  std::vector<ColumnFit> cols;
  for (size_t i = 0; i < keys.size(); ++i)
    cols.push_back({column_width(keys[i]), column_stretches(keys[i], i + 1 == keys.size()), 0});
  return fit_columns(cols, available);
}

namespace {

// Shares extra among the columns in proportion to weights; rounding
// leftovers go to the last column with a weight.
void share(std::vector<int>& w, const std::vector<long long>& weight, int extra) {
  // The weights and their total are long long so that extra times a weight is computed in that
  // type and does not overflow int.
  long long total = 0;
  for (long long x : weight) total += x;
  if (extra <= 0 || total <= 0) return;
  int given = 0, last = -1;
  for (size_t i = 0; i < w.size(); ++i) {
    if (weight[i] <= 0) continue;
    // Division cuts off the fraction, so the parts may add up to less than extra: 10 shared over
    // three equal weights gives 3, 3 and 3, and the final step raises the last to 4.
    int part = static_cast<int>(extra * weight[i] / total);
    w[i] += part;
    given += part;
    last = static_cast<int>(i);
  }
  if (last >= 0) w[static_cast<size_t>(last)] += extra - given;
}

int sum_of(const std::vector<int>& w) {
  int s = 0;
  for (int x : w) s += x;
  return s;
}

}  // namespace

// A measured need counts before the configured width, and neither may go below kMinColumnWidth.
int content_width(const ColumnFit& column) {
  return std::max(kMinColumnWidth, column.need > 0 ? column.need : column.width);
}

// Starts from the content widths, then either shares out the spare room or shrinks stretch
// columns. With 60 fixed and 100 and 150 stretching in 400, assuming none is under the minimum,
// the spare 90 is split 36 and 54, giving 60, 136 and 204.
std::vector<int> fit_columns(const std::vector<ColumnFit>& columns, int available) {
  std::vector<int> w;
  bool any_stretch = false;
  for (const auto& c : columns) {
    w.push_back(content_width(c));
    any_stretch = any_stretch || c.stretch;
  }
  if (w.empty()) return w;
  const int sum = sum_of(w);
  if (sum <= available) {
    // Weights equal the current widths, so wider stretch columns gain more. When no column
    // stretches, the last one alone has a weight and takes all the spare room.
    std::vector<long long> weight(w.size(), 0);
    for (size_t i = 0; i < w.size(); ++i)
      if (any_stretch ? columns[i].stretch : i + 1 == w.size()) weight[i] = w[i];
    share(w, weight, available - sum);
    return w;
  }
  // The floor is how far a column may shrink. A stretch column can go down to its configured
  // width, or stays put if its content is already narrower; a fixed column's floor is its present
  // width.
  std::vector<int> floor(w.size());
  for (size_t i = 0; i < w.size(); ++i)
    floor[i] = columns[i].stretch ? std::max(kMinColumnWidth, std::min(w[i], columns[i].width)) : w[i];
  // If even the floors do not fit, nothing is shrunk and the result stays wider than available.
  if (sum_of(floor) > available) return w;
  // The widest column above its floor gives up a pixel at a time.
  for (int excess = sum - available; excess > 0; --excess) {
    // The check above guarantees that some column is still above its floor while excess remains,
    // so widest always ends up a valid index. Without it, the decrement below could go past the
    // end of w.
    size_t widest = w.size();
    // The strict comparison picks the leftmost of equal columns. Two stretch columns needing 300
    // and 200, each configured at 100, in 380: the first drops to 200, then both give way in turn
    // until they are 190 each.
    for (size_t i = 0; i < w.size(); ++i)
      if (w[i] > floor[i] && (widest == w.size() || w[i] > w[widest])) widest = i;
    --w[widest];
  }
  return w;
}

}  // namespace velso::client
