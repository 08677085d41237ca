// CIVIL_META, the register tables in both dialects and the special-registry
// entries of the five kinds with their body models.
#include <map>

#include "api/modules/civil/civil.hpp"
#include "api/registry/special.hpp"
#include "api/schema/columns.hpp"
#include "api/schema/schema.hpp"
#include "util/text.hpp"

namespace velso::api::civil {

namespace {

// Describes the five civil registers and derives the rest from that description: the CREATE TABLE
// statements for MySQL and SQLite, the request body models and the entries of the special
// registry. civil_meta is the source, and column_forms supplies the SQL type of each field it
// names. The body models take their fields from the declared schema instead, so a new column has
// to be known in both places. ensure_civil_tables may be called repeatedly, and the route handlers
// do so before they touch a register.
struct ColumnForm {
  const char* mysql;
  const char* sqlite;
};

// Column forms of every stored field.
const std::map<std::string, ColumnForm>& column_forms() {
  // Every name in the fields of civil_meta needs an entry here. The lookup uses at(), which throws
  // for an unknown name, and ensure_civil_tables swallows that, so the table would be left
  // uncreated without a message.
  static const std::map<std::string, ColumnForm> forms = {
      {"resident_id", {"INT UNSIGNED NULL", "INTEGER"}},
      {"household_id", {"INT UNSIGNED NULL", "INTEGER"}},
      {"name", {"VARCHAR(50) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
      {"head_name", {"VARCHAR(50) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
      {"id_card",
       {"VARCHAR(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
      {"phone", {"VARCHAR(32) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
      {"gender", {"VARCHAR(10) NOT NULL DEFAULT '未知'", "TEXT NOT NULL DEFAULT '未知'"}},
      {"certificate_no", {"VARCHAR(64) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
      {"reason", {"VARCHAR(255) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
      {"guardian", {"VARCHAR(64) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
      {"care_level", {"VARCHAR(32) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
      {"care_info", {"VARCHAR(255) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
      {"cert_date", {"DATE NULL", "TEXT NULL"}},
      {"address", {"VARCHAR(255) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
      {"remark", {"VARCHAR(255) NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"}},
  };
  return forms;
}

std::string mysql_create(const CivilMeta& m) {
  // IF NOT EXISTS leaves a table that is already there as it is; a changed column form does not
  // reach it through this statement.
  std::string sql = "CREATE TABLE IF NOT EXISTS `" + m.kind + "` (`id` INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY";
  for (const auto& f : m.fields) sql += ", `" + f + "` " + column_forms().at(f).mysql;
  sql += ", `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"
         ", `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP";
  // One row for each linked record: two_daughter_households gets the key uk_household on
  // household_id. MySQL lets several NULL links stand side by side under such a key.
  sql += ", UNIQUE KEY `uk_" + m.link + "` (`" + m.link_column() + "`)";
  return sql + ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

// Stamps in local time, as the base tables of the single-machine database keep them.
std::string sqlite_create(const CivilMeta& m) {
  // Unlike the MySQL form, this one has neither a unique key on the link nor an automatic renewal
  // of updated_at. The add and update handlers take care of both.
  std::string sql = "CREATE TABLE IF NOT EXISTS " + m.kind + " (id INTEGER PRIMARY KEY AUTOINCREMENT";
  for (const auto& f : m.fields) sql += ", " + f + " " + column_forms().at(f).sqlite;
  return sql + ", created_at TEXT DEFAULT (datetime('now','localtime')), updated_at TEXT DEFAULT "
               "(datetime('now','localtime')))";
}

// The registers share their columns' widths: each field is made from the
// first register that holds its column.
http::Field column(const char* name) {
  // The search order decides which register defines a shared column: name comes from
  // only_children, reason from unsupported_children and care_level from shinen_elderly.
  // shidu_elderly is not searched because only_children has all its columns.
  for (const char* table : {"only_children", "unsupported_children", "shinen_elderly", "two_daughter_households"})
    if (schema::find_column(table, name)) return schema::field(table, name);
  return schema::field("only_children", name);  // an undeclared column is refused there
}

std::vector<http::Field> text_fields(std::initializer_list<const char*> names) {
  std::vector<http::Field> out;
  // The empty default lets a body leave the field out and still satisfy the NOT NULL text columns.
  for (const char* n : names) out.push_back(column(n).dflt(""));
  return out;
}

// CivilResidentIn: every resident kind accepts all of these.
http::Model resident_model() {
  // A blank link is turned into null here, so the model lets it through and the add handler
  // answers with its own message about choosing a resident.
  std::vector<http::Field> f = {schema::field("only_children", "resident_id").blank_to_null()};
  for (auto& t : text_fields({"name", "id_card", "phone"})) f.push_back(std::move(t));
  f.push_back(column("gender").dflt("未知"));
  for (auto& t : text_fields({"certificate_no", "reason", "guardian", "care_level", "care_info", "address", "remark"}))
    f.push_back(std::move(t));
  f.push_back(column("cert_date").blank_to_null());
  return http::Model("CivilResidentIn", std::move(f));
}

// CivilHouseholdIn.
http::Model household_model() {
  // All fields come from two_daughter_households, the one register in civil_meta that links to
  // households. Another household register with further columns would need them added here.
  std::vector<http::Field> f = {schema::field("two_daughter_households", "household_id").blank_to_null()};
  for (const char* n : {"head_name", "id_card", "phone", "address", "remark"})
    f.push_back(schema::field("two_daughter_households", n).dflt(""));
  f.push_back(schema::field("two_daughter_households", "cert_date").blank_to_null());
  return http::Model("CivilHouseholdIn", std::move(f));
}

}  // namespace

const std::vector<CivilMeta>& civil_meta() {
  // kind serves as table name, route segment and registry key, and the names are joined into SQL
  // as they stand, so they must be plain identifiers. The order of fields sets the column order of
  // a new table and of the INSERT. The search columns have to be among the fields, and the link
  // column must be there too, or an add would not store its link.
  static const std::vector<CivilMeta> meta = {
      {"only_children",
       "独生子女",
       "resident",
       {"name", "id_card", "phone", "certificate_no", "address"},
       {"resident_id", "name", "id_card", "phone", "gender", "certificate_no", "cert_date", "address", "remark"}},
      {"two_daughter_households",
       "二女户",
       "household",
       {"head_name", "id_card", "phone", "address"},
       {"household_id", "head_name", "id_card", "phone", "cert_date", "address", "remark"}},
      {"unsupported_children",
       "事实无人抚养",
       "resident",
       {"name", "id_card", "phone", "reason", "guardian", "address"},
       {"resident_id", "name", "id_card", "phone", "gender", "reason", "guardian", "cert_date", "address", "remark"}},
      {"shidu_elderly",
       "失独老人",
       "resident",
       {"name", "id_card", "phone", "address"},
       {"resident_id", "name", "id_card", "phone", "gender", "cert_date", "address", "remark"}},
      {"shinen_elderly",
       "失能老人",
       "resident",
       {"name", "id_card", "phone", "care_level", "address"},
       {"resident_id", "name", "id_card", "phone", "gender", "care_level", "care_info", "cert_date", "address",
        "remark"}},
  };
  return meta;
}

const std::vector<std::string>& cert_cats() {
  static const std::vector<std::string> cats = {"身份证", "户口本", "残疾证", "低保证", "特困证", "一卡通", "其他证件", "其他"};
  return cats;
}

void ensure_civil_tables(db::Connection& c) {
  for (const auto& m : civil_meta()) {
    // The try stands inside the loop so that one table that cannot be made does not keep the
    // others from being made.
    try {
      schema::ensure_table(c, m.kind, mysql_create(m), sqlite_create(m));
    } catch (const std::exception&) {
      // a table that still cannot be read makes its routes fail
    }
  }
}

void add_special_kinds(SpecialRegistry& registry) {
  // Built on the first call and then copied into each kind, so the four resident registers start
  // from the same definition.
  static const http::Model resident_in = resident_model();
  static const http::Model household_in = household_model();
  for (const auto& m : civil_meta()) {
    SpecialKind k;
    // Table and kind are the same name here; the handlers build their SQL from table and their log
    // entries from kind.
    k.kind = k.table = m.kind;
    k.label = m.label;
    k.search = m.search;
    k.model = m.links_resident() ? resident_in : household_in;
    k.fields = m.fields;
    k.mask = true;
    // Follows the link, because household registers have a head_name column and no name.
    k.detail_field = m.links_resident() ? "name" : "head_name";
    k.civil_link = m.link;
    k.link_column = m.link_column();
    registry.add(std::move(k));
  }
}

}  // namespace velso::api::civil
