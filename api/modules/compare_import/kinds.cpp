// IMPORT_KINDS: tables, labels, keys, insert columns, template columns,
// compared fields and the template examples; the header aliases.
#include "api/export/columns.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/modules/compare_import/compare_import.hpp"
#include "api/registry/special.hpp"
#include "util/text.hpp"

namespace velso::api::compare_import {

namespace {

// Builds the table that the rest of the module runs on. The entries are positional, in the member
// order of ImportKind: kind, table, label, key columns, benefit type, year scope, insert columns,
// template columns, compared fields, example, export columns. A member added in the middle of the
// struct would shift the values here. The insert columns and the table name go unescaped into the
// SQL of insert(), so they must stay fixed names of real columns. A column missing from a row is
// left out of its INSERT, except the name columns, which are then written as NULL.
std::vector<ImportKind> build_kinds() {
  std::vector<ImportKind> v;
  auto add = [&](ImportKind k) { v.push_back(std::move(k)); };
  // The coordinates have headers only among the export columns. Normaliser::row reads them as a
  // pair as soon as a row holds either one, so a row with just a latitude goes to map_point with
  // an empty longitude, and a pair it cannot read refuses the row.
  add({"houses", "houses", "房屋", {"building", "unit", "room_no", "address"}, "", false,
       {"building", "unit", "room_no", "address", "remark", "lat", "lng"},
       {{"楼栋", "building"}, {"单元", "unit"}, {"门牌", "room_no"}, {"地址", "address"}, {"备注", "remark"}},
       {"building", "unit", "room_no", "address", "remark", "lat", "lng"},
       {},
       {{"纬度", "lat"}, {"经度", "lng"}}});
  // The group name is not an insert column: the normaliser turns it into group_id, adding the
  // group when a real run finds none. The house is compared by building, unit, room and place
  // instead of by house_id; the normaliser fills those texts in from the house it resolved.
  add({"households", "households", "户籍户", {"household_no"}, "", false,
       {"household_no", "head_name", "land_area", "house_id", "remark", "group_id", "actual_address", "is_vacant",
        "is_separated"},
       {{"村民小组", "group_name"}, {"户号", "household_no"}, {"户主", "head_name"}, {"户主耕地面积", "land_area"},
        {"实际住址", "actual_address"}, {"空挂户", "is_vacant"}, {"人户分离", "is_separated"}, {"房屋ID", "house_id"},
        {"备注", "remark"}},
       {"household_no", "head_name", "group_name", "land_area", "actual_address", "is_vacant", "is_separated",
        "house_building", "house_unit", "house_room_no", "house_place", "remark"},
       {{"group_name", "一组"}, {"household_no", "001"}, {"head_name", "张三（示例，导入前请删）"}, {"land_area", "2.5"},
        {"actual_address", "村部旁"}, {"is_vacant", "否"}, {"is_separated", "否"}},
       {{"空挂/人户分离", "flag_tags"}, {"房屋地址", "house_address"}, {"楼栋", "house_building"}, {"单元", "house_unit"},
        {"门牌", "house_room_no"}, {"房屋地址(房屋)", "house_place"}}});
  // The household number and group name serve only to find or create the household whose id is
  // stored. Likewise last_household_no becomes last_household_id, which stays NULL when no
  // household has that number. Replacing this kind also empties the veteran, party member and
  // disabled person tables.
  add({"residents", "residents", "居民", {"id_card"}, "", false,
       {"household_id", "name", "id_card", "phone", "gender", "relation", "ethnicity", "education", "identity_info",
        "work_info", "remark", "birth_date", "life_status", "death_date", "death_cause", "last_household_id"},
       {{"村民小组", "group_name"}, {"户号", "household_no"}, {"姓名", "name"}, {"与户主关系", "relation"},
        {"身份证号", "id_card"}, {"性别", "gender"}, {"出生日期", "birth_date"}, {"手机号", "phone"},
        {"民族", "ethnicity"}, {"学历", "education"}, {"身份信息", "identity_info"}, {"务工信息", "work_info"},
        {"在世状态", "life_status"}, {"去世日期", "death_date"}, {"去世原因", "death_cause"},
        {"户籍户ID", "household_id"}, {"备注", "remark"}},
       {"name", "id_card", "phone", "gender", "birth_date", "relation", "household_no", "group_name", "household_id",
        "ethnicity", "education", "identity_info", "work_info", "life_status", "death_date", "death_cause", "remark",
        "last_household_no"},
       {{"group_name", "一组"}, {"household_no", "001"}, {"name", "张三（示例，导入前请删）"}, {"relation", "户主"},
        {"id_card", "430102199001011234"}, {"gender", "男"}, {"birth_date", "1990-01-01"}, {"phone", "13800000000"},
        {"ethnicity", "汉族"}, {"life_status", "在世"}},
       {{"去世前户号", "last_household_no"}}});
  // A benefit type makes the replacement close open benefits of that type that no row covers and
  // open them anew from each inserted row. The exported resident id is only a fallback, tried
  // after the ID-card number has found nobody.
  add({"veterans", "veterans", "军人", {"id_card"}, "veteran", false,
       {"resident_id", "name", "id_card", "phone", "gender", "service_status", "enlist_date", "discharge_date",
        "military_type", "rank_title", "disability_level", "merit_info", "address", "remark"},
       {{"姓名", "name"}, {"身份证号", "id_card"}, {"手机号", "phone"}, {"性别", "gender"},
        {"军人类型", "service_status"}, {"入伍时间", "enlist_date"}, {"退伍时间", "discharge_date"},
        {"军种类别", "military_type"}, {"军衔职务", "rank_title"}, {"伤残等级", "disability_level"},
        {"立功信息", "merit_info"}, {"地址", "address"}, {"备注", "remark"}},
       {"name", "id_card", "phone", "gender", "service_status", "enlist_date", "discharge_date", "military_type",
        "rank_title", "disability_level", "merit_info", "address"},
       {},
       {{"居民ID", "resident_id"}}});
  // party_branch_id has no header; a real run fills it by resolving the branch name, while a dry
  // run leaves that step out because it must not write.
  add({"party_members", "party_members", "党员信息", {"id_card"}, "party", false,
       {"resident_id", "name", "id_card", "phone", "gender", "party_branch_id", "party_branch", "join_date",
        "apply_date", "activist_date", "probation_date", "confirmation_date", "party_status", "duty", "introducer",
        "address", "remark"},
       {{"姓名", "name"}, {"身份证号", "id_card"}, {"手机号", "phone"}, {"性别", "gender"}, {"党支部", "party_branch"},
        {"党员状态", "party_status"}, {"入党日期", "join_date"}, {"党内职务", "duty"}, {"介绍人", "introducer"},
        {"地址", "address"}, {"备注", "remark"}},
       {"name", "id_card", "party_branch", "party_status", "duty", "join_date"},
       {},
       {{"居民ID", "resident_id"}}});
  add({"disabled_persons", "disabled_persons", "残疾人", {"id_card"}, "disabled", false,
       {"resident_id", "name", "id_card", "phone", "gender", "disability_type", "disability_level", "certificate_no",
        "nursing_amount", "living_amount", "address", "remark"},
       {{"姓名", "name"}, {"身份证号", "id_card"}, {"手机号", "phone"}, {"性别", "gender"},
        {"残疾类别", "disability_type"}, {"残疾等级", "disability_level"}, {"残疾证号", "certificate_no"},
        {"护理补贴", "nursing_amount"}, {"生活补贴", "living_amount"}, {"地址", "address"}, {"备注", "remark"}},
       {"name", "id_card", "disability_type", "disability_level", "certificate_no", "nursing_amount", "living_amount"},
       {},
       {{"居民ID", "resident_id"}}});
  // The household comes from its number or id, and a value there that names none refuses the row.
  // Only when both are absent is the household of the resident with the same ID-card number taken.
  add({"dibao_households", "dibao_households", "低保户", {"id_card", "household_id"}, "dibao", false,
       {"household_id", "head_name", "id_card", "phone", "member_count", "category", "monthly_amount", "start_date",
        "address", "remark"},
       {{"户主", "head_name"}, {"身份证号", "id_card"}, {"手机号", "phone"}, {"户籍户ID", "household_id"},
        {"保障人数", "member_count"}, {"低保类别", "category"}, {"月保障金", "monthly_amount"},
        {"开始日期", "start_date"}, {"地址", "address"}, {"备注", "remark"}},
       {"head_name", "id_card", "member_count", "category", "monthly_amount", "start_date"},
       {},
       {{"户号", "household_no"}}});
  add({"tekun_households", "tekun_households", "特困户", {"id_card", "household_id"}, "tekun", false,
       {"household_id", "head_name", "id_card", "phone", "support_type", "monthly_amount", "start_date", "address",
        "remark"},
       {{"户主", "head_name"}, {"身份证号", "id_card"}, {"手机号", "phone"}, {"户籍户ID", "household_id"},
        {"供养方式", "support_type"}, {"月救助金", "monthly_amount"}, {"开始日期", "start_date"}, {"地址", "address"},
        {"备注", "remark"}},
       {"head_name", "id_card", "support_type", "monthly_amount", "start_date"},
       {},
       {{"户号", "household_no"}}});
  // The year is part of the key and the scope is by year, so only the years passed to the
  // replacement are deleted. With 2023 and 2024 given, the stored rows of 2022 and their benefits
  // stay.
  add({"farm_subsidies", "farm_subsidies", "种田补贴", {"id_card", "year"}, "farm_subsidy", true,
       {"household_id", "year", "village", "group_name", "household_name", "id_card", "phone", "land_area",
        "planter_name", "plant_area", "early_rice", "middle_rice", "late_rice", "ratoon_rice", "subsidy_amount",
        "remark"},
       {{"年度", "year"}, {"村", "village"}, {"村民小组", "group_name"}, {"户名", "household_name"},
        {"身份证", "id_card"}, {"手机号", "phone"}, {"耕地面积", "land_area"}, {"种植人", "planter_name"},
        {"种植面积", "plant_area"}, {"早稻", "early_rice"}, {"中稻", "middle_rice"}, {"晚稻", "late_rice"},
        {"再生稻", "ratoon_rice"}, {"补贴金额", "subsidy_amount"}, {"户籍户ID", "household_id"}, {"备注", "remark"}},
       {"year", "household_name", "id_card", "land_area", "plant_area", "early_rice", "middle_rice", "late_rice",
        "ratoon_rice", "subsidy_amount"},
       {}});
  // The account has one template column, yet two are inserted: the normaliser writes the same
  // value to card_no and bank_account. Two headers may share a key, as the two ID-card headers do
  // here.
  add({"head_onecards", "head_onecards", "一卡通", {"id_card"}, "head_card", false,
       {"household_id", "resident_id", "group_name", "head_name", "id_card", "phone", "card_no", "bank_name", "bank_account", "status",
        "remark"},
       {{"姓名", "head_name"}, {"身份证号", "id_card"}, {"联系电话", "phone"}, {"村民小组", "group_name"},
        {"银行账号", "card_no"}, {"开户行", "bank_name"}, {"状态", "status"}, {"户籍户ID", "household_id"},
        {"备注", "remark"}},
       {"head_name", "id_card", "card_no", "bank_name", "status", "group_name"},
       {},
       {{"身份证", "id_card"}, {"手机", "phone"}, {"银行账号（一卡通）", "card_no"}, {"居民ID", "resident_id"},
        {"户号", "household_no"}}});
  return v;
}

}  // namespace

const std::vector<ImportKind>& import_kinds() {
  // Built on the first call and kept until the program ends, so references to a kind, such as the
  // one Normaliser holds, stay valid. Initialisation of a local static is thread-safe in C++.
  static const std::vector<ImportKind> kinds = build_kinds();
  return kinds;
}

const ImportKind* find_kind(const std::string& kind) {
  // The loop must bind by reference: the address returned has to point into the static list, not
  // at a loop copy.
  for (const auto& k : import_kinds())
    if (k.kind == kind) return &k;
  return nullptr;
}

std::map<std::string, std::string> header_keys(const ImportKind& k) {
  // These apply to every kind alike, even one whose rows have no use for the field.
  static const std::pair<const char*, const char*> aliases[] = {
      {"组别", "group_name"},        {"生产组", "group_name"},      {"小组", "group_name"},
      {"组", "group_name"},          {"村民小组", "group_name"},    {"村民小组名称", "group_name"},
      {"户籍号", "household_no"},    {"户主姓名", "head_name"},     {"出生年月", "birth_date"},
      {"在世/去世", "life_status"},  {"生存状态", "life_status"},   {"空挂", "is_vacant"},
      {"是否空挂", "is_vacant"},     {"是否空挂户", "is_vacant"},   {"人户分离标记", "is_separated"},
      {"是否人户分离", "is_separated"}};
  std::map<std::string, std::string> out;
  // emplace keeps the first entry for a text, so the order of the three loops sets the priority:
  // template, then export columns, then aliases.
  for (const auto& c : k.template_columns) {
    out.emplace(c.header, c.key);
    // Lets a header cell hold the field key itself, such as id_card.
    out.emplace(c.key, c.key);
  }
  for (const auto& c : k.export_columns) out.emplace(c.header, c.key);
  for (const auto& [text, key] : aliases) out.emplace(text, key);
  return out;
}

// Fields listed here are rounded by num::money before storing. A new money column left out would
// keep its raw cell text.
bool is_amount(const std::string& field) {
  return field == "monthly_amount" || field == "subsidy_amount" || field == "nursing_amount" ||
         field == "living_amount";
}

// The rice fields are areas too, though their names do not say so, hence a list instead of a
// suffix test.
bool is_area(const std::string& field) {
  return field == "land_area" || field == "plant_area" || field == "early_rice" || field == "middle_rice" ||
         field == "late_rice" || field == "ratoon_rice";
}

// Full names pass through unchanged, so applying this twice gives the same result: 预备 becomes
// 预备党员, which then stays. Unknown texts also pass, subject later to the column width check.
std::string party_status_of(const std::string& s) {
  if (s.empty() || s == "正式") return "正式党员";
  if (s == "预备") return "预备党员";
  if (s == "积极分子" || s == "发展对象") return "入党积极分子";
  return s;
}

std::string onecard_status_of(const std::string& s) { return s.empty() ? "正常" : s == "未发卡" ? "未登记" : s; }

std::string meaning(const ImportKind& k, const std::string& field, const std::string& text) {
  // Matches by suffix, as the normaliser does, so birth_date, join_date and the like need no list.
  // A new field ending in "date" is read as a date in both places.
  if (text::ends_with(field, "date")) {
    try {
      // The header argument is empty because a failure's message is dropped here; the normaliser
      // passes the real header for its refusal.
      json d = sheets::date_value(text, "");
      return d.is_string() ? d.get<std::string>() : "";
    } catch (const std::runtime_error&) {
      return text;  // unreadable: the row is refused
    }
  }
  if (field == "is_vacant" || field == "is_separated") return std::to_string(sheets::yes_no(text));
  // The status and gender rules are tied to a kind because the normaliser applies them only there:
  // a veteran's gender, for example, is stored as written and must be compared that way.
  if (k.kind == "veterans" && field == "service_status") return special::normalize_veteran_status(text);
  if (k.kind == "party_members" && field == "party_status") return party_status_of(text);
  if (k.kind == "residents" && field == "gender") return sheets::gender_of(text);
  if (k.kind == "residents" && field == "life_status") return sheets::life_status_of(text);
  if (k.kind == "head_onecards" && field == "status") return onecard_status_of(text);
  // Amounts and areas also leave here as plain text, without rounding.
  return text;
}

}  // namespace velso::api::compare_import
