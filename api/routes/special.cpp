// The special registers' list, create, update and delete, declared path by
// path for every kind the registry holds when the core routes are declared.
#include "api/db/listing.hpp"
#include "api/registry/special.hpp"
#include "api/routes/routes.hpp"
#include "api/util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::routes {

namespace {

using KindPtr = std::shared_ptr<const SpecialKind>;

std::vector<http::Field> list_fields() {
  using namespace http::F;
  return {str("q").dflt(""), boolean("online").dflt(true), integer("page").dflt(1).ge(1),
          integer("page_size").dflt(20).ge(1).le(500)};
}
const http::Model kSpecialListQuery("SpecialListQuery", list_fields());
const http::Model kVeteranListQuery("VeteranListQuery", [] {
  auto f = list_fields();
  f.push_back(http::F::str("service_status").dflt(""));
  return f;
}());

std::string text_of(const json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",%s" : "%s";
  return s;
}

struct Where {
  std::string sql = "1=1";
  db::Args args;
};

// q over the kind's search columns. Masked numbers match only whole, so a
// masked list cannot be probed digit by digit.
void add_search(Where& w, const SpecialKind& k, const std::string& q, bool masked) {
  if (q.empty() || k.search.empty()) return;
  const std::string pattern = db::contains_pattern(q);
  const std::string number = idcard::normalize_id_card(q);
  std::vector<std::string> ors;
  for (const auto& col : k.search) {
    if (masked && (col == "id_card" || col == "phone")) {
      if (number.empty()) continue;
      ors.push_back("UPPER(REPLACE(t." + col + ", ' ', ''))=%s");
      w.args.push_back(number);
      continue;
    }
    ors.push_back("t." + col + " LIKE %s ESCAPE '!'");
    w.args.push_back(pattern);
  }
  if (!ors.empty()) w.sql += " AND (" + text::join(ors, " OR ") + ")";
}

// The body's values of the kind's fields, in order; text fields never null.
json values_of(const SpecialKind& k, const http::Fields& body) {
  json v = json::object();
  for (const auto& name : k.fields) {
    const json& x = body[name];
    bool is_text = false;
    for (const auto& f : k.model.fields())
      if (f.name == name) is_text = f.type == http::Type::Str;
    v[name] = x.is_null() && is_text ? json("") : x;
  }
  return v;
}

db::Args special_args(const SpecialKind& k, const json& v) {
  db::Args a;
  for (const auto& name : k.fields) a.push_back(v[name]);
  return a;
}

std::optional<long long> positive(const std::optional<long long>& v) {
  return v && *v > 0 ? v : std::nullopt;
}

struct LinkedPerson {
  std::string birth_date, id_card;
};

// 优抚对象 of a veteran row: the linked resident's birth date and number,
// else the row's own (unmasked) number.
bool row_is_youfu(const db::Row& row, const std::map<long long, LinkedPerson>& people) {
  const std::string status = text_of(row.value("service_status", json(nullptr)));
  const json& rid = row.contains("resident_id") ? row["resident_id"] : json(nullptr);
  if (rid.is_number()) {
    auto it = people.find(rid.get<long long>());
    if (it != people.end()) return special::is_youfu(status, it->second.birth_date, it->second.id_card);
  }
  return special::is_youfu(status, "", text_of(row.value("id_card", json(nullptr))));
}

std::map<long long, LinkedPerson> linked_people(Connection& c, const std::vector<long long>& ids) {
  std::map<long long, LinkedPerson> out;
  if (ids.empty()) return out;
  db::Args args(ids.begin(), ids.end());
  for (const auto& r : c.query("SELECT id, birth_date, id_card FROM residents WHERE id IN (" +
                                   placeholders(ids.size()) + ")",
                               args))
    out[r["id"].get<long long>()] = {text_of(r["birth_date"]), text_of(r["id_card"])};
  return out;
}

std::vector<long long> resident_ids_of(const std::vector<db::Row>& rows) {
  std::vector<long long> ids;
  for (const auto& r : rows) {
    auto it = r.find("resident_id");
    if (it != r.end() && it->is_number() && it->get<long long>() > 0) ids.push_back(it->get<long long>());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Response list(Ctx& c, const SpecialKind& k) {
  const bool plain = c.plain();
  const bool masked = k.mask && !plain;
  const std::string q = text::strip(c.query.str("q"));
  const long long page = c.query.int_or("page", 1), size = c.query.int_or("page_size", 20);
  const std::string status = k.veteran_status ? text::strip(c.query.str("service_status")) : "";
  const bool youfu_only = status == "优抚对象" || status == "优抚";
  const long long from = db::page_window(page, size).offset;
  if (masked) c.s.limit_number_search(c.me(), q);

  long long total = 0;
  std::vector<db::Row> rows;
  c.s.tx([&](Connection& conn) {
    if (k.veteran_status) special::ensure_veteran_status_column(conn);
    Where w;
    add_search(w, k, q, masked);
    if (status == "退役军人" || status == "现役军人") {
      w.sql += " AND t.service_status=%s";
      w.args.push_back(status);
    }
    if (youfu_only) {
      w.sql += " AND COALESCE(t.service_status, '') NOT IN (%s, %s)";
      w.args.push_back("现役");
      w.args.push_back("现役军人");
      auto cands = conn.query("SELECT t.id, t.resident_id, t.service_status, t.id_card FROM " + k.table +
                                  " t WHERE " + w.sql + " ORDER BY t.id DESC",
                              w.args);
      auto people = linked_people(conn, resident_ids_of(cands));
      std::vector<long long> kept;
      for (const auto& r : cands)
        if (row_is_youfu(r, people)) kept.push_back(r["id"].get<long long>());
      total = static_cast<long long>(kept.size());
      if (from >= total) return;
      std::vector<long long> ids(kept.begin() + from, kept.begin() + std::min(total, from + size));
      rows = conn.query("SELECT t.* FROM " + k.table + " t WHERE t.id IN (" + placeholders(ids.size()) +
                            ") ORDER BY t.id DESC",
                        db::Args(ids.begin(), ids.end()));
      return;
    }
    total = conn.scalar("SELECT COUNT(*) FROM " + k.table + " t WHERE " + w.sql, w.args).get<long long>();
    rows = conn.query("SELECT t.* FROM " + k.table + " t WHERE " + w.sql + " ORDER BY t.id DESC LIMIT " +
                          std::to_string(size) + " OFFSET " + std::to_string(from),
                      w.args);
  });

  json items = json::array();
  for (const auto& r : rows) items.push_back(special::serialize_row(r, plain, k.mask));

  if (k.veteran_status && !rows.empty()) {
    std::map<long long, LinkedPerson> people;
    bool known = true;
    try {
      people = c.s.tx([&](Connection& conn) { return linked_people(conn, resident_ids_of(rows)); });
    } catch (const std::exception&) {
      known = false;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string raw = special::normalize_veteran_status(text_of(rows[i].value("service_status", json(nullptr))));
      const bool youfu = known && row_is_youfu(rows[i], people);
      items[i]["is_youfu"] = youfu;
      items[i]["service_status"] = youfu ? "优抚对象" : raw;
      items[i]["service_status_raw"] = raw;
      items[i]["youfu_label"] = youfu ? "优抚对象" : "";
    }
  }
  return ok({{"total", total}, {"items", items}, {"online", plain}});
}

// Veteran status and party branch, before a create or update.
void prepare(Connection& conn, const SpecialKind& k, json& v) {
  if (k.veteran_status) {
    special::ensure_veteran_status_column(conn);
    v["service_status"] = special::normalize_veteran_status(text_of(v["service_status"]));
  }
  if (k.party_branch) special::prepare_party_member(conn, v);
}

std::string duplicate_text(const SpecialKind& k) {
  return (k.links_resident() ? "该居民已是" : "该户籍户已是") + k.label + "，请勿重复添加";
}

bool has_field(const SpecialKind& k, const char* name) {
  return std::find(k.fields.begin(), k.fields.end(), name) != k.fields.end();
}

std::optional<long long> household_of_resident(Connection& conn, std::optional<long long> rid) {
  if (!rid) return std::nullopt;
  auto r = conn.one("SELECT household_id FROM residents WHERE id=%s", {*rid});
  if (!r || !(*r)["household_id"].is_number()) return std::nullopt;
  return (*r)["household_id"].get<long long>();
}

void sync_subsidies(Connection& conn, const json& v, std::optional<long long> rid, long long row_id) {
  special::sync_disability_subsidies(conn, rid, text_of(v["name"]), text_of(v["id_card"]),
                                     household_of_resident(conn, rid), text_of(v["disability_level"]),
                                     v["nursing_amount"].is_number() ? v["nursing_amount"].get<double>() : 0.0,
                                     v["living_amount"].is_number() ? v["living_amount"].get<double>() : 0.0,
                                     "disabled_persons:" + std::to_string(row_id));
}

Response create(Ctx& c, const SpecialKind& k) {
  json v = values_of(k, c.body);
  long long id = c.s.tx([&](Connection& conn) {
    std::optional<long long> rid;
    if (k.links_resident()) {
      rid = positive(c.body.opt_int("resident_id"));
      if (!rid) fail(400, "请先选择户籍居民");
      auto r = conn.one("SELECT id, name, id_card, phone, gender FROM residents WHERE id=%s", {*rid});
      if (!r) fail(400, "所选居民不存在");
      for (const char* f : {"name", "id_card", "phone"})
        if (has_field(k, f)) v[f] = text_of((*r)[f]);
      if (has_field(k, "gender")) {
        std::string g = text_of((*r)["gender"]);
        v["gender"] = g == "男" || g == "女" ? g : "未知";
      }
      if (conn.one("SELECT id FROM " + k.table + " WHERE resident_id=%s LIMIT 1", {*rid})) fail(400, duplicate_text(k));
    } else {
      auto hid = positive(c.body.opt_int("household_id"));
      if (!hid) fail(400, "请先选择户籍户");
      auto h = conn.one("SELECT id, head_name FROM households WHERE id=%s", {*hid});
      if (!h) fail(400, "所选户籍户不存在");
      std::string head = text_of((*h)["head_name"]);
      if (!text::strip(head).empty() && has_field(k, "head_name")) v["head_name"] = head;
      if (conn.one("SELECT id FROM " + k.table + " WHERE household_id=%s LIMIT 1", {*hid}))
        fail(400, duplicate_text(k));
    }
    prepare(conn, k, v);
    auto res = conn.exec("INSERT INTO " + k.table + " (" + text::join(k.fields, ", ") + ") VALUES (" +
                             placeholders(k.fields.size()) + ")",
                         special_args(k, v));
    long long new_id = res.lastrowid;
    if (k.disability_subsidies) sync_subsidies(conn, v, rid, new_id);
    return new_id;
  });
  c.s.write_log(c.me().id, "create", k.kind, id, text_of(v.value(k.detail_field, json(nullptr))));
  return ok({{"id", id}});
}

Response update(Ctx& c, const SpecialKind& k) {
  const long long id = c.path_int("rid");
  json v = values_of(k, c.body);
  c.s.tx([&](Connection& conn) {
    prepare(conn, k, v);
    if (!conn.one("SELECT id FROM " + k.table + " WHERE id=%s", {id})) fail(404, k.label + "不存在");
    std::vector<std::string> sets;
    for (const auto& f : k.fields) sets.push_back(f + "=%s");
    db::Args args = special_args(k, v);
    args.push_back(id);
    conn.exec("UPDATE " + k.table + " SET " + text::join(sets, ", ") + " WHERE id=%s", args);
    if (k.disability_subsidies) sync_subsidies(conn, v, positive(c.body.opt_int("resident_id")), id);
  });
  c.s.write_log(c.me().id, "update", k.kind, id);
  return ok({{"ok", true}});
}

Response remove(Ctx& c, const SpecialKind& k) {
  const long long id = c.path_int("rid");
  c.s.tx([&](Connection& conn) {
    auto row = conn.one("SELECT * FROM " + k.table + " WHERE id=%s", {id});
    if (!row) fail(404, k.label + "不存在");
    special::end_open_benefits(conn, k, *row);
    conn.exec("DELETE FROM " + k.table + " WHERE id=%s", {id});
  });
  c.s.write_log(c.me().id, "delete", k.kind, id);
  return ok({{"ok", true}});
}

}  // namespace

void declare_special(http::App& app, Services& s) {
  for (const KindPtr& k : s.special().kinds()) {
    if (!k->civil_link.empty()) continue;  // civil kinds have routes of their own
    const std::string base = "/api/" + k->kind;
    const http::Model* query = k->veteran_status ? &kVeteranListQuery : &kSpecialListQuery;
    declare(app, s, "GET", base, {.guard = Guard::user, .query = query}, [k](Ctx& c) { return list(c, *k); });
    declare(app, s, "POST", base, {.guard = Guard::write, .body = &k->model}, [k](Ctx& c) { return create(c, *k); });
    declare(app, s, "PUT", base + "/{rid}", {.guard = Guard::write, .body = &k->model},
            [k](Ctx& c) { return update(c, *k); });
    declare(app, s, "DELETE", base + "/{rid}", {.guard = Guard::write}, [k](Ctx& c) { return remove(c, *k); });
  }
}

}  // namespace velso::api::routes
