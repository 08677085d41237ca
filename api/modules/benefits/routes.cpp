// The benefit routes: a resident's history, the list, manual writes, close
// and the back-fill from the registers.
#include "api/db/listing.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/registry/special.hpp"
#include "api/schema/columns.hpp"
#include "storage/idcard.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::benefits {

namespace {

namespace F = http::F;

http::Field column(const char* name) { return schema::field("resident_benefits", name); }
// A blank id from a form becomes null, and create takes a null household id as the cue to use the
// resident's household.
http::Field opt_id(const char* name) { return column(name).blank_to_null(); }

const http::Model kBenefitIn("BenefitIn", {
    opt_id("resident_id"),
    opt_id("household_id"),
    column("id_card").dflt(""),
    column("name").dflt(""),
    column("benefit_type").dflt("other"),
    column("benefit_label").dflt(""),
    column("category").dflt(""),
    column("amount").blank_to_null(),
    column("unit").dflt(""),
    column("start_date").blank_to_null(),
    column("end_date").blank_to_null(),
    column("year").blank_to_null(),
    column("remark").dflt(""),
});
const http::Model kHistoryQuery("BenefitHistoryQuery", {F::boolean("online").dflt(true)});
// The bounds keep the page number at 1 or more and limit one request to 200 rows.
const http::Model kListQuery("BenefitListQuery",
                             {F::str("q").dflt(""), F::str("benefit_type").dflt(""), F::str("status").dflt(""),
                              F::integer("page").dflt(1).ge(1), F::integer("page_size").dflt(50).ge(1).le(200)});

json item_of(const db::Row& row, bool plain) {
  json out = special::serialize_row(row, plain);
  // The status depends only on whether an end date exists, not on today's date, so a row with an
  // end date still to come already reads 已结束. The status filter of list follows the same rule.
  out["status_text"] = row["end_date"].is_null() ? "享受中" : "已结束";
  return out;
}

// Type, label and unit of a body with the type's defaults.
struct Kind {
  std::string type, label, unit;
};
// The type must be settled first, since the default label and unit are looked up by it. A body
// with a blank type and label becomes "other" with that type's label, while text that was filled
// in wins over the default. Whitespace alone counts as blank.
Kind kind_of(const http::Fields& b) {
  Kind k{text::strip(b.str("benefit_type")), text::strip(b.str("benefit_label")), text::strip(b.str("unit"))};
  if (k.type.empty()) k.type = "other";
  if (k.label.empty()) k.label = default_label(k.type);
  if (k.unit.empty()) k.unit = default_unit(k.type);
  return k;
}

// Gathers the rows tied to a resident in up to three ways: by resident id, by ID-card number and,
// for the household benefits, by household. One OR condition does it, so a row that matches in
// several ways is still listed once.
Response history(Ctx& c) {
  const long long rid = c.path_int("rid");
  const bool plain = c.plain();
  return c.s.tx([&](Connection& conn) {
    auto r = conn.one("SELECT id, name, id_card, household_id FROM residents WHERE id=%s", {rid});
    if (!r) fail(404, "居民不存在");
    std::string where = "resident_id=%s";
    db::Args args{rid};
    // Without this test, a resident who has no number would be shown all rows stored with an empty
    // id_card.
    if (std::string card = text_at(*r, "id_card"); !card.empty()) {
      where += " OR id_card=%s";
      args.push_back(card);
    }
    // Only dibao and tekun are widened to the household, as they are granted to it as a whole;
    // another member's veteran or disabled rows stay out.
    if ((*r)["household_id"].is_number()) {
      where += " OR (household_id=%s AND benefit_type IN ('dibao','tekun'))";
      args.push_back((*r)["household_id"]);
    }
    json items = json::array();
    // Open rows come first, then ended ones; within each group, rows without a start date go last,
    // the newest start leads, and the id breaks ties.
    for (const auto& row : conn.query("SELECT * FROM resident_benefits WHERE " + where +
                                          " ORDER BY CASE WHEN end_date IS NULL THEN 0 ELSE 1 END, "
                                          "CASE WHEN start_date IS NULL THEN 1 ELSE 0 END, start_date DESC, id DESC",
                                      args))
      items.push_back(item_of(row, plain));
    // The count is taken before items is moved into the reply, because a moved-from array no
    // longer holds its rows.
    const size_t total = items.size();
    return ok({{"items", std::move(items)}, {"total", total}, {"person", {{"id", rid}, {"name", (*r)["name"]}}}});
  });
}

Response list(Ctx& c) {
  std::vector<std::string> conds;
  db::Args args;
  const bool plain = Services::can_see_plain(c.me(), true);
  if (std::string q = text::strip(c.query.str("q")); !q.empty()) {
    // A masked list finds an ID-card number only whole, so its digits cannot be probed.
    if (!plain) c.s.limit_number_search(c.me(), q);
    std::string like = db::contains_pattern(q);
    // The condition has four placeholders whatever the caller may see: a masked caller gets an
    // exact match on the number in place of the contains match.
    conds.push_back("(" + db::contains_sql("name", q) + " OR " +
                    (plain ? db::contains_sql("id_card", q) : std::string("UPPER(id_card) = %s")) + " OR " +
                    db::contains_sql("benefit_label", q) + " OR " + db::contains_sql("category", q) + ")");
    // The values must follow the order name, id_card, benefit_label, category. The masked form
    // binds the normalized number without wildcards, to fit the equality test above.
    args.insert(args.end(), {like, plain ? json(like) : json(idcard::normalize_id_card(q)), like, like});
  }
  // 全部 is the choice for all types, so it adds no condition, just like an empty value.
  if (std::string t = text::strip(c.query.str("benefit_type")); !t.empty() && t != "全部") {
    conds.push_back("benefit_type=%s");
    args.push_back(t);
  }
  const std::string status = c.query.str("status");
  // Any other status text adds no condition and lists open and ended rows together.
  if (status == "享受中") conds.push_back("end_date IS NULL");
  if (status == "已结束") conds.push_back("end_date IS NOT NULL");
  const std::string where = db::where_sql(conds);
  return c.s.tx([&](Connection& conn) {
    json total = conn.scalar("SELECT COUNT(*) AS c FROM resident_benefits" + where, args);
    // The page values go into a copy, because the count takes the same conditions but has no LIMIT
    // or OFFSET placeholders.
    db::Args page = args;
    db::append_page(page, c.query.int_or("page", 1), c.query.int_or("page_size", 50));
    json items = json::array();
    for (const auto& row : conn.query("SELECT * FROM resident_benefits" + where + " ORDER BY id DESC LIMIT %s OFFSET %s", page))
      items.push_back(item_of(row, plain));
    json types = json::object();
    // Each type maps to a two-element array of label and unit, so a client must read them by
    // position.
    for (const auto& t : benefit_labels()) types[t.type] = {t.label, t.unit};
    return ok({{"items", std::move(items)}, {"total", total}, {"types", std::move(types)}});
  });
}

// Adds a row by hand. Name and number are captured by reference, so what the lambda fills in from
// the resident also reaches the log text.
Response create(Ctx& c) {
  const auto& b = c.body;
  const Kind k = kind_of(b);
  std::string name = text::strip(b.str("name")), card = text::strip(b.str("id_card"));
  long long id = c.s.tx([&](Connection& conn) {
    json household = b["household_id"];
    json resident = b["resident_id"];
    // Values in the body win and the resident's record only fills gaps: with a name given but no
    // number, the name stays and the number comes from the record.
    if (!resident.is_null()) {
      auto r = conn.one("SELECT name, id_card, household_id FROM residents WHERE id=%s", {resident});
      if (!r) fail(400, "居民不存在");
      if (name.empty()) name = text_at(*r, "name");
      if (card.empty()) card = text_at(*r, "id_card");
      if (household.is_null()) household = (*r)["household_id"];
    }
    // This check has to come after the fill-in, or picking a resident without typing a name would
    // be rejected.
    if (name.empty() && card.empty()) fail(400, "请填写姓名或选择居民");
    json start = b["start_date"].is_null() ? json(clock::today().iso()) : b["start_date"];
    // The row is marked 'manual' with an empty source_ref, which tells it apart from the 'import'
    // and 'system' rows that the register rules write.
    return conn
        .exec("INSERT INTO resident_benefits (resident_id, household_id, id_card, name, benefit_type, benefit_label, "
              "category, amount, unit, start_date, end_date, year, source, source_ref, remark) "
              "VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,'manual','',%s)",
              {resident, household, card, name, k.type, k.label, text::strip(b.str("category")), b["amount"], k.unit,
               start, b["end_date"], b["year"], text::strip(b.str("remark"))})
        .lastrowid;
  });
  c.s.write_log(c.me().id, "create", "resident_benefits", id, name + ":" + k.label);
  return ok({{"id", id}});
}

// Replaces the editable columns with the body. Unlike create, it fills nothing in from the
// resident and sets no start date, so a field sent blank is stored blank. The columns source and
// source_ref are not touched, so an imported row stays marked as imported.
Response update(Ctx& c) {
  const long long bid = c.path_int("bid");
  const auto& b = c.body;
  const Kind k = kind_of(b);
  c.s.tx([&](Connection& conn) {
    // The lookup is what turns an unknown id into a 404; the UPDATE alone would simply match no
    // row.
    if (!conn.one("SELECT id FROM resident_benefits WHERE id=%s", {bid})) fail(404, "记录不存在");
    conn.exec("UPDATE resident_benefits SET resident_id=%s, household_id=%s, id_card=%s, name=%s, benefit_type=%s, "
              "benefit_label=%s, unit=%s, category=%s, amount=%s, start_date=%s, end_date=%s, year=%s, remark=%s "
              "WHERE id=%s",
              {b["resident_id"], b["household_id"], text::strip(b.str("id_card")), text::strip(b.str("name")), k.type,
               k.label, k.unit, text::strip(b.str("category")), b["amount"], b["start_date"], b["end_date"], b["year"],
               text::strip(b.str("remark")), bid});
  });
  c.s.write_log(c.me().id, "update", "resident_benefits", bid, b.str("name"));
  return ok({{"ok", true}});
}

Response close(Ctx& c) {
  const long long bid = c.path_int("bid");
  bool closed = c.s.tx([&](Connection& conn) {
    auto r = conn.one("SELECT end_date FROM resident_benefits WHERE id=%s", {bid});
    if (!r) fail(404, "记录不存在");
    // Closing twice is harmless: the first end date stays, the second call still answers ok, and
    // only the call that ended the row is logged.
    if (!(*r)["end_date"].is_null()) return false;
    conn.exec("UPDATE resident_benefits SET end_date=%s WHERE id=%s", {clock::today().iso(), bid});
    return true;
  });
  if (closed) c.s.write_log(c.me().id, "update", "resident_benefits", bid, "close");
  return ok({{"ok", true}});
}

Response remove(Ctx& c) {
  const long long bid = c.path_int("bid");
  std::string name = c.s.tx([&](Connection& conn) {
    // The name is read before the DELETE because the log entry needs it once the row is gone.
    auto r = conn.one("SELECT name FROM resident_benefits WHERE id=%s", {bid});
    if (!r) fail(404, "记录不存在");
    conn.exec("DELETE FROM resident_benefits WHERE id=%s", {bid});
    return text_at(*r, "name");
  });
  c.s.write_log(c.me().id, "delete", "resident_benefits", bid, name);
  return ok({{"ok", true}});
}

}  // namespace

void declare_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/residents/{rid}/benefits", {.guard = Guard::user, .query = &kHistoryQuery}, history);
  declare(app, s, "GET", "/api/benefits", {.guard = Guard::user, .query = &kListQuery}, list);
  declare(app, s, "POST", "/api/benefits", {.guard = Guard::write, .body = &kBenefitIn}, create);
  declare(app, s, "PUT", "/api/benefits/{bid}", {.guard = Guard::write, .body = &kBenefitIn}, update);
  declare(app, s, "POST", "/api/benefits/{bid}/close", {.guard = Guard::write}, close);
  declare(app, s, "DELETE", "/api/benefits/{bid}", {.guard = Guard::write}, remove);
  declare(app, s, "POST", "/api/benefits/backfill", {.guard = Guard::write}, [](Ctx& c) {
    long long created = c.s.tx([](Connection& conn) { return backfill(conn); });
    // The log entry carries no row id, since one run can touch many rows; the count goes into the
    // text, as in "backfill=12".
    c.s.write_log(c.me().id, "create", "resident_benefits", std::nullopt, "backfill=" + std::to_string(created));
    return ok({{"created", created}});
  });
}

}  // namespace velso::api::benefits
