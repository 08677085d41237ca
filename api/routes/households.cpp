// Registered households: the list in group order, create and update with
// the subsistence / extreme-poverty blocks, land area, hukou status, soft
// delete with the members, and the dossier with its extras.

#include "api/core/hooks.hpp"
#include "api/registry/doorplate.hpp"
#include "api/registry/households.hpp"
#include "api/registry/keys.hpp"
#include "api/registry/residents_common.hpp"
#include "api/registry/residents_rows.hpp"
#include "api/registry/special.hpp"
#include "api/routes/routes.hpp"
#include "api/schema/columns.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::routes {

namespace {

namespace F = http::F;
namespace hh = households;
using registry::as_id;

json household_or_default(const json& v, json d) { return v.is_null() ? d : v; }

// Numbers where an empty text or null stands for the default.
http::Field number_or(http::Field f, double d) {
  // An absent field takes d through dflt; an empty text first becomes null, and normalize then
  // turns null into d. A land_area of "" is therefore stored as 0 and not as null.
  return std::move(f).dflt(d).blank_to_null().normalize([d](const json& v) { return household_or_default(v, d); });
}
// The same for whole numbers: an empty dibao_member_count counts as 1.
http::Field integer_or(http::Field f, long long d) {
  return std::move(f).dflt(d).blank_to_null().normalize([d](const json& v) { return household_or_default(v, d); });
}
http::Field column(const char* table, const char* name, const char* field_name = "") {
  return schema::field(table, name, field_name);
}

// The body of both create and update. Both registers have columns such as id_card and phone, so
// the prefixes keep them apart. An update writes the whole row, so a field left out is not kept as
// it was: it falls back to its default, and a missing remark empties the stored one.
const http::Model kHouseholdIn("HouseholdIn", {
    column("households", "house_id").blank_to_null(),
    column("households", "group_id").blank_to_null(),
    column("households", "household_no").dflt(""),
    column("households", "head_name").dflt(""),
    column("households", "remark").dflt(""),
    number_or(column("households", "land_area"), 0),
    F::boolean("is_dibao"),
    F::boolean("is_tekun"),
    column("dibao_households", "id_card", "dibao_id_card").dflt(""),
    column("dibao_households", "phone", "dibao_phone").dflt(""),
    column("dibao_households", "category", "dibao_category").dflt(""),
    column("dibao_households", "address", "dibao_address").dflt(""),
    integer_or(column("dibao_households", "member_count", "dibao_member_count"), 1),
    number_or(column("dibao_households", "monthly_amount", "dibao_monthly_amount"), 0),
    column("dibao_households", "start_date", "dibao_start_date").blank_to_null(),
    column("tekun_households", "id_card", "tekun_id_card").dflt(""),
    column("tekun_households", "phone", "tekun_phone").dflt(""),
    column("tekun_households", "support_type", "tekun_support_type").dflt(""),
    column("tekun_households", "address", "tekun_address").dflt(""),
    number_or(column("tekun_households", "monthly_amount", "tekun_monthly_amount"), 0),
    column("tekun_households", "start_date", "tekun_start_date").blank_to_null(),
});

const http::Model kHouseholdLandIn("HouseholdLandIn", {number_or(column("households", "land_area"), 0)});
const http::Model kHouseholdHukouIn("HouseholdHukouIn", {F::str("hukou_status").dflt("")});

const http::Model kHouseholdListQuery("HouseholdListQuery", {
    F::str("q").dflt(""),
    F::str("building").dflt(""),
    F::str("special").dflt(""),
    F::str("flag").dflt(""),
    F::str("group_id").dflt(""),
    F::integer("page").dflt(1).ge(1),
    F::integer("page_size").dflt(20).ge(1).le(2000),
});

const http::Model kDossierQuery("DossierQuery", {F::boolean("online").dflt(true), F::boolean("lite").dflt(false)});

// Absent and null both read as "". Other values that are not text come as their JSON, so the
// number 12 reads "12".
std::string text_of(const json& row, const char* k) {
  auto it = row.find(k);
  if (it == row.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// ---- change history through the published hooks (none while absent) ----

void write_change(const http::App& app, Connection& conn, long long uid, long long hid, const std::string& action,
                  const std::string& field, const json& old_value, const json& new_value, const std::string& detail) {
  // The hook is looked up at every call and handed the caller's connection, so that what it writes
  // there belongs to the same unit of work as the change itself.
  if (const WriteChange* hook = write_change_hook(app))
    (*hook)(conn, uid, "household", hid, action, field, old_value, new_value, detail);
}

void diff_and_log(const http::App& app, Connection& conn, long long uid, long long hid, const json& old_row,
                  const json& new_values, const std::vector<std::string>& fields) {
  if (const DiffAndLog* hook = diff_and_log_hook(app))
    (*hook)(conn, uid, "household", hid, old_row, new_values, fields, "update");
}

// ---- create and update ----

const std::vector<std::string> kHouseholdColumns = {"house_id", "household_no", "head_name", "remark", "group_id", "land_area"};

// The household number is brought to its form here, once, so that the check for a taken number and
// the stored row work on the same text. The keys must cover kHouseholdColumns, because
// household_args looks them up by those names.
json column_values(const http::Fields& b) {
  return {{"house_id", b["house_id"]},
          {"household_no", schema::household_no_form(b.str("household_no"))},
          {"head_name", b.str("head_name")},
          {"remark", b.str("remark")},
          {"group_id", b["group_id"]},
          {"land_area", b.num_or("land_area", 0)}};
}

// The order of kHouseholdColumns is the order of the placeholders in both the INSERT and the
// UPDATE below. A column added or moved there must be changed in both statements too.
db::Args household_args(const json& values) {
  db::Args a;
  for (const auto& k : kHouseholdColumns) a.push_back(values[k]);
  return a;
}

// The names a create or update claims: household numbers, and the registers
// whose row it may add.
std::vector<std::string> claimed_by(const http::Fields& b) {
  // The household number is claimed on every write, even an empty one. A flag that is absent or
  // null is not equal to true, so with is_dibao alone set the names are keys::kHouseholds and
  // dibao_households.
  std::vector<std::string> names{keys::kHouseholds};
  if (b["is_dibao"] == true) names.push_back("dibao_households");
  if (b["is_tekun"] == true) names.push_back("tekun_households");
  return names;
}

// self is the household being updated, whose own number is no clash; a create passes nullopt. The
// text that household_no_taken returns is the message for the user, and an empty one means the
// number is free.
void check_number_free(Connection& conn, const std::string& no, std::optional<long long> self) {
  if (std::string taken = keys::household_no_taken(conn, no, self); !taken.empty()) fail(400, taken);
}

// Zero is allowed, and it is also what an empty field becomes. -0.5 is refused.
void check_land_area(double v) {
  if (v < 0) fail(400, "户主耕地面积不能为负");
}

// Both registers are passed on whatever the flags say, so a cleared flag reaches
// apply_register_block as well. The household must already have its id, which on create means
// after the INSERT.
void apply_blocks(Connection& conn, const SpecialRegistry& kinds, long long hid, const http::Fields& b) {
  hh::apply_register_block(conn, kinds, hid, "dibao", b);
  hh::apply_register_block(conn, kinds, hid, "tekun", b);
}

// The doorplates the write can change, once its unit of work has committed:
// a unit of its own that holds nothing else while it waits for the houses
// (on SQLite its reads take no write lock, and it writes only a doorplate
// that changed).
void write_back_doorplates(const Services& s, const registry::DoorplateScope& scope) {
  // The household is already committed at this point, so a failure here is swallowed: an error
  // reply would tell the user that a stored change had failed.
  try {
    s.tx([&](Connection& conn) { registry::rewrite_doorplates_quietly(conn, scope); });
  } catch (...) {
  }
}

// Left joins, so that a household without a house or group is still found. The aliases are fixed:
// the query must name households h.
const char* const kHouseJoin = " LEFT JOIN houses ho ON ho.id = h.house_id";
const char* const kGroupJoin = " LEFT JOIN village_groups g ON g.id = h.group_id";

// Living members, head first, and the members registered dead while in the
// household, latest death first; two queries, each served by its own index.
std::string members_where() {
  // FIELD gives 1 for 户主 and 0 for any other relation, so descending order puts the head first and
  // the ids order the rest.
  return " WHERE r.household_id = %s AND " + registry::living_resident_sql("r") +
         " ORDER BY FIELD(r.relation, '户主') DESC, r.id";
}
// Like members_where, this expects residents under the alias r and takes the household id as its
// one parameter, but matches it against last_household_id.
const char* const kDeceasedWhere =
    " WHERE r.last_household_id = %s AND r.deleted_at IS NULL AND r.life_status = '去世' "
    "ORDER BY r.death_date DESC, r.id DESC";

// ---- dossier ----

// "(entity_type = 'household' AND entity_id = ?) OR (entity_type = 'resident' AND entity_id IN (…))"
std::string entity_condition(const std::string& t, long long hid, const std::vector<long long>& member_ids,
                             db::Args& args) {
  // Arguments are appended in the order of the placeholders. For household 7 with members 3 and 9
  // they are 7, 3, 9, the last two for the IN list. t goes into the SQL as it is, so it must be an
  // alias written in the code.
  std::string cond = "(" + t + ".entity_type = 'household' AND " + t + ".entity_id = %s)";
  args.push_back(hid);
  // IN () is not valid in MySQL, so without members the resident half is left out and the
  // household's own entries remain.
  if (!member_ids.empty()) {
    cond += " OR (" + t + ".entity_type = 'resident' AND " + t + ".entity_id IN (" +
            registry::placeholders(member_ids.size()) + "))";
    args.insert(args.end(), member_ids.begin(), member_ids.end());
  }
  // The outer brackets hold the OR together should a query put an AND beside it.
  return "(" + cond + ")";
}

// Serves both the full dossier and the dossier-extras route. Visits are the latest 50 of the
// household, changes the latest 80 and attachments come without a limit; the last two also cover
// the entries of the given members.
json load_extras(Connection& conn, long long hid, const std::vector<long long>& member_ids, bool plain) {
  auto visits = conn.query(
      "SELECT v.*, r.name AS resident_name, u.display_name AS operator_name FROM visit_records v "
      "LEFT JOIN residents r ON r.id = v.resident_id LEFT JOIN users u ON u.id = v.user_id "
      "WHERE v.household_id = %s ORDER BY v.visit_date DESC, v.id DESC LIMIT 50",
      {hid});
  // The row is whatever v.* holds, so each column is looked for first: indexing a missing key
  // would add it to the reply as null.
  for (auto& v : visits) {
    for (const char* k : {"visit_date", "next_follow_date"})
      if (v.contains(k)) v[k] = hh::date_text(v[k]);
    for (const char* k : {"created_at", "updated_at"})
      if (v.contains(k)) v[k] = stamp_text(v[k]);
  }

  // Each query needs an argument list of its own, since entity_condition appends to the one it
  // gets.
  db::Args a_args;
  std::string a_cond = entity_condition("a", hid, member_ids, a_args);
  auto attachments = conn.query(
      "SELECT a.*, u.display_name AS operator_name FROM attachments a LEFT JOIN users u ON u.id = a.user_id WHERE " +
          a_cond + " ORDER BY a.id DESC",
      a_args);
  for (auto& a : attachments)
    if (a.contains("created_at")) a["created_at"] = stamp_text(a["created_at"]);

  db::Args c_args;
  std::string c_cond = entity_condition("cl", hid, member_ids, c_args);
  auto changes = conn.query(
      "SELECT cl.*, u.display_name, u.username FROM change_logs cl LEFT JOIN users u ON u.id = cl.user_id WHERE " +
          c_cond + " ORDER BY cl.id DESC LIMIT 80",
      c_args);
  for (auto& ch : changes) serve_change_row(ch, plain);
  return {{"visits", std::move(visits)}, {"attachments", std::move(attachments)}, {"changes", std::move(changes)}};
}

// The row with the lowest id stands for the household when there are several. A null result tells
// dossier that the household is not in this register. table is put into the SQL directly, so
// callers pass fixed names.
json first_register_row(Connection& conn, const char* table, long long hid, bool plain) {
  auto row = conn.one(std::string("SELECT * FROM ") + table + " WHERE household_id = %s ORDER BY id LIMIT 1", {hid});
  return row ? special::serialize_row(*row, plain) : json(nullptr);
}

// Gathers the whole dossier within the caller's unit of work. A deleted household answers 404 like
// an unknown one. The order of steps matters: the label needs the member count, the extras need
// the ids of both member lists, and the lists are moved away in the reply.
json dossier(Connection& conn, long long hid, bool plain, bool lite) {
  hh::ensure_land_area_column(conn);
  auto found = conn.one(
      "SELECT h.*, ho.address AS house_address, ho.building, ho.unit, ho.room_no, ho.remark AS house_remark, "
      "g.name AS group_name, g.code AS group_code FROM households h" +
          std::string(kHouseJoin) + kGroupJoin + " WHERE h.id = %s AND " + hh::not_deleted_sql("h"),
      {hid});
  if (!found) fail(404, "户籍户不存在");
  json household = std::move(*found);
  household["land_area"] = hh::land_area_number(household["land_area"]);
  for (const char* k : {"created_at", "updated_at", "deleted_at"}) household[k] = stamp_text(household[k]);

  // Stays null in the reply when house_id is not a positive id or its house row is gone.
  json house = nullptr;
  if (long long house_id = as_id(household["house_id"]); house_id > 0)
    if (auto row = conn.one("SELECT * FROM houses WHERE id = %s", {house_id})) house = std::move(*row);

  // Members are served as the resident list serves residents.
  const std::string select = std::string(residents::detail::kItemSelect) + residents::detail::kItemJoins;
  auto members = conn.query(select + members_where(), {hid});
  residents::detail::serve_rows(conn, members, plain);
  // Counts the living members alone, as the deceased are read separately below. The address label
  // is built from the same count.
  household["member_count"] = members.size();
  std::string label = registry::house_address_label(text_of(household, "group_name"), text_of(household, "head_name"),
                                                    static_cast<long long>(members.size()));
  // The label takes the place of the address joined from houses; when it is empty, that address
  // stays.
  if (!label.empty()) household["house_address"] = label;

  auto deceased = conn.query(select + kDeceasedWhere, {hid});
  residents::detail::serve_rows(conn, deceased, plain);

  json dibao = first_register_row(conn, "dibao_households", hid, plain);
  json tekun = first_register_row(conn, "tekun_households", hid, plain);
  // Taken from the two rows just read, which saves another query. The words and their order match
  // special::household_tags_of, so a change to one belongs in the other.
  std::vector<std::string> tags;
  if (!dibao.is_null()) tags.push_back("低保户");
  if (!tekun.is_null()) tags.push_back("特困户");
  household["special_tags"] = text::join(tags, "、");

  // The deceased are included, so that their attachments and changes stay in the dossier. This
  // must run before the lists are moved into the reply.
  std::vector<long long> member_ids;
  for (const auto* list : {&members, &deceased})
    for (const auto& r : *list) member_ids.push_back(as_id(r["id"]));

  // The lite form skips the three queries but keeps their keys as empty lists, so the reply has
  // the same shape; the dossier-extras route can supply them afterwards.
  json extras = lite ? json{{"visits", json::array()}, {"attachments", json::array()}, {"changes", json::array()}}
                     : load_extras(conn, hid, member_ids, plain);
  // From here on the lists and the household are moved from, so anything that still reads them has
  // to come earlier.
  return {{"household", std::move(household)},
          {"house", std::move(house)},
          {"members", std::move(members)},
          {"deceased_members", std::move(deceased)},
          {"dibao", std::move(dibao)},
          {"tekun", std::move(tekun)},
          {"visits", std::move(extras["visits"])},
          {"attachments", std::move(extras["attachments"])},
          {"changes", std::move(extras["changes"])},
          {"lite", lite},
          {"member_ids", member_ids}};
}

}  // namespace

// The handlers that write history hold app by reference and ask it for the hook during the
// request, so app must outlive them, and a hook published after this declaration is still found.
void declare_households(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/households", {.guard = Guard::user, .query = &kHouseholdListQuery}, [](Ctx& c) {
    long long page = c.query.int_or("page", 1), size = c.query.int_or("page_size", 20);
    long long offset = db::page_window(page, size).offset;
    hh::ListQuery q{c.query.str("q"), c.query.str("building"), c.query.str("special"), c.query.str("flag"),
                    c.query.str("group_id"), offset, size};
    auto result = c.s.tx([&](Connection& conn) {
      conn.unchanged_mark();  // before the column check: the list's counts are kept under it
      hh::ensure_land_area_column(conn);
      return hh::list(conn, q);
    });
    json reply = {{"total", result.total}, {"items", json::array()}};
    json& items = reply["items"];  // moved in: a page of rows is not copied
    for (auto& row : result.items) items.push_back(std::move(row));
    return ok(reply);
  });

