// Residents: the filtered list in household order, one resident with its
// special records, create, update and soft delete (with the veteran, party
// and disability blocks of the body).
#include "api/core/hooks.hpp"
#include "api/modules/onecards/onecards.hpp"
#include "api/modules/party.hpp"
#include "api/registry/keys.hpp"
#include "api/registry/residents.hpp"
#include "api/registry/residents_common.hpp"
#include "api/registry/special.hpp"
#include "api/routes/routes.hpp"
#include "api/schema/columns.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"
#include "storage/idcard_body.hpp"

namespace velso::api::routes {

namespace {

namespace F = http::F;
using registry::as_id;

// Replaces null only; an empty text or a zero is passed on unchanged.
json resident_or_default(const json& v, json d) { return v.is_null() ? d : v; }

// Sharing the name with the text namespace is harmless: a lookup before "::" ignores functions, so
// text::strip still finds the namespace.
http::Field text(const std::string& name) { return F::str(name).dflt(""); }
// A text column: its width as declared.
http::Field text(const char* table, const char* column, const char* field_name = "") {
  // The third argument is the name used in the body when it differs from the column. The veterans
  // remark arrives as "veteran_remark" but takes its width from veterans.remark.
  return schema::field(table, column, field_name).dflt("");
}
http::Field date_or_null(const char* table, const char* column, const char* field_name = "") {
  // A form sends an empty text for a date left blank; turning it into null stores no date instead
  // of an invalid one.
  return schema::field(table, column, field_name).blank_to_null();
}
http::Field number_or_zero(const char* table, const char* column, const char* field_name) {
  // Omitted, null and blank amounts all end as 0: the default covers the first, and the normalizer
  // replaces the null that the other two leave.
  return schema::field(table, column, field_name).dflt(0).blank_to_null().normalize([](const json& v) {
    return resident_or_default(v, 0);
  });
}

// Used by both create and update. The columns of the resident row are all written on update, so a
// text left out is saved as empty. The three is_ flags have no default, which is why the code
// below compares them with true instead of reading them as booleans.
const http::Model kResidentIn("ResidentIn", {
    schema::field("residents", "name").required().not_null(),
    schema::field("residents", "household_id").blank_to_null(),
    text("residents", "id_card"),
    text("residents", "phone"),
    schema::field("residents", "gender").dflt("未知").not_null().normalize([](const json& v) {
      // Taking a string reference relies on the value being a non-null text, which not_null and
      // the column type settle first. An empty text is not among the three values and is refused.
      const auto& g = v.get_ref<const std::string&>();
      if (g != "男" && g != "女" && g != "未知") throw http::ValueError("性别只能是男、女或未知");
      return v;
    }),
    date_or_null("residents", "birth_date"),
    text("residents", "relation"),
    text("residents", "ethnicity"),
    text("residents", "education"),
    text("residents", "identity_info"),
    text("residents", "work_info"),
    text("residents", "remark"),
    F::boolean("is_veteran"),
    schema::field("veterans", "service_status", "veteran_service_status").dflt("退役军人"),
    date_or_null("veterans", "enlist_date", "veteran_enlist_date"),
    date_or_null("veterans", "discharge_date", "veteran_discharge_date"),
    text("veterans", "military_type", "veteran_military_type"),
    text("veterans", "rank_title", "veteran_rank_title"),
    text("veterans", "disability_level", "veteran_disability_level"),
    text("veterans", "merit_info", "veteran_merit_info"),
    text("veterans", "address", "veteran_address"),
    text("veterans", "remark", "veteran_remark"),
    F::boolean("is_party_member"),
    schema::field("party_members", "party_branch_id").blank_to_null(),
    text("party_members", "party_branch"),
    date_or_null("party_members", "join_date", "party_join_date"),
    date_or_null("party_members", "apply_date", "party_apply_date"),
    date_or_null("party_members", "activist_date", "party_activist_date"),
    date_or_null("party_members", "probation_date", "party_probation_date"),
    date_or_null("party_members", "confirmation_date", "party_confirmation_date"),
    schema::field("party_members", "party_status").dflt("正式党员").normalize([](const json& v) {
      // The default alone covers only an omitted field; this gives an explicit null or empty
      // status the same value. The null test has to come first, since reading null as a string
      // throws.
      return v.is_null() || v.get<std::string>().empty() ? json("正式党员") : v;
    }),
    text("party_members", "duty", "party_duty"),
    text("party_members", "introducer", "party_introducer"),
    text("party_members", "address", "party_address"),
    text("party_members", "remark", "party_remark"),
    F::boolean("is_disabled"),
    text("disabled_persons", "disability_type"),
    text("disabled_persons", "disability_level"),
    text("disabled_persons", "certificate_no", "disability_certificate_no"),
    text("disabled_persons", "address", "disability_address"),
    text("disabled_persons", "remark", "disability_remark"),
    number_or_zero("disabled_persons", "nursing_amount", "disability_nursing_amount"),
    number_or_zero("disabled_persons", "living_amount", "disability_living_amount"),
});

// Without parameters this lists living residents, because life_status defaults to "在世". Ages and
// death dates stay texts here and are handed on as written.
const http::Model kResidentListQuery("ResidentListQuery", {
    text("q"),
    F::boolean("online").dflt(true),
    text("gender"),
    text("building"),
    text("special"),
    text("relation"),
    F::str("life_status").dflt("在世"),
    text("group_id"),
    text("age_min"),
    text("age_max"),
    F::str("age_mode").dflt("full"),
    text("death_from"),
    text("death_to"),
    F::integer("page").dflt(1).ge(1),
    F::integer("page_size").dflt(20).ge(1).le(5000),
});

const http::Model kOnlineQuery("ResidentQuery", {F::boolean("online").dflt(true)});

// Makes a text of whatever the body or a database row holds: null gives an empty text, and a
// number such as 12 gives "12".
std::string str_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The columns create inserts and update sets, in order.
const std::vector<std::string> kResidentColumns = {"household_id", "name",      "id_card",       "phone",
                                           "gender",       "birth_date", "relation",      "ethnicity",
                                           "education",    "identity_info", "work_info",  "remark"};
// Fields whose changes the history records.
const std::vector<std::string> kTracked = {"household_id", "name",      "id_card",       "phone",
                                           "gender",       "relation",  "ethnicity",     "education",
                                           "identity_info", "work_info", "remark"};

// Builds the row that insert, update and history share. Reading a missing key from a const
// nlohmann object is undefined, so body has to carry every field named here, and the result has to
// carry every name in kResidentColumns. A new column therefore needs a change in both places.
json column_values(const json& body) {
  json v = json::object();
  // Copied without str_of so that null survives: a resident without a household keeps a null
  // household_id, not an empty text. The same holds for birth_date.
  v["household_id"] = body["household_id"];
  v["name"] = body["name"];
  v["id_card"] = str_of(body["id_card"]);
  v["phone"] = str_of(body["phone"]);
  v["gender"] = body["gender"];
  v["birth_date"] = body["birth_date"];
  v["relation"] = str_of(body["relation"]);
  // These four are trimmed before storing; the other texts are stored as they arrive from
  // prepared_body.
  for (const char* k : {"ethnicity", "education", "identity_info", "work_info"}) v[k] = text::strip(str_of(body[k]));
  v["remark"] = str_of(body["remark"]);
  return v;
}

// Follows kResidentColumns, from which the INSERT and UPDATE texts are built too, so the values
// and placeholders stay in step.
db::Args resident_args(const json& values) {
  db::Args a;
  for (const auto& k : kResidentColumns) a.push_back(values[k]);
  return a;
}

// The ID-number step, then the name cleaning.
json prepared_body(const http::Fields& b) { return residents::prepare_body(b.values()); }

// On update self is the resident's own id, so keeping one's own number is not a conflict; create
// passes nothing. The lookup answers with the refusal text, and an empty one means the number is
// free.
void check_id_card_free(Connection& conn, const std::string& card, std::optional<long long> self) {
  if (std::string taken = keys::id_card_taken(conn, card, self); !taken.empty()) fail(400, taken);
}

// ID-card numbers, and the person registers whose row the body may add.
std::vector<std::string> claimed_by(const json& body) {
  // The residents key is claimed for every body, the others by flag. A body marked veteran and
  // disabled claims three: residents, veterans and disabled_persons. A null flag is not equal to
  // true and adds nothing.
  std::vector<std::string> names{keys::kResidents};
  if (body["is_veteran"] == true) names.push_back("veterans");
  if (body["is_party_member"] == true) names.push_back("party_members");
  if (body["is_disabled"] == true) names.push_back("disabled_persons");
  return names;
}

// The register schema steps (DDL, which MySQL would commit with whatever
// came before it and SQLite would roll back with a refused unit), before
// the unit claims its keys.
void prepare_register_tables(Connection& conn, const json& body) {
  // The veteran step runs for every body, while the party tables are prepared only for a party
  // member.
  special::ensure_veteran_status_column(conn);
  if (body["is_party_member"] == true) party::ensure_party_tables(conn);
}

// Runs before anything is written: the party block's refusals, so a refused
// body leaves no resident row behind.
void prepare_registers(Connection& conn, const json& body) {
  if (body["is_party_member"] != true) return;
  // A branch id takes precedence and is resolved only for the refusal it may raise, so its result
  // is not kept. Without an id, a branch name that is more than blanks is required.
  if (!body["party_branch_id"].is_null())
    party::resolve_branch(conn, body["party_branch_id"], "");
  else if (text::strip(str_of(body["party_branch"])).empty())
    fail(400, "请选择所属党支部");
}

void write_change(const http::App& app, Connection& conn, long long uid, const std::string& entity, long long id,
                  const std::string& action, const std::string& field, const json& old_value, const json& new_value,
                  const std::string& detail) {
  // With no hook registered nothing is recorded and the write goes on. The hook gets the caller's
  // connection, so its entries belong to the same transaction as the change they describe.
  if (const WriteChange* hook = write_change_hook(app))
    (*hook)(conn, uid, entity, id, action, field, old_value, new_value, detail);
}

// The ID number is tried first and the birth date only if it yields no age. When neither does, the
// reply carries an empty text instead of a number.
json age_after_create(const json& body) {
  const std::string card = str_of(body["id_card"]);
  if (auto a = idcard::age_from_id_card(card)) return *a;
  if (auto a = idcard::age_of(str_of(body["birth_date"]), "")) return *a;
  return "";
}

}  // namespace

// The app is captured by reference in the create and update handlers, which look up the history
// hooks on each request, so it has to outlive them.
void declare_residents(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/residents", {.guard = Guard::user, .query = &kResidentListQuery}, [](Ctx& c) {
    const auto& f = c.query;
    residents::ListQuery q = residents::filters_of(f);
    q.age_min = f.str("age_min");
    q.age_max = f.str("age_max");
    q.age_mode = f.str("age_mode");
    q.death_from = f.str("death_from");
    q.death_to = f.str("death_to");
    q.page = f.int_or("page", 1);
    q.page_size = f.int_or("page_size", 20);
    q.plain = c.plain();
    // A caller who does not get plain values has the search text passed to the number-search
    // limit, and this happens before the query runs.
    if (!q.plain) c.s.limit_number_search(c.me(), q.q);
    // The date is taken once and passed along, so one request cannot judge ages by two different
    // days around midnight.
    q.today = clock::today();
    auto page = c.s.tx([&](Connection& conn) { return residents::list(conn, q); });
    // Reports whether plain values were in fact served, taken from c.plain(), not the flag the
    // client asked for.
    return ok({{"total", page.total}, {"items", std::move(page.items)}, {"online", q.plain}});
  });

  declare(app, s, "GET", "/api/residents/{rid}", {.guard = Guard::user, .query = &kOnlineQuery}, [](Ctx& c) {
    const long long rid = c.path_int("rid");
    const bool plain = c.plain();
    return c.s.tx([&](Connection& conn) {
      // The resident and the special records are read in one transaction. The 404 has to come
      // before item is dereferenced.
      auto item = residents::read_one(conn, rid, plain);
      if (!item) fail(404, "居民不存在");
      return ok({{"item", std::move(*item)}, {"specials", residents::specials_of(conn, rid, plain)}});
    });
  });

  declare(app, s, "POST", "/api/residents", {.guard = Guard::write, .body = &kResidentIn}, [&app](Ctx& c) {
    json body = prepared_body(c.body);
    // Built from the prepared body, not the raw one, so the row, the duplicate check and the
    // history all see the same cleaned values.
    json values = column_values(body);
    const long long uid = c.me().id;
    const long long id = c.s.tx([&](Connection& conn) {
      // The order matters: schema steps, key claim, duplicate check, party refusals, and only then
      // the insert. A duplicate check made ahead of the claim could be overtaken by another
      // request storing the same number.
      prepare_register_tables(conn, body);
      keys::claim(conn, claimed_by(body));
      check_id_card_free(conn, values["id_card"].get<std::string>(), std::nullopt);
      prepare_registers(conn, body);
      // The column list and the placeholders both come from kResidentColumns, twelve of each. Only
      // these fixed names are joined into the SQL; the values are bound.
      auto r = conn.exec("INSERT INTO residents (" + text::join(kResidentColumns, ", ") + ") VALUES (" +
                             registry::placeholders(kResidentColumns.size()) + ")",
                         resident_args(values));
      const long long rid = r.lastrowid;
      // Needs the new row's id, so it follows the insert. Being in the same transaction, a failure
      // here takes the resident row back as well.
      special::sync_person_registers(conn, rid, body);
      const std::string name = values["name"].get<std::string>();
      write_change(app, conn, uid, "resident", rid, "create", "", "", "", name);
      // The arrival is also recorded on the household, with the name as the new value. A resident
      // without a household has no positive id and adds no such entry.
      if (long long hid = as_id(values["household_id"]); hid > 0)
        write_change(app, conn, uid, "household", hid, "move_in", "member", "", name, "新增成员");
      return rid;
    });
    // Written once the transaction has returned, so a refused create leaves no log entry.
    c.s.write_log(uid, "create", "resident", id, values["name"].get<std::string>());
    return ok({{"id", id}, {"age", age_after_create(body)}, {"birth_date", resident_or_default(body["birth_date"], "")}});
  });

  declare(app, s, "PUT", "/api/residents/{rid}", {.guard = Guard::write, .body = &kResidentIn}, [&app](Ctx& c) {
    const long long rid = c.path_int("rid");
    json body = prepared_body(c.body);
    json values = column_values(body);
    const long long uid = c.me().id;
    c.s.tx([&](Connection& conn) {
      prepare_register_tables(conn, body);
      keys::claim(conn, claimed_by(body));
      // Passing rid leaves this resident out of the search; otherwise every save with an unchanged
      // ID number would be refused.
      check_id_card_free(conn, values["id_card"].get<std::string>(), rid);
      // The full row is read before the UPDATE because the diff, the household move and the
      // relation change below all compare against the earlier values.
      auto old = conn.one("SELECT * FROM residents WHERE id = %s", {rid});
      if (!old) fail(404, "居民不存在");
      prepare_registers(conn, body);
      db::Args args = resident_args(values);
      args.push_back(rid);
      std::string sets;
      // Produces "household_id = %s, name = %s, ..." in the order of resident_args; rid was
      // appended last for the WHERE.
      for (const auto& k : kResidentColumns) sets += (sets.empty() ? "" : ", ") + k + " = %s";
      conn.exec("UPDATE residents SET " + sets + " WHERE id = %s", args);
      special::sync_person_registers(conn, rid, body);

      // The hook gets the old row and the new values, and kTracked limits which fields it
      // compares.
      if (const DiffAndLog* hook = diff_and_log_hook(app)) (*hook)(conn, uid, "resident", rid, *old, values, kTracked, "update");
      const std::string name = values["name"].get<std::string>();
      const long long old_hid = as_id((*old)["household_id"]), new_hid = as_id(values["household_id"]);
      if (old_hid != new_hid) {
        // Runs after the UPDATE on the same connection, so it sees the new household, and only
        // when the household really changed.
        onecards::follow_residents(conn, {rid});
        const std::string action = new_hid > 0 ? "move_in" : "move_out";
        // Each side is recorded only if it is a real household. Going from household 5 to none
        // writes one move_out entry on 5; going from none to 8 writes one move_in entry on 8.
        if (old_hid > 0) write_change(app, conn, uid, "household", old_hid, action, "member", name, "", "成员变更");
        if (new_hid > 0) write_change(app, conn, uid, "household", new_hid, action, "member", "", name, "成员变更");
      }
      // Going through str_of makes a null relation in the old row equal to an empty one in the
      // body, so such a save records no change.
      const std::string old_relation = str_of((*old)["relation"]), new_relation = str_of(values["relation"]);
      if (old_relation != new_relation)
        write_change(app, conn, uid, "resident", rid, "relation_change", "relation", old_relation, new_relation,
                     "与户主关系变更");
    });
    c.s.write_log(uid, "update", "resident", rid);
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/residents/{rid}", {.guard = Guard::write}, [](Ctx& c) {
    const long long rid = c.path_int("rid");
    c.s.tx([&](Connection& conn) {
      // The deleted_at condition keeps the first deletion's time: a second request matches no row
      // and cannot overwrite the stamp.
      auto r = conn.exec("UPDATE residents SET deleted_at = %s WHERE id = %s AND deleted_at IS NULL",
                         {clock::now_local_stamp(), rid});
      // The row count is reliable here, since a matched row always changes from null to a stamp.
      // Zero means the id is unknown or already deleted, and one message covers both.
      if (r.rowcount <= 0) fail(404, "居民不存在或已在回收站");
    });
    c.s.write_log(c.me().id, "soft_delete", "resident", rid);
    // The soft flag tells the client that the row was marked as deleted and still exists.
    return ok({{"ok", true}, {"soft", true}});
  });
}

}  // namespace velso::api::routes
