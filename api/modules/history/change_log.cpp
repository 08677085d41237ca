// The change-history writer, the field-diff logger and the history list.
#include "api/core/hooks.hpp"
#include "api/db/kept.hpp"
#include "api/db/listing.hpp"
#include "api/modules/history/history.hpp"
#include "api/registry/households.hpp"
#include "storage/idcard.hpp"
#include "util/text.hpp"

namespace velso::api::history {

namespace {

namespace F = http::F;

// Labels are looked up when a row is written, for its detail, and again when it is listed.
// Changing one here alters the label shown for old rows, but not the detail already stored with
// them.
const std::pair<const char*, const char*> kFieldLabels[] = {
    {"name", "姓名"},         {"id_card", "身份证号"}, {"phone", "手机号"},   {"gender", "性别"},
    {"relation", "与户主关系"}, {"household_id", "户籍户"}, {"remark", "备注"},   {"household_no", "户号"},
    {"head_name", "户主"},    {"house_id", "房屋"},    {"building", "楼栋"},  {"unit", "单元"},
    {"room_no", "门牌"},      {"address", "地址"},
};

// entity_id has no default here; the handler reads a missing one as 0, which means no filter.
const http::Model kChangeLogQuery("ChangeLogQuery", {
    F::str("entity_type").dflt("").max_length(64),
    F::str("action").dflt("").max_length(64),
    F::str("q").dflt("").max_length(200),
    F::integer("entity_id"),
    F::boolean("online").dflt(true),
    F::integer("page").dflt(1).ge(1),
    F::integer("page_size").dflt(50).ge(1).le(200),
});

// A row written without a field name gets an empty label. The plain flag is only passed on to
// serve_change_row, which works on the row before the label is added.
json change_item(db::Row r, bool plain) {
  serve_change_row(r, plain);
  const std::string field = db::text_of(r, "field_name");
  r["field_label"] = field.empty() ? "" : field_label(field);
  return r;
}

}  // namespace

// Different types can share one text: null equals "", and true equals 1 and "1". A change between
// such values counts as no change in diff_and_log. Arrays and objects fall through to their JSON
// dump.
std::string canonical_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) return households::number_text(v.get<double>());
  return v.dump();
}

std::string field_label(const std::string& field) {
  for (const auto& [name, label] : kFieldLabels)
    if (field == name) return label;
  return field;
}

// Opens no transaction of its own, so the row stands or falls with the caller's work. Values are
// turned into text first and cut afterwards, and a missing user is stored as null.
void write_change(db::Connection& c, std::optional<long long> user_id, const std::string& entity_type,
                  long long entity_id, const std::string& action, const std::string& field_name,
                  const json& old_value, const json& new_value, const std::string& detail, size_t value_cut) {
  c.exec(
      "INSERT INTO change_logs (entity_type, entity_id, action, field_name, old_value, new_value, detail, user_id) "
      "VALUES (%s,%s,%s,%s,%s,%s,%s,%s)",
      {entity_type, entity_id, action, field_name, text::utf8_prefix(canonical_text(old_value), value_cut),
       text::utf8_prefix(canonical_text(new_value), value_cut), text::utf8_prefix(detail, 500),
       user_id ? json(*user_id) : json(nullptr)});
}

// Compares the full texts, while write_change cuts them for storage. Two long values that differ
// only past the cut still produce a row, whose stored old and new values look the same.
void diff_and_log(db::Connection& c, std::optional<long long> user_id, const std::string& entity_type,
                  long long entity_id, const json& old_row, const json& new_values,
                  const std::vector<std::string>& fields, const std::string& action) {
  for (const auto& f : fields) {
    // value() throws on anything but an object, so a null old row is treated as having no fields,
    // and every old text is then empty.
    const std::string before = canonical_text(old_row.is_object() ? old_row.value(f, json()) : json());
    // A listed field that is missing from new_values reads as null. If its old value was "12", a
    // change from "12" to "" is logged, so callers should list only the fields they really set.
    const std::string after = canonical_text(new_values.is_object() ? new_values.value(f, json()) : json());
    if (before != after) write_change(c, user_id, entity_type, entity_id, action, f, before, after, field_label(f) + "变更");
  }
}