  declare(app, s, "POST", "/api/households", {.guard = Guard::write, .body = &kHouseholdIn}, [&app](Ctx& c) {
    // Made outside the unit of work because the values depend on the body alone; a unit that is
    // run again uses the same ones.
    json values = column_values(c.body);
    registry::DoorplateScope plates;
    // A new household has no earlier place, so its own house, group and head name are the whole
    // scope.
    plates.add(values["house_id"], values["group_id"], values["head_name"]);
    long long id = c.s.tx([&](Connection& conn) {
      hh::ensure_land_area_column(conn);
      // Claimed before the check below: otherwise two writers with the same number could both find
      // it free and both store it.
      keys::claim(conn, claimed_by(c.body));
      check_number_free(conn, values["household_no"].get<std::string>(), std::nullopt);
      check_land_area(values["land_area"].get<double>());
      long long new_id =
          conn.exec("INSERT INTO households (house_id, household_no, head_name, remark, group_id, land_area) "
                    "VALUES (%s,%s,%s,%s,%s,%s)",
                    household_args(values))
              .lastrowid;
      apply_blocks(conn, c.s.special(), new_id, c.body);
      std::string head = c.body.str("head_name");
      // The history entry names the household by its head, or by its number when the head's name
      // is empty.
      write_change(app, conn, c.me().id, new_id, "create", "", "", "",
                   head.empty() ? values["household_no"].get<std::string>() : head);
      // Written through conn, so the log entry is committed together with the household or not at
      // all.
      c.s.write_log(conn, c.me().id, "create", "household", new_id, head);
      return new_id;
    });
    // Comes after tx has returned, since the doorplates are worked out from the committed rows. A
    // refused create throws earlier and never gets here.
    write_back_doorplates(c.s, plates);
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/households/{hid}", {.guard = Guard::write, .body = &kHouseholdIn}, [&app](Ctx& c) {
    long long hid = c.path_int("hid");
    json values = column_values(c.body);
    registry::DoorplateScope plates;
    c.s.tx([&](Connection& conn) {
      hh::ensure_land_area_column(conn);
      keys::claim(conn, claimed_by(c.body));
      // Passing hid lets a household keep its own number.
      check_number_free(conn, values["household_no"].get<std::string>(), hid);
      // Read before the UPDATE, because the doorplate scope and the history both need the values
      // it overwrites.
      auto old = conn.one("SELECT * FROM households WHERE id = %s", {hid});
      if (!old) fail(404, "户籍户不存在");
      plates = {};  // a unit run again starts over
      // Both the old and the new place are added: a household moved from house 4 to house 9 can
      // change the doorplate of either.
      plates.add((*old)["house_id"], (*old)["group_id"], (*old)["head_name"]);
      plates.add(values["house_id"], values["group_id"], values["head_name"]);
      check_land_area(values["land_area"].get<double>());
      db::Args args = household_args(values);
      // The id belongs to the WHERE placeholder, which follows the six columns, so it goes last.
      args.push_back(hid);
      conn.exec(
          "UPDATE households SET house_id = %s, household_no = %s, head_name = %s, remark = %s, group_id = %s, "
          "land_area = %s WHERE id = %s",
          args);
      apply_blocks(conn, c.s.special(), hid, c.body);
      // Compares the six household columns and nothing else; the fields of the two registers are
      // not in this list.
      diff_and_log(app, conn, c.me().id, hid, *old, values, kHouseholdColumns);
      c.s.write_log(conn, c.me().id, "update", "household", hid);
    });
    write_back_doorplates(c.s, plates);
    return ok({{"ok", true}});
  });

