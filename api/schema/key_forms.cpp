#include "api/schema/key_forms.hpp"

#include <map>
#include <set>

#include "storage/idcard.hpp"
#include "util/mask.hpp"
#include "util/text.hpp"

namespace velso::schema {

std::string key_form(KeyForm form, std::string_view raw) {
  return form == KeyForm::id_card ? idcard::normalize_id_card(raw) : text::strip(raw);
}

namespace {

// The code points text::strip removes, as ranges (a few neighbours too):
// what may begin a text or follow its key.
constexpr char32_t kBlankRanges[][2] = {{0x01, 0x20}, {0x85, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x205F}, {0x3000, 0x3000}};

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

// "(col >= p+a AND col < p+(b+1))" for each blank range.
void blank_ranges(const std::string& column, const std::string& prefix, std::string& sql, db::Args& args) {
  for (const auto& r : kBlankRanges) {
    sql += " OR (" + column + " >= %s AND " + column + " < %s)";
    args.push_back(prefix + utf8(r[0]));
    args.push_back(prefix + utf8(r[1] + 1));
  }
}

}  // namespace

std::string key_holders_sql(const std::string& column, KeyForm form, const std::string& key, db::Args& args) {
  std::string sql = column + " = %s";
  args.push_back(key);
  blank_ranges(column, "", sql, args);
  blank_ranges(column, key, sql, args);
  if (form == KeyForm::id_card && !key.empty() && key.back() == 'X') {
    const std::string lower = key.substr(0, key.size() - 1) + "x";
    sql += " OR " + column + " = %s";
    args.push_back(lower);
    blank_ranges(column, lower, sql, args);
  }
  return "(" + sql + ")";
}

namespace {

// Which rows must not share a key: none, all of them, or those not in the recycle bin.
enum class Unique { none, all, live };

struct KeyColumns {
  const char* table;
  std::vector<const char*> columns;  // one column where the key is unique
  KeyForm form = KeyForm::trimmed;
  Unique unique = Unique::none;
  const char* within = nullptr;  // the key is unique within this column's value; rows have no id then
  bool mysql_only = false;
};

// On MySQL the columns after the first two tables' compared without
// trailing blanks until they were made exact; their rows come to the
// trimmed form there.
const KeyColumns kKeyColumns[] = {
    {"households", {"household_no"}, KeyForm::trimmed, Unique::live},
    {"residents", {"id_card"}, KeyForm::id_card, Unique::live},
    {"houses", {"building", "unit", "room_no"}},
    {"veterans", {"id_card"}, KeyForm::id_card},
    {"party_members", {"id_card"}, KeyForm::id_card},
    {"disabled_persons", {"id_card"}, KeyForm::id_card},
    {"dibao_households", {"id_card"}, KeyForm::id_card},
    {"tekun_households", {"id_card"}, KeyForm::id_card},
    {"resident_benefits", {"id_card"}, KeyForm::id_card},
    {"head_onecards", {"id_card"}, KeyForm::id_card},
    {"farm_subsidies", {"id_card"}, KeyForm::id_card},
    {"users", {"username"}, KeyForm::trimmed, Unique::all, nullptr, true},
    {"village_groups", {"name"}, KeyForm::trimmed, Unique::all, nullptr, true},
    {"grid_buildings", {"building"}, KeyForm::trimmed, Unique::all, "grid_id", true},
    {"party_branches", {"name"}, KeyForm::trimmed, Unique::all, nullptr, true},
    {"reimburse_categories", {"name"}, KeyForm::trimmed, Unique::all, nullptr, true},
    {"reimburse_records", {"category"}, KeyForm::trimmed, Unique::none, nullptr, true},
    {"farm_plots", {"village", "group_name", "household"}, KeyForm::trimmed, Unique::none, nullptr, true},
    {"attachments", {"category"}, KeyForm::trimmed, Unique::none, nullptr, true},
    {"head_onecards", {"group_name"}, KeyForm::trimmed, Unique::none, nullptr, true},
};

constexpr const char* kDoneSetting = "key_forms";

struct Stored {
  std::string id;                   // the row's id, or its `within` value
  std::vector<std::string> values;  // as stored ("" for null)
  std::vector<bool> nulls;
  bool counts = true;  // takes part in the uniqueness
};

std::string shown(const KeyColumns& k, const std::string& v) {
  return "\"" + (k.form == KeyForm::id_card ? mask::id_card(v) : v) + "\"";
}

// How the operation log names a unique key's records: the key's word and the kind of record.
std::pair<const char*, const char*> clash_words(const KeyColumns& k) {
  const std::string t = k.table;
  if (t == "households") return {"户号", "household"};
  if (t == "residents") return {"身份证号", "resident"};
  if (t == "users") return {"用户名", "user"};
  if (t == "village_groups") return {"村民小组名称", "group"};
  if (t == "grid_buildings") return {"网格楼栋", "grid"};
  if (t == "party_branches") return {"党支部名称", "party_branches"};
  if (t == "reimburse_categories") return {"报账类别", "reimburse_categories"};
  return {k.columns[0], k.table};
}

// What a table's pass leaves to say once its unit has committed.
struct Left {
  std::vector<std::string> lines;
  std::vector<KeyClash> clashes;
};

// One table's rows: those whose key is not in form are changed, unless the
// form is another row's key.
Left bring_table(db::Connection& c, const KeyColumns& k) {
  Left said;
  const std::string id_col = k.within ? k.within : "id";
  std::string select = "SELECT " + id_col;
  for (const char* col : k.columns) select += std::string(", ") + col;
  select += k.unique == Unique::live ? ", CASE WHEN deleted_at IS NULL THEN 1 ELSE 0 END" : ", 1";
  select += std::string(" FROM ") + k.table;

  auto read = [&](const std::function<void(Stored&&)>& take) {
    c.for_each(select, {}, [&](const db::RowView& r) {
      Stored s;
      s.id = std::string(r.text(0));
      for (size_t i = 0; i < k.columns.size(); ++i) {
        s.values.emplace_back(r.text(i + 1));
        s.nulls.push_back(r.is_null(i + 1));
      }
      s.counts = r.text(k.columns.size() + 1) == "1";
      take(std::move(s));
    });
  };
  auto form_of = [&](const Stored& s, size_t i) { return s.nulls[i] ? s.values[i] : key_form(k.form, s.values[i]); };
  auto group_of = [&](const Stored& s) { return (k.within ? s.id + '\x1f' : std::string()) + form_of(s, 0); };

  std::vector<Stored> off;  // rows with a column out of form
  read([&](Stored&& s) {
    for (size_t i = 0; i < k.columns.size(); ++i)
      if (form_of(s, i) != s.values[i]) {
        off.push_back(std::move(s));
        return;
      }
  });
  if (off.empty()) return said;

  // The rows that share a key with a row out of form.
  std::map<std::string, std::vector<Stored>> sharing;
  if (k.unique != Unique::none) {
    for (const Stored& s : off)
      if (s.counts && !form_of(s, 0).empty()) sharing[group_of(s)];
    read([&](Stored&& s) {
      if (!s.counts) return;
      auto it = sharing.find(group_of(s));
      if (it != sharing.end()) it->second.push_back(std::move(s));
    });
  }

  for (const Stored& s : off) {
    if (auto it = sharing.find(group_of(s)); s.counts && it != sharing.end() && it->second.size() > 1) continue;
    std::string sets, where = " WHERE " + id_col + " = %s";
    db::Args set_args, where_args{s.id};
    for (size_t i = 0; i < k.columns.size(); ++i) {
      if (s.nulls[i] || form_of(s, i) == s.values[i]) continue;
      sets += std::string(sets.empty() ? "" : ", ") + k.columns[i] + " = %s";
      set_args.push_back(form_of(s, i));
      where += std::string(" AND ") + k.columns[i] + " = %s";
      where_args.push_back(s.values[i]);
    }
    set_args.insert(set_args.end(), where_args.begin(), where_args.end());
    c.exec(std::string("UPDATE ") + k.table + " SET " + sets + where, set_args);
  }

  for (const auto& [group, rows] : sharing) {
    if (rows.size() < 2) continue;
    std::string line = std::string("key form: ") + k.table + "." + k.columns[0];
    if (k.within) line += std::string(" (") + k.within + " " + rows.front().id + ")";
    line += " rows";
    std::vector<std::string> left;
    for (const Stored& s : rows) {
      const std::string who = k.within ? shown(k, s.values[0]) : "#" + s.id + " " + shown(k, s.values[0]);
      line += " " + who + (&s == &rows.back() ? "" : ",");
      if (form_of(s, 0) != s.values[0]) left.push_back(k.within ? shown(k, s.values[0]) : "#" + s.id);
    }
    line += " share " + shown(k, form_of(rows.front(), 0)) + "; " + text::join(left, ", ") + " left as stored";
    said.lines.push_back(line);

    // Each row left beside the row that holds the key (the first in form, else the first).
    const Stored* holder = &rows.front();
    for (const Stored& s : rows)
      if (form_of(s, 0) == s.values[0]) {
        holder = &s;
        break;
      }
    const auto [word, kind] = clash_words(k);
    auto who = [&](const Stored& s) { return (k.within ? "" : "#" + s.id + " ") + shown(k, s.values[0]); };
    for (const Stored& s : rows) {
      if (&s == holder || form_of(s, 0) == s.values[0]) continue;
      KeyClash clash{kind, std::nullopt,
                     std::string(word) + " " + who(s) + " 与 " + who(*holder) + " 同为 " + shown(k, form_of(s, 0))};
      if (k.within) clash.detail += "（网格 #" + s.id + "）";
      clash.detail += "，升级时未改写，请核对后改正其一";
      if (text::is_ascii_digits(s.id) && s.id.size() <= 18) clash.target_id = std::stoll(s.id);
      said.clashes.push_back(std::move(clash));
    }
  }
  return said;
}

}  // namespace

void bring_keys_to_form(const std::function<db::ConnPtr()>& connect, const std::function<void(const std::string&)>& note,
                        const std::function<void(const KeyClash&)>& clash) {
  bool sqlite = false;
  {
    auto c = connect();
    sqlite = c->is_sqlite();
    if (db::text_of(c->one("SELECT v FROM app_settings WHERE k = %s", {kDoneSetting}).value_or(db::Row::object()), "v") ==
        "1")
      return;
    c->commit();
  }
  bool done = true;
  for (const KeyColumns& k : kKeyColumns) {
    if (k.mysql_only && sqlite) continue;
    auto c = connect();
    Left said;
    try {
      c->claim(k.table);
      // A module's table that is not there yet is made with its keys in form.
      if (!c->try_exec(std::string("SELECT 1 FROM ") + k.table + " LIMIT 1")) {
        c->rollback();
        continue;
      }
      said = bring_table(*c, k);
      c->commit();
    } catch (...) {
      done = false;
      try {
        c->rollback();
      } catch (...) {
      }
      continue;
    }
    c.reset();  // the operation log takes a connection of its own
    for (const auto& line : said.lines) note(line);
    for (const auto& left : said.clashes) clash(left);
  }
  if (!done) return;
  auto c = connect();
  c->exec("INSERT INTO app_settings (k, v) VALUES (%s, %s) ON DUPLICATE KEY UPDATE v = VALUES(v)", {kDoneSetting, "1"});
  c->commit();
}

}  // namespace velso::schema
