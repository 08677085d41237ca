// Tables of the module, settings, print styles and the templates (the five
// built-ins and the user templates of village_doc_templates).
#include <algorithm>
#include <map>

#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/docs/internal.hpp"
#include "api/schema/schema.hpp"
#include "util/text.hpp"

namespace velso::api::docs {

namespace {

// Creates the module's tables on demand, reads and writes key/value settings in app_settings, and
// turns template definitions and rows into one Template type. Tables::ensure runs the MySQL or
// SQLite statements in one transaction and keeps what is ready in its flags; it has to come before
// queries on user templates, which need their table. A template's print style is stored apart from
// it, as JSON in a setting named kStylePrefix plus the template key, and find_template and
// list_templates join the two. Built-ins are held in code under fixed keys, user templates in rows
// under "c" plus the row id.
const char* const kDocsMysql =
    "CREATE TABLE IF NOT EXISTS `village_docs` ("
    "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    "`kind` VARCHAR(16) NOT NULL DEFAULT 'cert',"
    "`template_key` VARCHAR(40) NOT NULL DEFAULT 'blank',"
    "`title` VARCHAR(200) NOT NULL DEFAULT '',"
    "`doc_no` VARCHAR(64) NOT NULL DEFAULT '',"
    "`party_name` VARCHAR(80) NOT NULL DEFAULT '',"
    "`id_card` VARCHAR(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',"
    "`body_text` MEDIUMTEXT NOT NULL,"
    "`fields_json` TEXT NULL,"
    "`status` VARCHAR(16) NOT NULL DEFAULT 'draft',"
    "`doc_date` DATE NOT NULL,"
    "`use_seal` TINYINT(1) NOT NULL DEFAULT 1,"
    "`resident_id` INT UNSIGNED NULL,"
    "`created_by` INT UNSIGNED NULL,"
    "`created_at` DATETIME DEFAULT CURRENT_TIMESTAMP,"
    "`updated_at` DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    "KEY `idx_docs_date` (`doc_date`),"
    "KEY `idx_docs_status` (`status`),"
    "KEY `idx_docs_no` (`doc_no`),"
    "KEY `idx_docs_resident` (`resident_id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// Must keep the same columns as the MySQL form. SQLite has no ON UPDATE clause, so here updated_at
// keeps its insert time unless a statement sets it. The collation of id_card in the other form
// sits in a comment that MariaDB executes and MySQL skips; it makes trailing spaces count in
// comparisons, as SQLite's default comparison does.
const char* const kDocsSqlite =
    "CREATE TABLE IF NOT EXISTS village_docs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "kind VARCHAR(16) NOT NULL DEFAULT 'cert',"
    "template_key VARCHAR(40) NOT NULL DEFAULT 'blank',"
    "title VARCHAR(200) NOT NULL DEFAULT '',"
    "doc_no VARCHAR(64) NOT NULL DEFAULT '',"
    "party_name VARCHAR(80) NOT NULL DEFAULT '',"
    "id_card VARCHAR(32) NOT NULL DEFAULT '',"
    "body_text TEXT NOT NULL,"
    "fields_json TEXT NULL,"
    "status VARCHAR(16) NOT NULL DEFAULT 'draft',"
    "doc_date DATE NOT NULL,"
    "use_seal INTEGER NOT NULL DEFAULT 1,"
    "resident_id INTEGER,"
    "created_by INTEGER,"
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

// SQLite cannot declare plain indexes inside CREATE TABLE, so they follow as statements of their
// own. The index on resident_id is left to widen_docs, because that column may first have to be
// added.
const char* const kDocsSqliteIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_docs_date ON village_docs (doc_date)",
    "CREATE INDEX IF NOT EXISTS idx_docs_status ON village_docs (status)",
    "CREATE INDEX IF NOT EXISTS idx_docs_no ON village_docs (doc_no)",
};

// body_text and fields_json have no default, so an insert has to supply both.
const char* const kTemplatesMysql =
    "CREATE TABLE IF NOT EXISTS `village_doc_templates` ("
    "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    "`title` VARCHAR(200) NOT NULL DEFAULT '',"
    "`prefix` VARCHAR(16) NOT NULL DEFAULT 'ZM',"
    "`body_text` MEDIUMTEXT NOT NULL,"
    "`fields_json` TEXT NOT NULL,"
    "`created_by` INT UNSIGNED NULL,"
    "`created_at` DATETIME DEFAULT CURRENT_TIMESTAMP,"
    "`updated_at` DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    "KEY `idx_tpl_title` (`title`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

const char* const kTemplatesSqlite =
    "CREATE TABLE IF NOT EXISTS village_doc_templates ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "title VARCHAR(200) NOT NULL DEFAULT '',"
    "prefix VARCHAR(16) NOT NULL DEFAULT 'ZM',"
    "body_text TEXT NOT NULL,"
    "fields_json TEXT NOT NULL,"
    "created_by INTEGER,"
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

// One row per number sequence ("{PREFIX}-{year}", upper case) with the
// highest number drawn, and the row "*" that serialises the numbering.
const char* const kNumbersMysql =
    "CREATE TABLE IF NOT EXISTS `village_doc_numbers` ("
    "`seq_key` VARCHAR(40) NOT NULL PRIMARY KEY,"
    "`last_no` BIGINT NOT NULL DEFAULT 0"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

const char* const kNumbersSqlite =
    "CREATE TABLE IF NOT EXISTS village_doc_numbers ("
    "seq_key VARCHAR(40) NOT NULL PRIMARY KEY,"
    "last_no INTEGER NOT NULL DEFAULT 0)";

// Tells whether the current database has the index. A failed lookup counts as absent, so the
// caller then tries to add the index, and try_exec absorbs the error if it was there after all.
bool index_exists_mysql(Connection& c, const std::string& table, const std::string& index) {
  try {
    auto n = c.scalar(
        "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = %s "
        "AND index_name = %s",
        {table, index});
    return n.is_number() && n.get<long long>() > 0;
  } catch (const db::Error&) {
    return false;
  }
}

// Brings an existing village_docs up to the columns the CREATE statement has, since CREATE TABLE
// IF NOT EXISTS leaves a table that is already there unchanged. The columns come first because the
// index below needs resident_id.
void widen_docs(Connection& c) {
  schema::ensure_column(c, "village_docs", "use_seal", "ALTER TABLE village_docs ADD COLUMN use_seal INTEGER NOT NULL DEFAULT 1",
                        "ALTER TABLE `village_docs` ADD COLUMN `use_seal` TINYINT(1) NOT NULL DEFAULT 1");
  schema::ensure_column(c, "village_docs", "resident_id", "ALTER TABLE village_docs ADD COLUMN resident_id INTEGER",
                        "ALTER TABLE `village_docs` ADD COLUMN `resident_id` INT UNSIGNED NULL");
  if (c.is_sqlite()) {
    c.try_exec("CREATE INDEX IF NOT EXISTS idx_docs_resident ON village_docs (resident_id)");
  } else if (!index_exists_mysql(c, "village_docs", "idx_docs_resident")) {
    c.try_exec("ALTER TABLE `village_docs` ADD INDEX `idx_docs_resident` (`resident_id`)");
  }
}

// Probe; when it fails, create; true once the table answers.
bool make_sure(Connection& c, const std::string& table, const char* mysql_form, const char* sqlite_form) {
  if (c.try_exec("SELECT 1 FROM " + table + " LIMIT 1")) return true;
  // The result is ignored on purpose: the second probe decides, so a table created meanwhile by
  // another process also counts as ready.
  c.try_exec(c.is_sqlite() ? sqlite_form : mysql_form);
  return c.try_exec("SELECT 1 FROM " + table + " LIMIT 1");
}

const std::string kStylePrefix = "doc_tpl_style_";

// Limits first and truncates after. As the callers' integer bounds are whole numbers, the result
// stays in range: with 10 to 36, 9.5 gives 10, 12.7 gives 12 and 50 gives 36.
json clamped(const json& v, double lo, double hi, bool integer) {
  double x = std::clamp(v.get<double>(), lo, hi);
  return integer ? json(static_cast<long long>(x)) : json(x);
}

// Each field tuple is key, label, type, required. The lines are joined with a newline, so an empty
// entry between two others becomes a blank line in the body.
Template builtin(std::string key, std::string title, std::string prefix,
                 std::vector<std::tuple<const char*, const char*, const char*, bool>> fields,
                 std::vector<const char*> lines) {
  Template t;
  t.key = std::move(key);
  t.title = std::move(title);
  t.prefix = std::move(prefix);
  t.builtin = true;
  for (const auto& [k, label, type, required] : fields)
    t.fields.push_back({{"key", k}, {"label", label}, {"type", type}, {"required", required}});
  std::vector<std::string> body(lines.begin(), lines.end());
  t.body = text::join(body, "\n");
  return t;
}

// Builds a Template from a row and fills gaps so that output has usable values: the row with id 7
// gets the key "c7" and, without a title, "自制模板7". The style is not set here; the callers add it.
Template user_template(const db::Row& r) {
  Template t;
  long long id = r["id"].get<long long>();
  t.key = "c" + std::to_string(id);
  t.id = id;
  t.title = db::text_of(r, "title");
  if (t.title.empty()) t.title = "自制模板" + std::to_string(id);
  t.prefix = db::text_of(r, "prefix");
  if (t.prefix.empty()) t.prefix = "ZM";
  t.prefix = text::utf8_prefix(t.prefix, 16);
  t.builtin = false;
  // Parsing without exceptions: broken JSON yields a discarded value, which is no array, so the
  // template gets an empty field list instead of failing the whole listing.
  json parsed = json::parse(db::text_of(r, "fields_json"), nullptr, false);
  t.fields = parsed.is_array() ? parsed : json::array();
  t.body = db::text_of(r, "body_text");
  return t;
}

// Lays the stored numbers over the default style. Text that is not a JSON object gives the plain
// defaults, a missing or non-numeric entry keeps its own default, and unknown keys are dropped.
// The ranges of clamp_style are not applied here.
json style_from_text(const std::string& stored) {
  json style = default_style();
  json v = json::parse(stored, nullptr, false);
  if (!v.is_object()) return style;
  for (const char* k : {"font_size", "line_height", "margin_mm", "title_size"}) {
    auto it = v.find(k);
    if (it != v.end() && it->is_number()) style[k] = *it;
  }
  return style;
}

}  // namespace

// Cheap once all three tables are ready. Until then each call retries just the tables whose flag
// is still unset.
void Tables::ensure(const Services& s) {
  if (docs_ && templates_ && numbers_) return;
  struct Ready {
    bool templates, numbers, docs, resident_id;
  };
  try {
    // Marked ready once the unit is committed (a unit run again starts as the first did).
    const Ready r = s.tx([&](Connection& c) {
      // Works on a copy of the flags, because the transaction may be rolled back or run again; the
      // members must not claim a table that was not committed.
      Ready r{templates_, numbers_, docs_, resident_id_};
      if (!r.templates && make_sure(c, "village_doc_templates", kTemplatesMysql, kTemplatesSqlite)) r.templates = true;
      if (!r.numbers && make_sure(c, "village_doc_numbers", kNumbersMysql, kNumbersSqlite)) {
        // The table may already hold this row, and IGNORE then leaves it as it is.
        c.try_exec("INSERT IGNORE INTO village_doc_numbers (seq_key, last_no) VALUES ('*', 0)");
        r.numbers = true;
      }
      if (!r.docs) {
        bool ready = make_sure(c, "village_docs", kDocsMysql, kDocsSqlite);
        if (c.is_sqlite())
          for (const char* stmt : kDocsSqliteIndexes) c.try_exec(stmt);
        // Runs even when the table was already there, since such a table may lack the newer
        // columns or the index.
        widen_docs(c);
        // Asks the database instead of assuming that the column was added, so the flag reflects
        // what the table really has.
        r.resident_id = schema::column_exists(c, "village_docs", "resident_id");
        if (ready) r.docs = true;
      }
      return r;
    });
    // Reached after the transaction has returned. If it threw, the members keep their old values
    // and the next call tries again.
    templates_ = r.templates;
    numbers_ = r.numbers;
    resident_id_ = r.resident_id;
    docs_ = r.docs;
  } catch (...) {
    // Upkeep never fails a route; the route's own statement reports a missing table.
  }
}

// Gives dflt when the row is missing, the value is not a string or the query fails, for instance
// because app_settings does not exist. Callers therefore cannot tell these cases apart. A stored
// empty string is returned as it is.
std::string read_setting(Connection& c, const std::string& key, const std::string& dflt) {
  try {
    auto row = c.one("SELECT v FROM app_settings WHERE k=%s", {key});
    if (!row || !(*row)["v"].is_string()) return dflt;
    return (*row)["v"].get<std::string>();
  } catch (const db::Error&) {
    return dflt;
  }
}

// Updates first and inserts when no row was reported as changed. If either statement fails, for
// instance because the table is missing or the key already exists, control drops to the second
// part, which uses the dialect's own insert-or-overwrite statement.
void write_setting(Connection& c, const std::string& key, const std::string& value) {
  try {
    auto r = c.exec("UPDATE app_settings SET v=%s WHERE k=%s", {value, key});
    if (r.rowcount <= 0) c.exec("INSERT INTO app_settings (k, v) VALUES (%s, %s)", {key, value});
    return;
  } catch (const db::Error&) {
  }
  if (c.is_sqlite()) {
    // The primary key on k is what makes INSERT OR REPLACE overwrite the old value instead of
    // adding a second row.
    c.try_exec("CREATE TABLE IF NOT EXISTS app_settings (k VARCHAR(64) PRIMARY KEY, v TEXT)");
    c.try_exec("INSERT OR REPLACE INTO app_settings (k, v) VALUES (%s, %s)", {key, value});
  } else {
    c.try_exec("INSERT INTO app_settings (k, v) VALUES (%s, %s) ON DUPLICATE KEY UPDATE v=VALUES(v)", {key, value});
  }
}

json default_style() { return {{"font_size", 16}, {"line_height", 1.9}, {"margin_mm", 18}, {"title_size", 26}}; }

json read_style(Connection& c, const std::string& key) {
  return style_from_text(read_setting(c, kStylePrefix + key, ""));
}

// Builds a complete style from input values. An argument that is not a number takes the default,
// not the value stored before. Line height keeps its fraction, so 1.75 stays 1.75, while the other
// three become whole numbers.
json clamp_style(const json& font_size, const json& line_height, const json& margin_mm, const json& title_size) {
  json style = default_style();
  if (font_size.is_number()) style["font_size"] = clamped(font_size, 10, 36, true);
  if (line_height.is_number()) style["line_height"] = clamped(line_height, 1.2, 3.0, false);
  if (margin_mm.is_number()) style["margin_mm"] = clamped(margin_mm, 10, 40, true);
  if (title_size.is_number()) style["title_size"] = clamped(title_size, 14, 40, true);
  return style;
}

void save_style(Connection& c, const std::string& key, const json& style) {
  write_setting(c, kStylePrefix + key, style.dump());
}

// The id appears just for templates that have one, so built-ins go out without it. A style nobody
// has set is still null and is replaced by the defaults.
json Template::to_json() const {
  json j = {{"key", key}};
  if (id) j["id"] = *id;
  j["title"] = title;
  j["kind"] = "cert";
  j["prefix"] = prefix;
  j["builtin"] = builtin;
  j["fields"] = fields;
  j["body"] = body;
  j["style"] = style.is_null() ? default_style() : style;
  return j;
}

// Built once on first use and shared by all callers, so whoever needs a style works on a copy. The
// names in double braces in a body are field labels, not keys: {{姓名}} belongs to the field with
// key "name". A renamed label has to be changed in the body too.
const std::vector<Template>& builtin_templates() {
  static const std::vector<Template> all = {
      builtin("reside", "居住证明", "JZ",
              {{"name", "姓名", "text", true}, {"id_card", "身份证号", "text", true}, {"address", "住址", "text", true},
               {"purpose", "用途", "text", true}},
              {"兹证明 {{姓名}}（身份证号：{{身份证号}}）居住在 {{住址}}。", "", "特此证明。", "", "用途：{{用途}}"}),
      builtin("situation", "情况说明", "QK",
              {{"name", "姓名", "text", true}, {"id_card", "身份证号", "text", true},
               {"content", "事由正文", "textarea", true}},
              {"关于 {{姓名}}（身份证号：{{身份证号}}）的情况说明：", "", "{{事由正文}}", "", "特此说明。"}),
      builtin("unemployed", "无业 / 务工情况说明", "WY",
              {{"name", "姓名", "text", true}, {"id_card", "身份证号", "text", true},
               {"content", "说明内容", "textarea", true}},
              {"兹证明 {{姓名}}（身份证号：{{身份证号}}）相关就业 / 务工情况如下：", "", "{{说明内容}}", "", "特此证明。"}),
      builtin("kinship", "亲属关系证明", "QS",
              {{"name", "当事人", "text", true}, {"id_card", "当事人身份证号", "text", true},
               {"rel_name", "关系人", "text", true}, {"relation", "关系", "text", true},
               {"purpose", "用途", "text", true}},
              {"兹证明 {{当事人}}（身份证号：{{当事人身份证号}}）与 {{关系人}} 系 {{关系}} 关系。", "", "用途：{{用途}}", "",
               "特此证明。"}),
      builtin("custom", "自定义证明", "ZM",
              {{"title", "证明标题", "text", true}, {"name", "当事人姓名", "text", false},
               {"id_card", "身份证号", "text", false}, {"content", "正文", "textarea", true}},
              {"{{正文}}"}),
  };
  return all;
}

// Looks among the built-ins first, then among the user templates. No built-in key is "c" followed
// by digits, so the two kinds cannot collide; "custom" fails the digit test.
std::optional<Template> find_template(Connection& c, const std::string& raw_key) {
  std::string key = text::strip(raw_key);
  for (const auto& t : builtin_templates()) {
    if (t.key != key) continue;
    Template found = t;
    found.style = read_style(c, key);
    return found;
  }
  // At most 18 digits after the "c" fit into a long long, so std::stoll below cannot overflow or
  // meet a non-digit.
  if (key.size() < 2 || key.size() > 19 || key[0] != 'c' || !text::is_ascii_digits(key.substr(1))) return std::nullopt;
  auto row = c.one("SELECT * FROM village_doc_templates WHERE id=%s", {std::stoll(key.substr(1))});
  if (!row) return std::nullopt;
  Template t = user_template(*row);
  // Uses the key rebuilt from the row, not the one passed in: "c007" finds id 7 and reads the
  // style saved under "c7".
  t.style = read_style(c, t.key);
  return t;
}

// Reads all styles with one query instead of one per template. If that query fails, templates
// without a loaded style show the defaults; a failure of the template query goes to the caller.
// Built-ins come first, then user templates with the highest id on top.
json list_templates(Connection& c) {
  std::map<std::string, json> styles;
  try {
    // Dropping the pattern's first character, the leading wildcard, anchors the match at the start
    // of the key. The substr below relies on this when it cuts off the prefix to get the template
    // key.
    for (const auto& r : c.query("SELECT k, v FROM app_settings WHERE k LIKE %s ESCAPE '!'",
                                 {db::contains_pattern(kStylePrefix).substr(1)}))
      styles[db::text_of(r, "k").substr(kStylePrefix.size())] = style_from_text(db::text_of(r, "v"));
  } catch (const db::Error&) {
  }
  auto style_of = [&](const std::string& key) {
    auto it = styles.find(key);
    return it == styles.end() ? default_style() : it->second;
  };
  json items = json::array();
  for (Template t : builtin_templates()) {
    t.style = style_of(t.key);
    items.push_back(t.to_json());
  }
  for (const auto& r : c.query("SELECT * FROM village_doc_templates ORDER BY id DESC")) {
    Template t = user_template(r);
    t.style = style_of(t.key);
    items.push_back(t.to_json());
  }
  return items;
}

// Does not measure anything itself: the caller has found the input too long, and this call ends in
// a 422 error. With max 200 and unit "characters" the message reads "String should have at most
// 200 characters".
void too_long(json loc, size_t max, const std::string& unit, const json& input) {
  json errors = json::array();
  http::add_error(errors, "string_too_long", std::move(loc),
                  "String should have at most " + std::to_string(max) + " " + unit, input);
  throw HttpError(422, errors);
}

}  // namespace velso::api::docs