  declare(app, s, "PUT", "/api/households/{hid}/land-area", {.guard = Guard::write, .body = &kHouseholdLandIn},
          [&app](Ctx& c) {
            long long hid = c.path_int("hid");
            double area = c.body.num_or("land_area", 0);
            // Needs nothing from the database, so a negative area is refused before a unit of work
            // is opened.
            check_land_area(area);
            c.s.tx([&](Connection& conn) {
              hh::ensure_land_area_column(conn);
              // Gives the history its old value and is also what finds a missing or deleted
              // household, as the UPDATE's result is not looked at.
              auto old = conn.one("SELECT land_area FROM households WHERE id = %s AND " +
                                      hh::not_deleted_sql("households"),
                                  {hid});
              if (!old) fail(404, "户籍户不存在");
              conn.exec("UPDATE households SET land_area = %s WHERE id = %s", {area, hid});
              // Both values pass through number_text, so that the history shows old and new in the
              // same form.
              write_change(app, conn, c.me().id, hid, "update", "land_area",
                           hh::number_text(hh::land_area_number((*old)["land_area"])), hh::number_text(area),
                           "户主耕地面积");
            });
            // Logged after the unit has committed, so a unit that is run again leaves one entry
            // and a refused change leaves none.
            c.s.write_log(c.me().id, "update", "household_land", hid, hh::number_text(area));
            return ok({{"ok", true}, {"land_area", area}});
          });

