/*
 * Holds the column tables for spreadsheet exports and import templates, keyed by record kind, and
 * derives lookups from them. Each column pairs an internal key with a Chinese header. The header
 * lookup for imports merges both tables with a fixed list of synonyms, so a column added to either
 * table is recognised there with no further change. The text column helper works on whichever
 * column list the caller passes in.
 */
#include "api/export/columns.hpp"
#include "api/export/links.hpp"

namespace velso::api::sheets {

// The returned reference stays valid between calls because the table is a function-local static,
// built once on the first call.
const std::map<std::string, std::vector<Column>>& export_cols() {
  static const std::map<std::string, std::vector<Column>> cols = {
      {"houses",
       {{"id", "编号"}, {"building", "楼栋"}, {"unit", "单元"}, {"room_no", "门牌"}, {"address", "地址"},
        {"remark", "备注"}, {"lat", "纬度"}, {"lng", "经度"}}},
      {"households",
       {{"id", "编号"}, {"group_name", "村民小组"}, {"household_no", "户号"}, {"head_name", "户主"},
        {"member_count", "人口数"}, {"land_area", "户主耕地面积"}, {"house_id", "房屋ID"},
        {"house_building", "楼栋"}, {"house_unit", "单元"}, {"house_room_no", "门牌"}, {"house_place", "房屋地址(房屋)"},
        {"house_address", "房屋地址"}, {"special_tags", "专项身份"}, {"flag_tags", "空挂/人户分离"},
        {"actual_address", "实际住址"}, {"remark", "备注"}}},
      {"residents",
       {{"id", "编号"}, {"group_name", "村民小组"}, {"household_no", "户号"},
        {"last_household_no", "去世前户号"}, {"head_name", "户主"}, {"name", "姓名"}, {"relation", "与户主关系"}, {"age", "年龄"}, {"id_card", "身份证号"},
        {"phone", "手机号"}, {"gender", "性别"}, {"birth_date", "出生日期"}, {"ethnicity", "民族"},
        {"education", "学历"}, {"identity_info", "身份信息"}, {"work_info", "务工信息"},
        {"household_id", "户籍户ID"}, {"life_status", "在世状态"}, {"hukou_status", "户口状态"},
        {"death_date", "去世日期"}, {"death_cause", "去世原因"}, {"house_address", "房屋地址"},
        {"special_tags", "专项身份"}, {"remark", "备注"}}},
      {"veterans",
       {{"id", "编号"}, {"resident_id", "居民ID"}, {"name", "姓名"}, {"id_card", "身份证号"}, {"phone", "手机号"},
        {"gender", "性别"}, {"service_status", "军人类型"}, {"enlist_date", "入伍时间"},
        {"discharge_date", "退伍时间"}, {"military_type", "军种类别"}, {"rank_title", "军衔职务"},
        {"disability_level", "伤残等级"}, {"merit_info", "立功信息"}, {"address", "地址"}, {"remark", "备注"}}},
      {"party_members",
       {{"id", "编号"}, {"resident_id", "居民ID"}, {"name", "姓名"}, {"id_card", "身份证号"}, {"phone", "手机号"},
        {"gender", "性别"}, {"party_branch", "党支部"}, {"party_status", "党员状态"}, {"join_date", "入党日期"},
        {"duty", "党内职务"}, {"introducer", "介绍人"}, {"address", "地址"}, {"remark", "备注"}}},
      {"dibao_households",
       {{"id", "编号"}, {"household_id", "户籍户ID"}, {"household_no", "户号"}, {"head_name", "户主"}, {"id_card", "身份证号"},
        {"phone", "手机号"}, {"member_count", "保障人数"}, {"category", "低保类别"},
        {"monthly_amount", "月保障金"}, {"start_date", "开始日期"}, {"address", "地址"}, {"remark", "备注"}}},
      {"tekun_households",
       {{"id", "编号"}, {"household_id", "户籍户ID"}, {"household_no", "户号"}, {"head_name", "户主"}, {"id_card", "身份证号"},
        {"phone", "手机号"}, {"support_type", "供养方式"}, {"monthly_amount", "月救助金"},
        {"start_date", "开始日期"}, {"address", "地址"}, {"remark", "备注"}}},
      {"disabled_persons",
       {{"id", "编号"}, {"resident_id", "居民ID"}, {"name", "姓名"}, {"id_card", "身份证号"}, {"phone", "手机号"},
        {"gender", "性别"}, {"disability_type", "残疾类别"}, {"disability_level", "残疾等级"},
        {"certificate_no", "残疾证号"}, {"nursing_amount", "护理补贴"}, {"living_amount", "生活补贴"},
        {"address", "地址"}, {"remark", "备注"}}},
  };
  return cols;
}

// Returns null for a kind without a template, so callers must check: "veterans" has export columns
// but yields null here. A non-null pointer refers into the static table and must not be freed.
const std::vector<Column>* template_cols(const std::string& kind) {
  static const std::map<std::string, std::vector<Column>> cols = {
      {"houses", {{"building", "楼栋"}, {"unit", "单元"}, {"room_no", "门牌"}, {"address", "地址"}, {"remark", "备注"}}},
      {"households",
       {{"group_name", "村民小组"}, {"household_no", "户号"}, {"head_name", "户主"}, {"land_area", "户主耕地面积"},
        {"actual_address", "实际住址"}, {"is_vacant", "空挂户"}, {"is_separated", "人户分离"},
        {"house_id", "房屋ID"}, {"remark", "备注"}}},
      {"residents",
       {{"group_name", "村民小组"}, {"household_no", "户号"}, {"name", "姓名"}, {"relation", "与户主关系"},
        {"id_card", "身份证号"}, {"gender", "性别"}, {"birth_date", "出生日期"}, {"phone", "手机号"},
        {"ethnicity", "民族"}, {"education", "学历"}, {"identity_info", "身份信息"}, {"work_info", "务工信息"},
        {"life_status", "在世状态"}, {"death_date", "去世日期"}, {"death_cause", "去世原因"},
        {"household_id", "户籍户ID"}, {"remark", "备注"}}},
  };
  auto it = cols.find(kind);
  return it == cols.end() ? nullptr : &it->second;
}

// Maps header text to column key by exact match. For "residents", both "姓名" and "name" give
// "name". An unknown kind is not an error: the result then holds just the aliases.
std::map<std::string, std::string> import_header_keys(const std::string& kind) {
  std::map<std::string, std::string> out;
  auto add = [&](const std::vector<Column>& cols) {
    for (const auto& c : cols) {
      // emplace keeps an existing entry, so the first registration of a text wins: export columns,
      // then template columns, then aliases.
      out.emplace(c.header, c.key);
      out.emplace(c.key, c.key);
    }
  };
  if (auto it = export_cols().find(kind); it != export_cols().end()) add(it->second);
  // The template pass matters for "households": is_vacant and is_separated are template columns,
  // while the export table has the single column flag_tags.
  if (auto t = template_cols(kind)) add(*t);
  static const std::vector<std::pair<const char*, const char*>> aliases = {
      {"组别", "group_name"},      {"生产组", "group_name"},     {"小组", "group_name"},
      {"户籍号", "household_no"},  {"户主姓名", "head_name"},    {"出生年月", "birth_date"},
      {"在世/去世", "life_status"}, {"生存状态", "life_status"}, {"空挂", "is_vacant"},
      {"是否空挂", "is_vacant"},    {"是否空挂户", "is_vacant"},  {"人户分离标记", "is_separated"},
      {"是否人户分离", "is_separated"},
  };
  // Aliases are added whatever the kind, so a key found here may not belong to that kind's
  // columns; "houses" also maps "小组" to group_name.
  for (const auto& [alias, key] : aliases) out.emplace(alias, key);
  return out;
}

// Returns zero-based positions in the given list, in ascending order, so they hold only for that
// same list and order. In the "residents" template, birth_date gives 6 and death_date 13.
std::vector<size_t> text_columns(const std::vector<Column>& cols) {
  std::vector<size_t> out;
  for (size_t i = 0; i < cols.size(); ++i) {
    const std::string& k = cols[i].key;
    // The size test must come before compare: for "id", size() - 4 would wrap around to a huge
    // position and compare would throw std::out_of_range. The suffix test picks up new keys ending
    // in "date" automatically.
    if (is_digit_string_column(k) || k == "last_household_no" || (k.size() >= 4 && k.compare(k.size() - 4, 4, "date") == 0))
      out.push_back(i);
  }
  return out;
}

}  // namespace velso::api::sheets
