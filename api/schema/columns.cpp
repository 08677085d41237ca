// The declaration of every column of the database (the schema file's
// tables and those the modules make), and the checks made of it.
#include "api/schema/columns.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "storage/upload_files.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::schema {

namespace {

// ---- the kinds of columns, as MySQL holds them ----

ColumnType text(size_t chars) { return {ColumnKind::text, chars}; }
// TEXT: 65,535 bytes; chars is the routes' bound when they write it.
ColumnType long_text(size_t chars = 65535) { return {ColumnKind::text, chars, 65535}; }
// MEDIUMTEXT: 16,777,215 bytes.
ColumnType medium_text(size_t chars = 16777215) { return {ColumnKind::text, chars, 16777215}; }
// Both bounds are inclusive. They are held as long long because the unsigned 32-bit maximum does
// not fit an int.
ColumnType integer(long long min, long long max, bool flag = false) {
  ColumnType t{ColumnKind::integer};
  t.min = min;
  t.max = max;
  t.flag = flag;
  return t;
}
ColumnType i8() { return integer(-128, 127); }
// Same range as i8(). The flag mark makes field() offer a boolean in the body; the checks of
// misfit() still go by the number range.
ColumnType flag() { return integer(-128, 127, true); }
ColumnType i32() { return integer(std::numeric_limits<int>::min(), std::numeric_limits<int>::max()); }
// The id columns use this, while many columns that refer to them are i32(). A value must fit the
// column it is written to, so check against that one.
ColumnType u32() { return integer(0, 4294967295LL); }
ColumnType i64() { return integer(std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()); }
// limit is the largest magnitude the column holds, used for both signs. places is the number of
// decimals a value is rounded to before it is compared with the limit.
ColumnType decimal(int places, double limit) {
  ColumnType t{ColumnKind::decimal};
  t.places = places;
  t.limit = limit;
  return t;
}
// DECIMAL(12,2) yuan, DECIMAL(16,6) mu, DECIMAL(10,7) degrees.
ColumnType money() { return decimal(num::kMoneyPlaces, 9999999999.99); }
ColumnType area() { return decimal(num::kAreaPlaces, 9999999999.999999); }
// The limit is what the column can store, not the range of a latitude or longitude: 500 passes
// this check.
ColumnType coordinate() { return decimal(num::kCoordinatePlaces, 999.9999999); }
// A file name of the upload folder as an upload makes it (storage/upload_files.hpp).
ColumnType stored_file_name() {
  // The length is checked first and the form after it, see misfit_text(). attachments.stored_name
  // is the one column declared this way.
  ColumnType t = text(255);
  t.form = storage::generated_upload_name;
  t.form_why = "不是系统生成的文件名";
  return t;
}
// Dates and times carry no bounds of their own; parse_date() and valid_stamp() decide what fits.
ColumnType date() { return {ColumnKind::date}; }
ColumnType datetime() { return {ColumnKind::datetime}; }

// The entries below are filled by position, so the order of these members matters. An entry may
// leave out the label, which then is "".
struct Declared {
  const char* name;
  ColumnType type;
  // field() hands this to the range check of integer and decimal fields. On a text or date column
  // it has no effect there.
  const char* label = "";
};
struct TableColumns {
  const char* table;
  std::vector<Declared> columns;
};

// Texts bound as the routes that write them bound them, never past what
// the column holds; labels where a refusal may name the column.
const std::vector<TableColumns>& declared() {
  // Built on the first call and kept for the whole run; C++ guards this initialization against
  // concurrent first calls. A text(n) column is bound in characters, the longer kinds in bytes as
  // well. The 16,000 characters of notices.content take at most 64,000 bytes in UTF-8, so its
  // character bound refuses a text before the 65,535 bytes are reached.
  static const std::vector<TableColumns> tables = {
    {"app_settings",
     {{"k", text(64)}, {"v", long_text()}}},
    {"attachments",
     {{"id", u32()}, {"entity_type", text(16)}, {"entity_id", i32()}, {"category", text(64)}, {"file_name", text(255)},
      {"stored_name", stored_file_name()}, {"mime_type", text(100)}, {"file_size", i64()}, {"user_id", i32()},
      {"remark", text(255)}, {"created_at", datetime()}}},
    {"auth_throttle",
     {{"k", text(191)}, {"wrong", i32()}, {"until_ms", i64()}, {"seen_ms", i64()}}},
    {"change_logs",
     {{"id", u32()}, {"entity_type", text(16)}, {"entity_id", i32()}, {"action", text(32)}, {"field_name", text(64)},
      {"old_value", text(500)}, {"new_value", text(500)}, {"detail", text(500)}, {"user_id", i32()},
      {"created_at", datetime()}}},
    {"change_marks",
     {{"name", text(64)}, {"slot", i32()}, {"n", i64()}}},
    {"committee_members",
     {{"id", u32()}, {"resident_id", u32(), "居民ID"}, {"name", text(50)}, {"id_card", text(32)}, {"phone", text(30)},
      {"gender", text(10)}, {"role_title", text(50)}, {"duty_desc", text(255)}, {"grid_id", u32(), "网格ID"},
      {"team_type", text(20)}, {"term_start", date()}, {"term_end", date()}, {"is_current", flag()},
      {"address", text(255)}, {"remark", text(255)}, {"sort_order", i32(), "排序"}, {"created_at", datetime()},
      {"updated_at", datetime()}}},
    {"dibao_households",
     {{"id", u32()}, {"household_id", i32(), "户籍户ID"}, {"head_name", text(64)}, {"id_card", text(32)},
      {"phone", text(32)}, {"member_count", i32(), "保障人数"}, {"category", text(64)},
      {"monthly_amount", money(), "月保障金"}, {"start_date", date()}, {"address", text(255)}, {"remark", text(1000)}}},
    {"disabled_persons",
     {{"id", u32()}, {"resident_id", i32(), "居民ID"}, {"name", text(64)}, {"id_card", text(32)}, {"phone", text(32)},
      {"gender", text(8)}, {"disability_type", text(64)}, {"disability_level", text(32)}, {"certificate_no", text(64)},
      {"nursing_amount", money(), "护理补贴"}, {"living_amount", money(), "生活补贴"}, {"address", text(255)},
      {"remark", text(1000)}}},
    {"disputes",
     {{"id", u32()}, {"title", text(200)}, {"category", text(64)}, {"content", long_text(16000)}, {"status", text(32)},
      {"household_id", i32(), "户籍户ID"}, {"resident_id", i32(), "居民ID"}, {"grid_id", i32(), "网格ID"},
      {"contact_name", text(64)}, {"contact_phone", text(32)}, {"handler_name", text(64)}, {"result", text(2000)},
      {"remark", text(1000)}, {"occur_date", date()}, {"close_date", date()}, {"user_id", i32()},
      {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"farm_plantings",
     {{"id", u32()}, {"plot_id", u32()}, {"planter_name", text(120)}, {"area", area(), "种植面积"},
      {"early_rice", area(), "早稻"}, {"middle_rice", area(), "中稻"}, {"late_rice", area(), "晚稻"},
      {"ratoon_rice", area(), "再生稻"}, {"remark", text(255)}, {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"farm_plots",
     {{"id", u32()}, {"village", text(64)}, {"group_name", text(64)}, {"household", text(120)}, {"id_card", text(32)},
      {"land_area", area(), "耕地数量"}, {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"farm_subsidies",
     {{"id", u32()}, {"household_id", i32(), "户籍户ID"}, {"year", i32(), "年度"}, {"village", text(64)},
      {"group_name", text(64)}, {"household_name", text(64)}, {"id_card", text(32)}, {"phone", text(32)},
      {"land_area", area(), "耕地数量"}, {"plant_area", area(), "种植面积"}, {"early_rice", area(), "早稻"},
      {"middle_rice", area(), "中稻"}, {"late_rice", area(), "晚稻"}, {"ratoon_rice", area(), "再生稻"},
      {"planter_name", text(255)}, {"subsidy_amount", money(), "补贴金额"}, {"remark", text(1000)}}},
    {"grids",
     {{"id", u32()}, {"name", text(64)}, {"code", text(32)}, {"buildings", text(2000)},
      {"leader_user_id", i32(), "网格长账号"}, {"leader_name", text(64)}, {"phone", text(32)}, {"remark", text(1000)},
      {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"grid_buildings",
     {{"grid_id", i32()}, {"building", text(64)}}},
    {"grid_staff",
     {{"id", u32()}, {"grid_id", i32()}, {"user_id", i32(), "账号"}, {"is_leader", flag()}}},
    {"head_onecards",
     {{"id", u32()}, {"household_id", i32(), "户籍户ID"}, {"resident_id", i32(), "居民ID"}, {"group_name", text(64)},
      {"head_name", text(64)}, {"id_card", text(32)}, {"phone", text(32)}, {"card_no", text(64)},
      {"bank_name", text(100)}, {"bank_account", text(64)}, {"issue_date", date()}, {"status", text(32)},
      {"remark", text(1000)}, {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"households",
     {{"id", u32()}, {"house_id", i32(), "房屋ID"}, {"household_no", text(64)}, {"head_name", text(64)},
      {"land_area", area(), "户主耕地面积"}, {"remark", text(1000)}, {"group_id", i32(), "村民小组ID"},
      {"actual_address", text(255)}, {"is_vacant", flag()}, {"is_separated", flag()}, {"deleted_at", datetime()},
      {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"houses",
     {{"id", u32()}, {"building", text(64)}, {"unit", text(32)}, {"room_no", text(64)}, {"address", text(255)},
      {"remark", text(1000)}, {"lat", coordinate(), "纬度"}, {"lng", coordinate(), "经度"}}},
    {"id_documents",
     {{"id", u32()}, {"resident_id", i32()}, {"doc_type", text(32)}, {"doc_no", text(64)}, {"file_name", text(255)},
      {"stored_name", text(255)}, {"remark", text(500)}, {"created_at", datetime()}}},
    {"ledger_records",
     {{"id", u32()}, {"type", text(10)}, {"category", text(64)}, {"amount", money(), "金额"}, {"record_date", date()},
      {"note", text(255)}, {"created_by", u32()}, {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"notices",
     {{"id", u32()}, {"title", text(200)}, {"content", long_text(16000)}, {"is_pinned", flag()},
      {"status", i8(), "状态"}, {"user_id", i32()}, {"created_at", datetime()}}},
    {"only_children",
     {{"id", u32()}, {"resident_id", u32(), "居民ID"}, {"name", text(50)}, {"id_card", text(32)}, {"phone", text(32)},
      {"gender", text(10)}, {"certificate_no", text(64)}, {"cert_date", date()}, {"address", text(255)},
      {"remark", text(255)}, {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"op_logs",
     {{"id", u32()}, {"user_id", i32()}, {"action", text(32)}, {"target_type", text(32)}, {"target_id", i32()},
      {"detail", text(500)}, {"created_at", datetime()}}},
    {"party_branches",
     {{"id", u32()}, {"name", text(100)}, {"code", text(30)}, {"secretary_name", text(50)}, {"phone", text(30)},
      {"address", text(255)}, {"remark", text(255)}, {"sort_order", i32(), "排序"}, {"created_at", datetime()},
      {"updated_at", datetime()}}},
    {"party_excellent_awards",
     {{"id", u32()}, {"party_member_id", u32(), "党员ID"}, {"resident_id", u32(), "居民ID"}, {"name", text(50)},
      {"id_card", text(32)}, {"party_branch", text(100)}, {"award_year", i32(), "评选年度"}, {"award_title", text(100)},
      {"award_level", text(50)}, {"award_date", date()}, {"remark", text(255)}, {"created_at", datetime()},
      {"updated_at", datetime()}}},
    {"party_members",
     {{"id", u32()}, {"resident_id", i32(), "居民ID"}, {"name", text(64)}, {"id_card", text(32)}, {"phone", text(32)},
      {"gender", text(8)}, {"party_branch", text(100)}, {"join_date", date()}, {"party_status", text(32)},
      {"duty", text(100)}, {"address", text(255)}, {"remark", text(1000)}, {"party_branch_id", i32(), "党支部ID"},
      {"apply_date", date()}, {"activist_date", date()}, {"probation_date", date()}, {"confirmation_date", date()},
      {"introducer", text(100)}}},
    {"reimburse_categories",
     {{"id", u32()}, {"name", text(64)}, {"require_project", flag()}, {"created_by", u32()},
      {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"reimburse_records",
     {{"id", u32()}, {"created_by", u32()}, {"status", text(20)}, {"occur_date", date()}, {"category", text(64)},
      {"amount", money(), "金额"}, {"summary", text(255)}, {"note", text(255)}, {"project_id", u32()},
      {"is_bundle", flag()}, {"parent_id", u32()}, {"registered_at", date()}, {"invoiced_at", date()},
      {"counted_at", date()}, {"claimed_at", date()}, {"paid_at", date()}, {"created_at", datetime()},
      {"updated_at", datetime()}}},
    {"residents",
     {{"id", u32()}, {"household_id", i32(), "户籍户ID"}, {"name", text(64)}, {"id_card", text(32)}, {"phone", text(32)},
      {"gender", text(8)}, {"birth_date", date()}, {"relation", text(32)}, {"ethnicity", text(32)},
      {"education", text(32)}, {"identity_info", text(255)}, {"work_info", text(255)}, {"remark", text(1000)},
      {"life_status", text(16)}, {"death_date", date()}, {"death_cause", text(255)}, {"death_remark", text(500)},
      {"last_household_id", i32(), "去世时所在户"}, {"deleted_at", datetime()}, {"created_at", datetime()},
      {"updated_at", datetime()}}},
    {"resident_benefits",
     {{"id", u32()}, {"resident_id", i32(), "居民ID"}, {"household_id", i32(), "户籍户ID"}, {"id_card", text(32)},
      {"name", text(64)}, {"benefit_type", text(32)}, {"benefit_label", text(64)}, {"category", text(255)},
      {"amount", money(), "金额"}, {"unit", text(16)}, {"start_date", date()}, {"end_date", date()},
      {"year", i32(), "年度"}, {"source", text(16)}, {"source_ref", text(100)}, {"remark", text(1000)},
      {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"resident_links",
     {{"id", u32()}, {"resident_id", i32()}, {"related_id", i32()}, {"relation", text(32)}, {"household_id", i32()},
      {"remark", text(500)}}},
    {"shidu_elderly",
     {{"id", u32()}, {"resident_id", u32(), "居民ID"}, {"name", text(50)}, {"id_card", text(32)}, {"phone", text(32)},
      {"gender", text(10)}, {"cert_date", date()}, {"address", text(255)}, {"remark", text(255)},
      {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"shinen_elderly",
     {{"id", u32()}, {"resident_id", u32(), "居民ID"}, {"name", text(50)}, {"id_card", text(32)}, {"phone", text(32)},
      {"gender", text(10)}, {"care_level", text(32)}, {"care_info", text(255)}, {"cert_date", date()},
      {"address", text(255)}, {"remark", text(255)}, {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"tekun_households",
     {{"id", u32()}, {"household_id", i32(), "户籍户ID"}, {"head_name", text(64)}, {"id_card", text(32)},
      {"phone", text(32)}, {"support_type", text(64)}, {"monthly_amount", money(), "月救助金"}, {"start_date", date()},
      {"address", text(255)}, {"remark", text(1000)}}},
    {"two_daughter_households",
     {{"id", u32()}, {"household_id", u32(), "户籍户ID"}, {"head_name", text(50)}, {"id_card", text(32)},
      {"phone", text(32)}, {"cert_date", date()}, {"address", text(255)}, {"remark", text(255)},
      {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"unsupported_children",
     {{"id", u32()}, {"resident_id", u32(), "居民ID"}, {"name", text(50)}, {"id_card", text(32)}, {"phone", text(32)},
      {"gender", text(10)}, {"reason", text(255)}, {"guardian", text(64)}, {"cert_date", date()},
      {"address", text(255)}, {"remark", text(255)}, {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"users",
     {{"id", u32()}, {"username", text(64)}, {"password_hash", text(255)}, {"display_name", text(64)},
      {"role", text(16)}, {"status", i8(), "状态"}, {"created_at", datetime()}, {"committee_member_id", u32(), "绑定村干部"},
      {"is_reimburse_clerk", flag()}, {"portal_pin_hash", text(255)}, {"password_changed_ms", i64(), "密码修改时间（毫秒）"},
      {"token_generation", i64(), "令牌代次"}, {"pin_generation", i64(), "二次密码代次"}}},
    {"veterans",
     {{"id", u32()}, {"resident_id", i32(), "居民ID"}, {"name", text(64)}, {"id_card", text(32)}, {"phone", text(32)},
      {"gender", text(8)}, {"service_status", text(20)}, {"enlist_date", date()}, {"discharge_date", date()},
      {"military_type", text(64)}, {"rank_title", text(64)}, {"disability_level", text(32)}, {"merit_info", text(500)},
      {"address", text(255)}, {"remark", text(1000)}}},
    {"village_docs",
     {{"id", u32()}, {"kind", text(16)}, {"template_key", text(40)}, {"title", text(200)}, {"doc_no", text(64)},
      {"party_name", text(80)}, {"id_card", text(32)}, {"body_text", medium_text(100000)},
      {"fields_json", long_text()}, {"status", text(16)}, {"doc_date", date()}, {"use_seal", flag()},
      {"resident_id", u32()}, {"created_by", u32()}, {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"village_doc_numbers",
     {{"seq_key", text(40)}, {"last_no", i64()}}},
    {"village_doc_templates",
     {{"id", u32()}, {"title", text(200)}, {"prefix", text(16)}, {"body_text", medium_text(100000)},
      {"fields_json", long_text()}, {"created_by", u32()}, {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"village_groups",
     {{"id", u32()}, {"name", text(64)}, {"code", text(32)}, {"sort_order", i32(), "排序"}, {"leader_name", text(64)},
      {"phone", text(32)}, {"remark", text(1000)}, {"created_at", datetime()}, {"updated_at", datetime()}}},
    {"visit_records",
     {{"id", u32()}, {"household_id", i32(), "户籍户ID"}, {"resident_id", i32(), "居民ID"}, {"visit_date", date()},
      {"visit_type", text(32)}, {"reason", text(2000)}, {"result", text(2000)}, {"next_follow_date", date()},
      {"staff_name", text(64)}, {"user_id", i32()}, {"remark", text(1000)}, {"created_at", datetime()},
      {"updated_at", datetime()}}},
    {"write_guards",
     {{"name", text(64)}}},
    {"yibao_insure_row",
     {{"id", u32()}, {"person_id", u32()}, {"row_no", i32()}, {"险种名称", text(128)}, {"人员类型", text(64)},
      {"人员参保状态", text(64)}, {"参保地", text(128)}, {"参保开始时间", text(64)}, {"暂停参保时间", text(64)}, {"参保单位编号", text(64)},
      {"参保单位", text(255)}, {"row_json", medium_text()}}},
    {"yibao_national_insure_row",
     {{"id", u32()}, {"person_id", u32()}, {"row_no", i32()}, {"单位编号", text(64)}, {"单位名称", text(255)},
      {"险种类型", text(128)}, {"统筹区", text(128)}, {"首次参保年月", text(64)}, {"本次参保日期", text(64)}, {"暂停参保日期", text(64)},
      {"人员类型", text(64)}, {"参保状态", text(64)}, {"row_json", medium_text()}}},
    {"yibao_person",
     {{"id", u32()}, {"resident_id", text(64)}, {"name", text(64)}, {"id_card", text(32)}, {"group_name", text(64)},
      {"phone", text(32)}, {"status", text(32)}, {"captured_at", text(32)}, {"updated_at", text(32)},
      {"note", text(255)}}},
    {"yibao_prefs",
     {{"id", i32()}, {"query_url", text(512)}, {"auto_batch", i32()}}},
    {"yibao_resident_fee_row",
     {{"id", u32()}, {"person_id", u32()}, {"row_no", i32()}, {"医保区划", text(128)}, {"乡镇医保区划", text(128)},
      {"基层医保区划", text(128)}, {"人员类别", text(64)}, {"特殊身份", text(64)}, {"缴费状态", text(64)}, {"费款所属期", text(64)},
      {"对应费款所属期起始", text(64)}, {"对应费款所属期结束", text(64)}, {"个人实缴金额", text(64)}, {"财政补助金额", text(64)}, {"其他金额", text(64)},
      {"缴费时间", text(64)}, {"row_json", medium_text()}}},
  };
  return tables;
}

// The flat form of declared(): the columns in their order, and a lookup by joined name. Neither
// changes once built.
struct Catalogue {
  std::vector<Column> all;
  // Holds positions rather than pointers, because the vector moves its elements as it grows.
  std::unordered_map<std::string, size_t> index;  // "table.column"
};

const Catalogue& catalogue() {
  // Built once on first use. find_column() and column() hand out pointers and references into it,
  // which stay valid because nothing is added later.
  static const Catalogue c = [] {
    Catalogue out;
    for (const auto& t : declared())
      for (const auto& d : t.columns) {
        // The size before the push is the position the column is about to get: app_settings.k gets
        // 0, app_settings.v 1 and attachments.id 2. Swapping the two statements would shift each
        // index by one. Should a name be declared twice, emplace() keeps the first position.
        out.index.emplace(std::string(t.table) + "." + d.name, out.all.size());
        out.all.push_back({t.table, d.name, d.type, d.label});
      }
    return out;
  }();
  return c;
}

// Reads exactly n ASCII digits from position from and checks their value against lo and hi, both
// inclusive. Signs and blanks are refused. The callers pass at most 6 digits, so the int cannot
// overflow.
bool digits(std::string_view s, size_t from, size_t n, int lo, int hi) {
  // A text too short for the n digits is refused here, before s[i] reads past its end.
  if (from + n > s.size()) return false;
  int v = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi;
}

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.ffffff".
bool valid_time(std::string_view s) {
  // The size test stands first so that s[2] exists when it is read. "23:59" passes, "24:00" and
  // "8:30" do not.
  if (s.size() < 5 || !digits(s, 0, 2, 0, 23) || s[2] != ':' || !digits(s, 3, 2, 0, 59)) return false;
  if (s.size() == 5) return true;
  // Sizes 6 and 7 are an unfinished seconds part and are refused. Seconds end at 59, so a leap
  // second written as 60 does not pass.
  if (s.size() < 8 || s[5] != ':' || !digits(s, 6, 2, 0, 59)) return false;
  if (s.size() == 8) return true;
  // A fraction has one to six digits, so the size is 10 to 15: "08:30:15.5" passes, "08:30:15."
  // with its 9 characters does not.
  if (s[8] != '.' || s.size() == 9 || s.size() > 15) return false;
  return digits(s, 9, s.size() - 9, 0, 999999);
}

// A date, or a date and a time after a blank or a "T".
bool valid_stamp(std::string_view s) {
  // The size test guards the substr() and the later s[10]. The first ten characters must be a real
  // date for parse_date().
  if (s.size() < 10 || !parse_date(s.substr(0, 10))) return false;
  if (s.size() == 10) return true;
  // "2024-05-17T08:30" passes. A trailing separator fails, as the time is then empty, and so does
  // a zone mark: in "08:30:15Z" the character at position 8 is not a dot.
  return (s[10] == ' ' || s[10] == 'T') && valid_time(s.substr(11));
}

// The common end of the number checks: misfit_text() comes here with a number read from text,
// misfit() with a JSON number or boolean. In a Misfit the flag is true when the value is too large
// for the column and false when it is of the wrong form.
std::optional<Misfit> number_misfit(const Column& c, double d) {
  const ColumnType& t = c.type;
  switch (t.kind) {
    case ColumnKind::integer:
      // 3.0 is accepted as a whole number, 2.5 is not. NaN is unequal to itself and is refused
      // here too; an infinity gets past this line and fails the range below.
      if (d != std::floor(d)) return Misfit{false, "不是整数"};
      if (!(d >= static_cast<double>(t.min) && d <= static_cast<double>(t.max))) return Misfit{true, "超出范围"};
      return std::nullopt;
    case ColumnKind::decimal:
      // Rounding comes before the comparison, so a money value of 9999999999.994 fits as
      // 9999999999.99, while 9999999999.996 rounds up to 10000000000 and is refused. The negated
      // <= also refuses NaN, which a plain > would let through.
      if (!(std::fabs(num::round_decimal(d, t.places)) <= t.limit)) return Misfit{true, "超出范围"};
      return std::nullopt;
    // A number for a text column is measured by the text it turns into. misfit_text() does not
    // come back here for text columns, so the mutual calls end.
    case ColumnKind::text: return misfit_text(c, num::decimal_text(d));
    // Numbers are refused outright, even one like 20240517 that reads as a date.
    case ColumnKind::date: return Misfit{false, "不是有效日期"};
    case ColumnKind::datetime: return Misfit{false, "不是有效时间"};
  }
  return std::nullopt;
}

}  // namespace

// In the order of declaration, table by table.
const std::vector<Column>& columns() { return catalogue().all; }

// Gives nullptr for an undeclared column; use column() where the name must exist. The pointer
// stays valid for the rest of the run.
const Column* find_column(std::string_view table, std::string_view name) {
  const Catalogue& c = catalogue();
  std::string key;
  // The map is keyed by std::string, so the two views are joined into one; reserving first avoids
  // growing the key step by step.
  key.reserve(table.size() + name.size() + 1);
  key.append(table).append(".").append(name);
  auto it = c.index.find(key);
  return it == c.index.end() ? nullptr : &c.all[it->second];
}

const Column& column(std::string_view table, std::string_view name) {
  const Column* c = find_column(table, name);
  // Names passed here are written in the code, so an unknown one is a programming error and ends
  // in an exception instead of an unchecked value.
  if (!c) throw std::logic_error("undeclared column " + std::string(table) + "." + std::string(name));
  return *c;
}

// Follows the rules of number_misfit(): a date or datetime column fits no number at all.
bool fits(const Column& c, double v) { return !number_misfit(c, v); }

// Turns a column into a request body field with the column's own bounds, so that routes and
// database agree on them. An empty field_name means the body uses the column's name. Throws
// logic_error for an undeclared column and for a datetime column.
http::Field field(std::string_view table, std::string_view name, std::string field_name) {
  const Column& c = column(table, name);
  // n is moved from in the cases below; each of them returns, so it is used once.
  std::string n = field_name.empty() ? std::string(name) : std::move(field_name);
  const ColumnType& t = c.type;
  switch (t.kind) {
    // The field carries the character bound alone. A byte bound or a required form is checked by
    // misfit_text().
    case ColumnKind::text: return http::F::str(std::move(n)).max_length(t.chars);
    case ColumnKind::integer:
      // Tested before the range, since a flag column is an integer column too and would otherwise
      // become a number field.
      if (t.flag) return http::F::boolean(std::move(n));
      return http::F::integer(std::move(n))
          .within(static_cast<double>(t.min), static_cast<double>(t.max), std::string(c.label));
    case ColumnKind::decimal:
      // The limit is symmetric, so the field accepts negative amounts; a route that wants none has
      // to add its own lower bound.
      return http::F::number(std::move(n)).places(t.places).within(-t.limit, t.limit, std::string(c.label));
    case ColumnKind::date: return http::F::date(std::move(n));
    // Leaves the switch for the throw below: datetime columns are not offered as body fields.
    case ColumnKind::datetime: break;
  }
  throw std::logic_error("no body field writes " + std::string(table) + "." + std::string(name));
}

// The fields keep the order of names and take the columns' own names. One undeclared or datetime
// column makes the whole call throw.
std::vector<http::Field> fields(std::string_view table, std::initializer_list<std::string_view> names) {
  std::vector<http::Field> out;
  for (std::string_view n : names) out.push_back(field(table, n));
  return out;
}

// Checks a text against any kind of column, as a value may arrive as text for a number or date
// column. nullopt means it fits; otherwise the Misfit says why not.
std::optional<Misfit> misfit_text(const Column& c, std::string_view s) {
  const ColumnType& t = c.type;
  switch (t.kind) {
    case ColumnKind::text:
      // A byte bound of 0 means there is none. Characters and bytes differ: 21,846 Chinese
      // characters of 3 bytes each are 65,538 bytes, too many for TEXT although the default
      // character bound of 65,535 is far off.
      if (t.bytes && s.size() > t.bytes) return Misfit{true, "超过 " + std::to_string(t.bytes) + " 字节"};
      // A text of no more bytes than the bound has no more characters either.
      if (s.size() > t.chars && text::utf8_length(s) > t.chars)
        return Misfit{true, "超过 " + std::to_string(t.chars) + " 个字符"};
      // Runs after the length checks, so an overlong name is reported as too long and not as
      // malformed. Columns without a form skip it.
      if (t.form && !t.form(s)) return Misfit{false, std::string(t.form_why)};
      return std::nullopt;
    case ColumnKind::integer:
    case ColumnKind::decimal: {
      // Text for a number column must first read as a number and then meets the same rules as a
      // number: "12.5" is refused for an integer column by number_misfit().
      auto d = num::read_decimal(s);
      if (!d) return Misfit{false, "不是数值"};
      return number_misfit(c, *d);
    }
    case ColumnKind::date:
      // Ten characters must be a date; a longer text may add a time, so "2024-05-17 08:30" is
      // accepted for a date column as well. Shorter texts fail in valid_stamp().
      if (s.size() == 10 ? parse_date(s).has_value() : valid_stamp(s)) return std::nullopt;
      return Misfit{false, "不是有效日期"};
    case ColumnKind::datetime:
      // A bare date is accepted for a datetime column too.
      if (valid_stamp(s)) return std::nullopt;
      return Misfit{false, "不是有效时间"};
  }
  return std::nullopt;
}

// Picks the check by the JSON type of the value. The order matters for numbers: whole ones are
// handled before floats, so that they can be compared exactly.
std::optional<Misfit> misfit(const Column& c, const json& v) {
  // Null fits each column here; whether a column may be null is not part of its declaration.
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return misfit_text(c, v.get_ref<const std::string&>());
  // true is checked as 1 and false as 0, so a boolean fits flag and other number columns but not a
  // date.
  if (v.is_boolean()) return number_misfit(c, v.get<bool>() ? 1 : 0);
  if (v.is_number_integer()) {
    // Compared as long long, without a detour through double: above 2 to the power of 53 a double
    // skips whole numbers, and 9007199254740993 would turn into 9007199254740992.
    const long long n = v.get<long long>();
    if (c.type.kind == ColumnKind::integer)
      return n >= c.type.min && n <= c.type.max ? std::nullopt : std::optional<Misfit>(Misfit{true, "超出范围"});
    // Measured by its plain digits, so 12345 needs a column of at least five characters.
    if (c.type.kind == ColumnKind::text) return misfit_text(c, std::to_string(n));
    return number_misfit(c, static_cast<double>(n));
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<unsigned long long>();
    if (c.type.kind == ColumnKind::integer)
      return n <= static_cast<unsigned long long>(c.type.max) ? std::nullopt
                                                              : std::optional<Misfit>(Misfit{true, "超出范围"});
    if (c.type.kind == ColumnKind::text) return misfit_text(c, std::to_string(n));
    return number_misfit(c, static_cast<double>(n));
  }
  if (v.is_number_float()) return number_misfit(c, v.get<double>());
  // What is left are arrays and objects. They are measured by their compact JSON text: [1,2]
  // counts as five characters in a text column and is no number or date in the others.
  return misfit_text(c, v.dump());
}

}  // namespace velso::schema