  declare(app, s, "PUT", "/api/households/{hid}/hukou-status", {.guard = Guard::write, .body = &kHouseholdHukouIn},
          [&app](Ctx& c) {
            long long hid = c.path_int("hid");
            // The text is split into two flags, which are what the table stores, and then written
            // anew from them. The log, history and reply therefore carry the form made from the
            // flags and not the text as it was sent.
            hh::HukouFlags flags = hh::hukou_flags_of(c.body.str("hukou_status"));
            std::string status = registry::hukou_status_text(flags.separated, flags.vacant);
            int vacant = flags.vacant ? 1 : 0, separated = flags.separated ? 1 : 0;
            c.s.tx([&](Connection& conn) {
              auto old = conn.one("SELECT is_vacant, is_separated FROM households WHERE id = %s AND " +
                                      hh::not_deleted_sql("households"),
                                  {hid});
              if (!old) fail(404, "户籍户不存在");
              conn.exec("UPDATE households SET is_vacant = %s, is_separated = %s WHERE id = %s",
                        {vacant, separated, hid});
              // The old status is derived from the row read before the UPDATE, since no column
              // holds the text itself.
              write_change(app, conn, c.me().id, hid, "update", "hukou_status", registry::hukou_status_of(*old), status,
                           "户口状态");
            });
            c.s.write_log(c.me().id, "update", "household_hukou", hid, status);
            return ok({{"ok", true}, {"hukou_status", status}, {"is_vacant", vacant}, {"is_separated", separated}});
          });

