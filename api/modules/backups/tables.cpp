// The database's own tables and columns, and the order backups keep them in.
#include <algorithm>
#include <functional>
#include <set>

#include "api/core/user_columns.hpp"
#include "api/modules/backups/internal.hpp"
#include "api/modules/civil/civil.hpp"
#include "api/modules/docs/internal.hpp"
#include "api/modules/farm/farm.hpp"
#include "api/modules/onecards/onecards.hpp"
#include "api/modules/party.hpp"
#include "api/modules/portal/internal.hpp"
#include "api/modules/rosters/rosters.hpp"
#include "api/modules/yibao/yibao_store.hpp"
#include "api/registry/doorplate.hpp"
#include "api/registry/households.hpp"
#include "api/registry/special.hpp"
#include "util/text.hpp"

namespace velso::api::backups {

// The views point at string literals and the vector is static, so both stay valid for the whole
// run. The order matters, as in_dump_order puts these names first. A table missing here is still
// carried, after the listed ones.
const std::vector<std::string_view>& dump_tables() {
  static const std::vector<std::string_view> tables = {
      "users", "houses", "households", "residents", "veterans", "party_members", "party_branches",
      "party_excellent_awards", "committee_members", "resident_benefits", "resident_links", "dibao_households",
      "tekun_households", "disabled_persons", "visit_records", "change_logs", "attachments", "op_logs", "grids",
      "grid_buildings", "grid_staff", "disputes", "app_settings", "notices", "village_groups", "head_onecards",
      "farm_plots", "farm_plantings", "farm_subsidies", "village_docs", "village_doc_templates", "id_documents",
      "only_children", "two_daughter_households", "unsupported_children", "shidu_elderly", "shinen_elderly",
      "ledger_records", "reimburse_categories", "reimburse_records"};
  return tables;
}

bool TableInfo::has_column(std::string_view c) const {
  return std::find(columns.begin(), columns.end(), c) != columns.end();
}

// A backtick inside the name is doubled so that it cannot end the quoting: a`b becomes `a``b`.
// SQLite accepts this MySQL style of quoting too.
std::string quote_ident(std::string_view name) {
  std::string out = "`";
  for (char ch : name) {
    if (ch == '`') out += '`';
    out += ch;
  }
  return out + "`";
}

namespace {

// Tables of the program's own upkeep, no records: a backup neither takes
// them nor does a restore wipe them (the writers' guard rows, the device
// tokens, the account-wide count of wrong passwords and the change counters).
bool kept_out(const std::string& name) {
  return name == "write_guards" || name == "login_devices" || name == "login_account_tries" ||
         name == "change_marks";
}

std::vector<TableInfo> sqlite_tables(Connection& c) {
  std::vector<TableInfo> out;
  for (const auto& row : c.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid")) {
    std::string name = db::text_of(row, "name");
    // Names starting with "sqlite_" are SQLite's own, such as sqlite_sequence, and cannot be
    // created like ordinary tables.
    if (name.empty() || text::starts_with(name, "sqlite_") || kept_out(name)) continue;
    TableInfo t{name, {}, {}};
    for (const auto& col : c.query("SELECT name FROM pragma_table_info(%s)", {name}))
      t.columns.push_back(db::text_of(col, "name"));
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<TableInfo> mysql_tables(Connection& c) {
  std::vector<TableInfo> out;
  for (const auto& row : c.query("SHOW FULL TABLES")) {
    auto it = row.begin();
    if (it == row.end() || !it->is_string()) continue;
    std::string type = row.size() > 1 ? (++row.begin())->get<std::string>() : "BASE TABLE";
    // SHOW FULL TABLES lists views as well. They hold no rows of their own, so only base tables
    // are kept.
    if (type == "BASE TABLE" && !kept_out(it->get<std::string>()))
      out.push_back(TableInfo{it->get<std::string>(), {}, {}});
  }
  // One query fetches the columns of the whole schema, and the loop below hands them out by table
  // name, instead of one query for each table. ORDINAL_POSITION keeps them in the order of the
  // table definition.
  auto cols = c.query(
      "SELECT TABLE_NAME AS t, COLUMN_NAME AS c, DATA_TYPE AS d FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION");
  for (auto& t : out)
    for (const auto& col : cols) {
      if (db::text_of(col, "t") != t.name) continue;
      std::string name = db::text_of(col, "c");
      std::string type = text::to_lower_ascii(db::text_of(col, "d"));
      t.columns.push_back(name);
      // DATA_TYPE is the bare type without its precision, so datetime(6) also arrives as
      // "datetime". Plain date columns are not included.
      if (type == "datetime" || type == "timestamp") t.datetime_columns.push_back(name);
    }
  return out;
}

}  // namespace

std::vector<TableInfo> read_tables(Connection& c) {
  try {
    return c.is_sqlite() ? sqlite_tables(c) : mysql_tables(c);
  } catch (const db::Error&) {
    // When the catalogue cannot be read, the known names stand in, with empty column lists.
    // Callers therefore get table names in any case but cannot rely on columns being there.
    std::vector<TableInfo> out;
    for (auto name : dump_tables()) out.push_back(TableInfo{std::string(name), {}, {}});
    return out;
  }
}

// The pointer goes into the caller's vector, so it is good only while that vector lives and is not
// changed. An unknown name gives nullptr.
const TableInfo* find_table(const std::vector<TableInfo>& tables, std::string_view name) {
  for (const auto& t : tables)
    if (t.name == name) return &t;
  return nullptr;
}

// Every name of dump_tables appears in the result, with no columns if the database lacks the
// table; other tables follow in the order given. For {foo, users} the result starts with users,
// goes on through the rest of the fixed list and ends with foo.
std::vector<TableInfo> in_dump_order(const std::vector<TableInfo>& tables) {
  std::vector<TableInfo> out;
  std::set<std::string_view> first(dump_tables().begin(), dump_tables().end());
  for (auto name : dump_tables()) {
    const TableInfo* t = find_table(tables, name);
    out.push_back(t ? *t : TableInfo{std::string(name), {}, {}});
  }
  for (const auto& t : tables)
    if (!first.count(t.name)) out.push_back(t);
  return out;
}

void ensure_every_table(const Services& s) {
  // Each step in a unit of work of its own: on MySQL a CREATE commits.
  auto step = [&](const std::function<void(Connection&)>& f) {
    // A failing step is dropped so that the later ones still run; read_tables afterwards shows
    // what is really there. Nothing is reported to the caller.
    try {
      s.tx(f);
    } catch (const std::exception&) {
    }
  };
  step(ensure_user_columns);
  step(registry::ensure_house_coordinates);
  step(households::ensure_land_area_column);
  step(special::ensure_veteran_status_column);
  step(party::ensure_party_tables);
  step(rosters::ensure_committee_table);
  step(onecards::ensure_resident_column);
  step(farm::ensure_tables);
  step(civil::ensure_civil_tables);
  step([](Connection& c) { portal::Tables().ensure(c); });
  // This one takes the services rather than a connection, so it cannot go through step and needs
  // its own catch to be equally quiet.
  try {
    docs::Tables().ensure(s);
  } catch (const std::exception&) {
  }
  yibao_store::Schema(s).ensure_quietly();
}

}  // namespace velso::api::backups