void declare_change_logs(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/change_logs", {.guard = Guard::user, .query = &kChangeLogQuery}, [](Ctx& c) {
    const std::string entity_type = text::strip(c.query.str("entity_type"));
    const std::string action = text::strip(c.query.str("action"));
    const std::string q = text::strip(c.query.str("q"));
    const long long entity_id = c.query.int_or("entity_id", 0);
    const auto win = db::page_window(c.query.int_or("page", 1), c.query.int_or("page_size", 50));
    const bool plain = c.plain();

    // Conditions and arguments grow in step: each condition's placeholders must be matched by
    // values pushed at the same point, because binding goes by position.
    std::vector<std::string> conds;
    db::Args args;
    if (!entity_type.empty()) {
      conds.push_back("cl.entity_type = %s");
      args.push_back(entity_type);
    }
    if (entity_id != 0) {
      conds.push_back("cl.entity_id = %s");
      args.push_back(entity_id);
    }
    if (!action.empty()) {
      conds.push_back("cl.action = %s");
      args.push_back(action);
    }
    const char* const user_join = " LEFT JOIN users u ON u.id = cl.user_id";
    if (!q.empty()) {
      const std::string like = db::contains_pattern(q);
      if (plain) {
        conds.push_back(db::any_contains_sql({"cl.detail", "cl.old_value", "cl.new_value", "u.username"}, q));
        args.insert(args.end(), 4, like);
      } else {
        // The masked values of number rows match only whole, so their digits cannot be probed.
        c.s.limit_number_search(c.me(), q);
        // Number rows are compared whole with this normalised keyword. The stored side is put in
        // upper case, so its letter case does not matter.
        const std::string number = idcard::normalize_id_card(q);
        // The outer parentheses keep the OR branches together when this is joined to other filters
        // with AND. COALESCE is needed because NOT IN on a null field name yields null, which
        // would hide the values of such rows from the search.
        conds.push_back("(" + db::contains_sql("cl.detail", q) + " OR " + db::contains_sql("u.username", q) +
                        " OR (COALESCE(cl.field_name, '') NOT IN ('id_card', 'phone')"
                        " AND " + db::any_contains_sql({"cl.old_value", "cl.new_value"}, q) + ")"
                        " OR (cl.field_name IN ('id_card', 'phone') AND (UPPER(cl.old_value) = %s OR UPPER(cl.new_value) = %s)))");
        // In placeholder order: the pattern for detail, username, old value and new value, then
        // the number for the two exact comparisons.
        args.insert(args.end(), {like, like, like, like, number, number});
      }
    }
    // No WHERE at all without filters: SQLite counts a bare table much faster.
    const std::string where = conds.empty() ? "" : " WHERE " + text::join(conds, " AND ");
    return c.s.tx([&](Connection& conn) {
      // The user join is needed for counting only when the keyword may match a user name.
      json total = db::kept_scalar(conn, "SELECT COUNT(*) FROM change_logs cl" + std::string(q.empty() ? "" : user_join) + where,
                                   args);
      db::Args page_args = args;
      page_args.push_back(win.limit);
      page_args.push_back(win.offset);
      // The page needs the user join even without a keyword, for the two name columns. Being a
      // LEFT JOIN, it keeps rows that have no user.
      auto rows = conn.query("SELECT cl.*, u.username, u.display_name FROM change_logs cl" + std::string(user_join) +
                                 where + " ORDER BY cl.id DESC LIMIT %s OFFSET %s",
                             page_args);
      json items = json::array();
      for (auto& r : rows) items.push_back(change_item(std::move(r), plain));
      return ok({{"total", total}, {"items", std::move(items)}});
    });
  });
}

}  // namespace velso::api::history