  declare(app, s, "DELETE", "/api/households/{hid}", {.guard = Guard::write}, [](Ctx& c) {
    long long hid = c.path_int("hid");
    registry::DoorplateScope plates;
    c.s.tx([&](Connection& conn) {
      plates = {};  // a unit run again starts over
      // Read while the household still has its place, before the soft delete. When there is no
      // such row the scope stays empty, and soft_delete decides on the 404.
      if (auto h = conn.one("SELECT house_id, group_id, head_name FROM households WHERE id = %s", {hid}))
        plates.add((*h)["house_id"], (*h)["group_id"], (*h)["head_name"]);
      // False covers both an unknown id and a household already deleted, as the message says. fail
      // does not return, so neither the log entry nor the doorplate step follows.
      if (!hh::soft_delete(conn, hid, clock::now_local_stamp())) fail(404, "户籍户不存在或已在回收站");
      c.s.write_log(conn, c.me().id, "soft_delete", "household", hid);
    });
    write_back_doorplates(c.s, plates);
    return ok({{"ok", true}, {"soft", true}});
  });

  declare(app, s, "GET", "/api/households/{hid}/dossier", {.guard = Guard::user, .query = &kDossierQuery}, [](Ctx& c) {
    long long hid = c.path_int("hid");
    // Whether numbers may be shown plainly depends on the user and not on the data, so it is
    // settled before the unit of work.
    bool plain = c.plain(), lite = c.query.flag("lite", false);
    return c.s.tx([&](Connection& conn) { return ok(dossier(conn, hid, plain, lite)); });
  });

  declare(app, s, "GET", "/api/households/{hid}/dossier-extras", {.guard = Guard::user}, [](Ctx& c) {
    long long hid = c.path_int("hid");
    bool plain = c.plain();
    return c.s.tx([&](Connection& conn) {
      // load_extras does not check the household itself: for an unknown id it would answer with
      // lists, not with a 404.
      if (!conn.one("SELECT id FROM households WHERE id = %s AND " + hh::not_deleted_sql("households"), {hid}))
        fail(404, "户籍户不存在");
      std::vector<long long> member_ids;
      // The same two conditions as in dossier, living members and then the deceased, so both
      // routes cover the same people. Each condition takes hid as its single parameter.
      for (const std::string& where : {members_where(), std::string(kDeceasedWhere)})
        for (const auto& r : conn.query("SELECT r.id FROM residents r" + where, {hid})) member_ids.push_back(as_id(r["id"]));
      return ok(load_extras(conn, hid, member_ids, plain));
    });
  });
}

}  // namespace velso::api::routes
