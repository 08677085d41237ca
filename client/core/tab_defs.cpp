// The list definitions, column headings and relation choices.
#include "client/core/tab_defs.hpp"

#include <algorithm>

namespace velso::client {

namespace {

using sv = std::string_view;

// These arrays hold keys, not texts; column_heading finds the text for each key. They have static
// storage, so the spans TAB_DEFS keeps over them stay valid for the whole run, where a span over a
// local array would dangle.
constexpr sv RESIDENT_COLS[] = {"id",       "name",        "age",      "group_name", "household_no", "id_card",
                                "phone",    "gender",      "relation", "life_status", "special_tags", "house_address"};
constexpr sv HOUSEHOLD_COLS[] = {"id",        "household_no", "head_name",     "member_count",
                                 "land_area", "group_name",   "special_tags",  "flag_tags",
                                 "house_address", "actual_address", "room_no"};
constexpr sv HOUSE_COLS[] = {"id", "building", "unit", "room_no", "address", "map_mark"};
// remark has no entry in COL_LABELS, and name and code have entries worded for other lists, so
// this list needs GROUP_HEADINGS for all three. Without it they would read remark, 姓名 and 编号.
constexpr sv GROUP_COLS[] = {"id", "name", "code", "leader_name", "phone", "household_count", "sort_order", "remark"};
// Shared by the committee, stationed and finance rows, so a column added here appears in three
// lists. duty_desc takes its heading from ROSTER_FIELDS, as COL_LABELS has no entry for it.
constexpr sv ROSTER_COLS[] = {"id",         "name",       "id_card",  "phone",           "role_title",
                              "duty_desc",  "term_start", "term_end", "is_current_label", "address"};
// address is not a column here, yet grid workers use ROSTER_FIELDS like the other rosters, so it
// remains one of their extra fields.
constexpr sv GRID_WORKER_COLS[] = {"id",        "name",       "id_card",  "phone",           "role_title",
                                   "duty_desc", "grid_name",  "term_start", "term_end", "is_current_label"};
// Columns need not cover the extra fields: disability_level, address and remark are in
// VETERAN_FIELDS but not here.
constexpr sv VETERAN_COLS[] = {"id",        "name",           "id_card",       "phone",      "service_status",
                               "enlist_date", "discharge_date", "military_type", "rank_title", "merit_info"};
constexpr sv PARTY_COLS[] = {"id", "name", "id_card", "phone", "party_branch", "party_status", "join_date", "duty"};
// Kinds picked from households name the person by head_name, as here, in TEKUN_COLS and in
// TWO_DAUGHTER_COLS; kinds picked from residents use name.
constexpr sv DIBAO_COLS[] = {"id",       "head_name",      "id_card",    "phone",  "member_count",
                             "category", "monthly_amount", "start_date", "address"};
constexpr sv TEKUN_COLS[] = {"id",           "head_name",      "id_card",    "phone",
                             "support_type", "monthly_amount", "start_date", "address"};
constexpr sv DISABLED_COLS[] = {"id",             "name",          "id_card",       "phone",
                                "disability_type", "disability_level", "nursing_amount", "living_amount",
                                "certificate_no", "address"};
// remark gets its heading through ONLY_CHILD_FIELDS alone; without that field the list would show
// the bare key. The same holds for remark in the four arrays below, each with its own fields.
constexpr sv ONLY_CHILD_COLS[] = {"id", "name", "id_card", "phone", "certificate_no", "cert_date", "address", "remark"};
constexpr sv TWO_DAUGHTER_COLS[] = {"id", "head_name", "id_card", "phone", "cert_date", "address", "remark"};
constexpr sv UNSUPPORTED_COLS[] = {"id",     "name",     "id_card",   "phone",   "reason",
                                   "guardian", "cert_date", "address", "remark"};
constexpr sv SHIDU_COLS[] = {"id", "name", "id_card", "phone", "cert_date", "address", "remark"};
constexpr sv SHINEN_COLS[] = {"id",        "name",      "id_card", "phone", "care_level",
                              "care_info", "cert_date", "address", "remark"};

// Labels of extra fields also win as list headings, so term_start reads 任期起(YYYY-MM-DD) in the
// roster lists and not 任期起 from COL_LABELS. All four roster rows point to this array, so one edit
// changes them all.
constexpr Field ROSTER_FIELDS[] = {{"role_title", "职务"},
                                   {"duty_desc", "分管分工"},
                                   {"term_start", "任期起(YYYY-MM-DD)"},
                                   {"term_end", "任期止(YYYY-MM-DD)"},
                                   {"address", "地址"},
                                   {"remark", "备注"}};
constexpr Field VETERAN_FIELDS[] = {{"service_status", "军人类型"},
                                    {"enlist_date", "入伍时间(YYYY-MM-DD)"},
                                    {"discharge_date", "退伍时间(YYYY-MM-DD)"},
                                    {"military_type", "军种类别"},
                                    {"rank_title", "军衔职务"},
                                    {"disability_level", "伤残等级"},
                                    {"merit_info", "立功信息"},
                                    {"address", "地址"},
                                    {"remark", "备注"}};
// The three statuses in the party_status label are only part of its text; nothing in this table
// restricts the value.
constexpr Field PARTY_FIELDS[] = {{"party_branch", "党支部"},
                                  {"party_status", "状态(正式党员/预备党员/入党积极分子)"},
                                  {"join_date", "入党日期(YYYY-MM-DD)"},
                                  {"duty", "党内职务"},
                                  {"introducer", "介绍人"},
                                  {"address", "地址"},
                                  {"remark", "备注"}};
// The kinds picked from households carry id_card and phone as extra fields. Those picked from
// residents have neither among theirs, though their columns include both.
constexpr Field DIBAO_FIELDS[] = {{"id_card", "身份证"},
                                  {"phone", "手机"},
                                  {"member_count", "保障人数"},
                                  {"category", "低保类别"},
                                  {"monthly_amount", "月保障金"},
                                  {"start_date", "开始日期(YYYY-MM-DD)"},
                                  {"address", "地址"},
                                  {"remark", "备注"}};
// monthly_amount is 月救助金 here and 月保障金 for dibao households. The key is shared, so the label set
// per kind is what keeps the two apart.
constexpr Field TEKUN_FIELDS[] = {{"id_card", "身份证"},
                                  {"phone", "手机"},
                                  {"support_type", "供养方式(集中/分散)"},
                                  {"monthly_amount", "月救助金"},
                                  {"start_date", "开始日期(YYYY-MM-DD)"},
                                  {"address", "地址"},
                                  {"remark", "备注"}};
constexpr Field DISABLED_FIELDS[] = {{"disability_type", "残疾类别"},
                                     {"disability_level", "残疾等级(一级/二级有护理与生活补贴)"},
                                     {"certificate_no", "残疾证号"},
                                     {"nursing_amount", "护理补贴(元/月)"},
                                     {"living_amount", "生活补贴(元/月)"},
                                     {"address", "地址"},
                                     {"remark", "备注"}};
// COL_LABELS words certificate_no as 残疾证号, a disability certificate, so this entry is needed for
// the only-child list to say 证件号.
constexpr Field ONLY_CHILD_FIELDS[] = {
    {"certificate_no", "证件号"}, {"cert_date", "办证日期(YYYY-MM-DD)"}, {"address", "地址"}, {"remark", "备注"}};
constexpr Field TWO_DAUGHTER_FIELDS[] = {{"id_card", "身份证"},
                                         {"phone", "手机"},
                                         {"cert_date", "办证日期(YYYY-MM-DD)"},
                                         {"address", "地址"},
                                         {"remark", "备注"}};
// cert_date is 认定日期 in this kind but 办证日期 for only children and two-daughter households; the
// COL_LABELS text combines both wordings.
constexpr Field UNSUPPORTED_FIELDS[] = {{"reason", "认定原因"},
                                        {"guardian", "监护人"},
                                        {"cert_date", "认定日期(YYYY-MM-DD)"},
                                        {"address", "地址"},
                                        {"remark", "备注"}};
constexpr Field SHIDU_FIELDS[] = {{"cert_date", "认定日期(YYYY-MM-DD)"}, {"address", "地址"}, {"remark", "备注"}};
constexpr Field SHINEN_FIELDS[] = {{"care_level", "失能等级"},
                                   {"care_info", "护理情况"},
                                   {"cert_date", "认定日期(YYYY-MM-DD)"},
                                   {"address", "地址"},
                                   {"remark", "备注"}};

// The group list names its own columns as the group form does.
constexpr Field GROUP_HEADINGS[] = {{"name", "小组名称"}, {"code", "小组编号"}, {"remark", "备注"}};

// Rows of one group need not be adjacent in TAB_DEFS: 户籍信息 covers the first four rows and then,
// after the four rosters, veterans and party_members. Code that collects a group has to match this
// text, not take a block of rows.
constexpr sv HUKOU = "户籍信息";
constexpr sv CUNQING = "村情管理";
constexpr sv CIVIL = "民政救助";

}  // namespace

// Rows are filled by position in TabDef's member order, and swapped texts would still compile
// because the neighbouring members share one type. A row that leaves out the last member gets an
// empty headings span; groups is the one row that sets it. The first four rows must stay the base
// rows, because special_tabs cuts by index. The extern declaration in the header gives the table
// external linkage despite constexpr.
constexpr std::array<TabDef, kTabDefCount> TAB_DEFS = {{
    {"residents", "居民", HUKOU, "新增居民",
     "按生产组排序；一页可加载较多记录。库中有多个生产组时，请用上方「生产组」筛选或点翻页查看全部", "resident", "",
     "", RESIDENT_COLS, {}},
    {"households", "户籍户", HUKOU, "新增户籍户",
     "可归属村民小组；可填户主耕地面积；可标记空挂户/人户分离；实际住址与户籍住址分开填写", "household", "", "",
     HOUSEHOLD_COLS, {}},
    {"houses", "房屋", HUKOU, "新增房屋", "维护楼栋、单元、门牌；可打开卫星地图标注位置", "house", "", "", HOUSE_COLS,
     {}},
    {"groups", "村民小组", HUKOU, "新增村民小组", "村民小组管理；户籍户可挂到小组；双击查看本组成员户", "group", "",
     "", GROUP_COLS, {}, GROUP_HEADINGS},
    {"committee_members", "村委成员", CUNQING, "添加村委成员",
     "两委班子：从居民中选择并登记职务、分管分工与任期；在任/卸任可切换", "", "resident", "committee", ROSTER_COLS,
     ROSTER_FIELDS},
    {"stationed_cadres", "驻村干部", CUNQING, "添加驻村干部",
     "登记驻村第一书记、队员、辅警等；可手填非本村人员；可填分管分工", "", "resident", "stationed", ROSTER_COLS,
     ROSTER_FIELDS},
    {"finance_team", "理财小组", CUNQING, "添加理财小组成员", "登记村级理财监督小组成员；可填写分管分工；在任/卸任可切换",
     "", "resident", "finance", ROSTER_COLS, ROSTER_FIELDS},
    {"grid_workers", "网格员", CUNQING, "添加网格员", "从居民中选择网格员/网格长，填写分管分工并可挂到具体网格", "",
     "resident", "grid", GRID_WORKER_COLS, ROSTER_FIELDS},
    {"veterans", "军人", HUKOU, "从居民选择",
     "从已有居民中选择，区分退役军人/现役军人，并补充入伍/退伍时间、立功等信息", "", "resident", "", VETERAN_COLS,
     VETERAN_FIELDS},
    {"party_members", "党建", HUKOU, "从居民选择",
     "党支部下分正式党员、预备党员、入党积极分子三份名单；点选支部可分别查看三类名册", "", "resident", "",
     PARTY_COLS, PARTY_FIELDS},
    {"dibao_households", "低保户", CIVIL, "从户籍户选择", "从已有户籍户中选择并补充低保信息", "", "household", "",
     DIBAO_COLS, DIBAO_FIELDS},
    {"tekun_households", "特困户", CIVIL, "从户籍户选择", "从已有户籍户中选择并补充特困信息", "", "household", "",
     TEKUN_COLS, TEKUN_FIELDS},
    {"disabled_persons", "残疾人信息", CIVIL, "从居民选择",
     "从已有居民中选择并补充残疾信息；一级、二级可填护理补贴与生活补贴", "", "resident", "", DISABLED_COLS,
     DISABLED_FIELDS},
    {"only_children", "独生子女", CIVIL, "从居民选择", "从已有居民中选择并登记独生子女信息", "", "resident", "",
     ONLY_CHILD_COLS, ONLY_CHILD_FIELDS},
    {"two_daughter_households", "二女户", CIVIL, "从户籍户选择", "从已有户籍户中选择并登记二女户信息", "",
     "household", "", TWO_DAUGHTER_COLS, TWO_DAUGHTER_FIELDS},
    {"unsupported_children", "事实无人抚养", CIVIL, "从居民选择", "从已有居民中选择并登记事实无人抚养儿童信息", "",
     "resident", "", UNSUPPORTED_COLS, UNSUPPORTED_FIELDS},
    {"shidu_elderly", "失独老人", CIVIL, "从居民选择", "从已有居民中选择并登记失独老人信息", "", "resident", "",
     SHIDU_COLS, SHIDU_FIELDS},
    {"shinen_elderly", "失能老人", CIVIL, "从居民选择", "从已有居民中选择并登记失能老人信息", "", "resident", "",
     SHINEN_COLS, SHINEN_FIELDS},
}};

// One label per key serves all kinds, so a kind that needs another wording overrides it in its own
// row. The size is fixed by kColLabelCount: a surplus entry fails to compile, while a missing one
// compiles and leaves an empty Field at the end. Change the constant together with the entries.
constexpr std::array<Field, kColLabelCount> COL_LABELS = {{
    {"id", "编号"},
    {"name", "姓名"},
    {"id_card", "身份证号"},
    {"phone", "手机号"},
    {"gender", "性别"},
    {"age", "年龄"},
    {"relation", "与户主关系"},
    {"ethnicity", "民族"},
    {"education", "学历"},
    {"identity_info", "身份信息"},
    {"work_info", "务工信息"},
    {"house_address", "房屋地址"},
    {"household_no", "户号"},
    {"head_name", "户主"},
    {"room_no", "门牌"},
    {"building", "楼栋"},
    {"unit", "单元"},
    {"address", "地址"},
    {"map_mark", "地图"},
    {"special_tags", "专项身份"},
    {"flag_tags", "空挂/人户分离"},
    {"actual_address", "实际住址"},
    {"group_name", "生产组"},
    {"group_code", "小组编号"},
    {"card_no", "银行账号"},
    {"bank_name", "开户行"},
    {"bank_account", "银行账号"},
    {"issue_date", "发卡日期"},
    {"land_area", "户主耕地"},
    {"status", "状态"},
    {"leader_name", "组长"},
    {"code", "编号"},
    {"household_count", "户籍户数"},
    {"sort_order", "排序"},
    {"planter_name", "种植人"},
    {"plant_area", "种植面积"},
    {"early_rice", "早稻"},
    {"middle_rice", "中稻"},
    {"late_rice", "晚稻"},
    {"ratoon_rice", "再生稻"},
    {"year", "年度"},
    {"village", "村"},
    {"life_status", "在世状态"},
    {"death_date", "去世日期"},
    {"death_cause", "去世原因"},
    {"enlist_date", "入伍时间"},
    {"discharge_date", "退伍时间"},
    {"military_type", "军种类别"},
    {"rank_title", "军衔职务"},
    {"service_status", "军人类型"},
    {"disability_level", "伤残/残疾等级"},
    {"nursing_amount", "护理补贴"},
    {"living_amount", "生活补贴"},
    {"merit_info", "立功信息"},
    {"party_branch", "党支部"},
    {"party_branch_id", "党支部ID"},
    {"join_date", "入党日期"},
    {"apply_date", "申请入党日期"},
    {"confirmation_date", "转正日期"},
    {"party_status", "党员状态"},
    {"duty", "党内职务"},
    {"introducer", "介绍人"},
    {"secretary_name", "书记"},
    {"member_count", "人口数"},
    {"award_year", "评选年度"},
    {"award_title", "荣誉称号"},
    {"award_level", "表彰层级"},
    {"award_date", "表彰日期"},
    {"role_title", "职务"},
    {"term_start", "任期起"},
    {"term_end", "任期止"},
    {"is_current_label", "在任状态"},
    {"category", "低保类别"},
    {"monthly_amount", "月保障金"},
    {"start_date", "开始日期"},
    {"support_type", "供养方式"},
    {"disability_type", "残疾类别"},
    {"certificate_no", "残疾证号"},
    {"cert_date", "办证/认定日期"},
    {"reason", "认定原因"},
    {"guardian", "监护人"},
    {"care_level", "失能等级"},
    {"care_info", "护理情况"},
}};

// kHeadRelationCount has to follow each added or removed text; a count that is too high compiles
// and leaves blank choices at the end. Short and long forms such as 父 and 父亲 are separate entries,
// so a comparison by text sees them as different.
constexpr std::array<std::string_view, kHeadRelationCount> HEAD_RELATION_OPTIONS = {
    "户主", "配偶", "夫",   "妻",     "丈夫", "妻子",   "子",   "女",   "长子", "次子", "三子",   "长女",
    "次女", "三女", "养子", "养女",   "继子", "继女",   "父",   "母",   "父亲", "母亲", "继父",   "继母",
    "岳父", "岳母", "公公", "婆婆",   "兄",   "弟",     "姐",   "妹",   "兄弟", "姐妹", "孙子",   "孙女",
    "外孙", "外孙女", "孙媳", "孙女婿", "儿媳", "女婿", "侄",   "侄女", "外甥", "外甥女", "伯父", "叔父",
    "姑母", "舅父", "姨母", "家属",   "非亲属", "其他"};

// Skips residents, households, houses and groups by position: 18 rows less 4 leaves 14. A new base
// row has to go before committee_members, with the 4 raised to match. The span points into
// TAB_DEFS and owns nothing.
std::span<const TabDef> special_tabs() { return std::span<const TabDef>(TAB_DEFS).subspan(4); }

// Compares the whole kind, case included, so party_members is found and its title 党建 is not. The
// pointer leads into TAB_DEFS, so it stays valid for the whole run and must not be deleted.
const TabDef* find_tab_def(std::string_view kind) {
  auto it = std::find_if(TAB_DEFS.begin(), TAB_DEFS.end(), [&](const TabDef& d) { return d.kind == kind; });
  return it == TAB_DEFS.end() ? nullptr : &*it;
}

// The first match wins, so a second entry for the same key further down would never be read.
std::string_view col_label(std::string_view key) {
  for (const auto& f : COL_LABELS)
    if (f.key == key) return f.label;
  // column_heading takes an empty view as the sign of a missing entry, so no label in COL_LABELS
  // may be empty.
  return {};
}

// The key passed in may itself be returned, so its characters have to outlive the result; a view
// of a temporary string would dangle.
std::string_view column_heading(const TabDef& def, std::string_view key) {
  // For dibao_households, member_count ends here with 保障人数. In households, which has no extra
  // fields, it goes on to 人口数 in COL_LABELS.
  for (const auto& f : def.extra_fields)
    if (f.key == key) return f.label;
  // For groups, name becomes 小组名称 here before the shared 姓名 can apply.
  for (const auto& f : def.headings)
    if (f.key == key) return f.label;
  std::string_view label = col_label(key);
  // Returning the key keeps a column without any label identifiable instead of giving it a blank
  // heading.
  return label.empty() ? key : label;
}

}  // namespace velso::client
