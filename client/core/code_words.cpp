// The clerk's words for stored codes (see code_words.hpp).
#include "client/core/code_words.hpp"

#include "client/core/tab_defs.hpp"
#include "util/text.hpp"

namespace velso::client {

namespace {

using Word = std::pair<std::string_view, std::string_view>;

template <size_t N>
std::string word_in(const Word (&words)[N], std::string_view code) {
  // The scan stops at the first matching code, so a later duplicate in a table would never be
  // used. An empty result is the signal for "no word", which the callers turn into their own
  // fallback; a table entry must therefore not have an empty word.
  for (const auto& [c, w] : words)
    if (c == code) return std::string(w);
  return {};
}

// Every action of the operation log and the change history, in the order
// the filters offer the common ones first.
constexpr Word kActions[] = {
    {"login", "登录"},
    {"create", "新增"},
    {"update", "修改"},
    {"delete", "删除"},
    {"soft_delete", "移入回收站"},
    {"export", "导出"},
    {"import", "导入"},
    {"move_in", "迁入"},
    {"move_out", "迁出"},
    {"decease", "去世登记"},
    {"revive", "撤销去世"},
    {"relation_change", "关系变更"},
    {"head_change", "户主变更"},
    {"split", "分户"},
    {"merge", "合户"},
    {"merge_into", "并入"},
    {"locate", "定位"},
    {"upload", "上传"},
    {"issue", "开具"},
    {"backup", "备份"},
    {"restore", "恢复"},
    {"purge", "彻底删除"},
    {"clear_database", "清空数据库"},
    {"key_clash", "重复待核对"},
    {"portal_unlock", "二次密码解锁"},
    {"set_portal_pin", "设置二次密码"},
    {"yibao_capture", "医保收录"},
    {"yibao_clear", "医保清除"},
    {"yibao_migrate", "医保迁移"},
    {"yibao_status", "医保状态"},
};

// Record kinds and tables the logs name, besides the list kinds of TAB_DEFS.
constexpr Word kEntities[] = {
    {"resident", "居民"},
    {"household", "户籍户"},
    {"house", "房屋"},
    {"group", "村民小组"},
    {"user", "账号"},
    {"visit", "巡查记录"},
    {"notice", "通知公告"},
    {"grid", "网格"},
    {"dispute", "调解诉求"},
    {"attachment", "附件"},
    {"backup", "备份"},
    {"system", "系统"},
    {"settings", "系统设置"},
    {"portal", "岚禾助手"},
    {"resident_link", "家庭关联"},
    {"resident_benefits", "待遇履历"},
    {"household_hukou", "户口信息"},
    {"household_land", "户主耕地"},
    {"head_onecard", "一卡通"},
    {"head_onecards", "一卡通"},
    {"farm_subsidies", "种田补贴"},
    {"farm_plot", "耕地地块"},
    {"farm_plots", "耕地地块"},
    {"farm_planter", "种植人"},
    {"farm_planting", "种植记录"},
    {"farm_crops", "稻作"},
    {"farm_fill_crops", "稻作全种"},
    {"farm_fill_planters", "批量填种植人"},
    {"farm_split", "耕地拆分"},
    {"farm_clear", "种田数据清空"},
    {"party_branches", "党支部"},
    {"party_excellent_awards", "党员表彰"},
    {"ledger_records", "账本记录"},
    {"reimburse_records", "报账记录"},
    {"village_docs", "文书"},
    {"village_doc_templates", "文书模板"},
    {"doc_tpl_style", "文书模板样式"},
    {"docs_seal", "文书印章"},
    {"report_population", "人口报表"},
    {"report_special", "专项报表"},
    {"yibao_person", "医保核对"},
    {"cert_archive", "证件归档"},
};

// Fields of the change history that no list heads.
constexpr Word kFields[] = {
    {"member", "成员"},
    {"household", "户籍户"},
    {"remark", "备注"},
    {"relation", "与户主关系"},
    {"life_status", "在世状态"},
    {"household_id", "所属户籍户"},
    {"hukou_status", "户口状态"},
    {"household_no", "户号"},
    {"land_area", "耕地面积"},
    {"head_name", "户主姓名"},
    {"death_date", "去世日期"},
};

}  // namespace

// An action missing from kActions comes back as its stored code, so a newly stored action still
// shows something until a word is added to the table.
std::string action_word(std::string_view action) {
  std::string w = word_in(kActions, action);
  return w.empty() ? std::string(action) : w;
}

// kEntities is searched before the list definitions, so its word wins when a kind appears in both;
// a list kind without an entry there takes its title from find_tab_def, and anything else stays as
// stored.
std::string entity_word(std::string_view entity) {
  if (std::string w = word_in(kEntities, entity); !w.empty()) return w;
  if (const TabDef* d = find_tab_def(entity)) return std::string(d->title);
  return std::string(entity);
}

std::string field_word(std::string_view name, std::string_view served_label) {
  const std::string field = text::strip(name), served = text::strip(served_label);
  // A served label equal to the field name tells the clerk nothing new, so it is treated like a
  // missing one and the local words get their turn.
  if (!served.empty() && served != field) return served;
  // These three are answered from kFields before col_label is asked, so a column heading for the
  // same key cannot replace the history's own word.
  if (field == "member" || field == "household" || field == "remark") return word_in(kFields, field);
  if (std::string_view heading = col_label(field); !heading.empty()) return std::string(heading);
  std::string w = word_in(kFields, field);
  return w.empty() ? field : w;
}

// Only details of backup and system rows whose first part ends in ".vbak" are reworded; everything
// else is returned untouched. For example, "a.vbak;links=3;conn=-" becomes "备份文件 a.vbak；附件链路
// 3；连接设置 无".
std::string op_detail_word(std::string_view target_type, std::string_view detail) {
  if (target_type != "backup" && target_type != "system") return std::string(detail);
  const std::vector<std::string> parts = text::split(detail, ';');
  if (parts.empty() || !text::ends_with(parts.front(), ".vbak")) return std::string(detail);
  std::vector<std::string> out{"备份文件 " + parts.front()};
  // A blank value and the stored "-" both read as "无", so the label is not left with nothing after
  // it.
  auto value = [](const std::string& v) { return v.empty() || v == "-" ? std::string("无") : v; };
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const auto eq = p.find('=');
    // Without "=", eq is npos and substr(0, npos) takes the whole part as the key. The value must
    // then be set to empty explicitly: npos + 1 wraps to 0 and would repeat the whole part as its
    // own value.
    const std::string key = p.substr(0, eq), v = eq == std::string::npos ? "" : p.substr(eq + 1);
    // Keys are compared whole, so "links" and "links_only" do not collide. The latter is a mere
    // flag whose value is ignored, and an unknown key keeps its full "key=value" text.
    if (key == "links") out.push_back("附件链路 " + value(v));
    else if (key == "conn") out.push_back("连接设置 " + value(v));
    else if (key == "safety") out.push_back("恢复前安全备份 " + value(v));
    else if (key == "links_only") out.push_back("仅恢复附件链路（不含图片文件）");
    else out.push_back(p);
  }
  return text::join(out, "；");
}

// Either half may be blank: "household" with "607" gives "户籍户 #607", an id alone gives "#607", a
// type alone gives just its word, and two blanks give an empty string.
std::string record_ref_word(std::string_view type, std::string_view id) {
  const std::string t = text::strip(type), i = text::strip(id);
  if (t.empty()) return i.empty() ? std::string() : "#" + i;
  return entity_word(t) + (i.empty() ? "" : " #" + i);
}

namespace {

// Each pair holds the word first and the code second. The word comes from action_word, so a filter
// choice reads the same as that function's answer elsewhere, and a code missing from kActions
// would be offered as the bare code.
std::vector<std::pair<std::string, std::string>> choices(std::initializer_list<std::string_view> codes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view c : codes) out.emplace_back(action_word(c), std::string(c));
  return out;
}

}  // namespace

// The list holds codes only for real actions; the "all" choice is not part of it.
std::vector<std::pair<std::string, std::string>> op_log_action_choices() {
  return choices({"login", "create", "update", "delete", "export", "import"});
}

std::vector<std::pair<std::string, std::string>> change_action_choices() {
  return choices({"create", "update", "move_in", "move_out", "decease", "revive", "relation_change"});
}

}  // namespace velso::client
