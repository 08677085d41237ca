#include "api/registry/residents.hpp"

#include "api/core/hooks.hpp"
#include "api/core/services.hpp"
#include "api/registry/doorplate.hpp"
#include "api/registry/residents_common.hpp"
#include "api/registry/residents_internal.hpp"
#include "api/registry/special.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"
#include "storage/idcard_body.hpp"

namespace velso::api::residents {

namespace {

size_t trailing_digits(std::string_view s) {
  size_t k = 0;
  while (k < s.size() && s[s.size() - 1 - k] >= '0' && s[s.size() - 1 - k] <= '9') ++k;
  return k;
}

std::string text_of(const json& row, const char* k) {
  auto it = row.find(k);
  if (it == row.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

json date_text(const json& v) {
  if (!v.is_string()) return v;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() > 10 ? json(s.substr(0, 10)) : v;
}

}  // namespace

std::string clean_name(std::string_view raw) {
  std::string s = text::strip(raw);
  static constexpr std::string_view kSui = "岁";
  if (text::ends_with(s, kSui)) {
    std::string t = text::rstrip(std::string_view(s).substr(0, s.size() - kSui.size()));
    size_t k = trailing_digits(t);
    if (k >= 1 && k <= 3) s = text::rstrip(std::string_view(t).substr(0, t.size() - k));
  }
  size_t k = trailing_digits(s);
  if (k >= 1 && k <= 3 && k < s.size()) {
    std::string_view head = std::string_view(s).substr(0, s.size() - k);
    if (text::rstrip(head).size() < head.size()) s = std::string(head);
  }
  return text::strip(s);
}

ListQuery filters_of(const http::Fields& f) {
  ListQuery q;
  q.q = f.str("q");
  q.gender = f.str("gender");
  q.building = f.str("building");
  q.special = f.str("special");
  q.relation = f.str("relation");
  q.life_status = f.str("life_status");
  q.group_id = f.str("group_id");
  return q;
}

json prepare_body(json body) {
  body = idcard::apply_id_card_to_resident_body(std::move(body));
  body["name"] = clean_name(text_of(body, "name"));
  return body;
}

namespace detail {

const std::string kItemSelect =
    "SELECT r.*, h.household_no AS household_no, h.head_name AS head_name, h.group_id AS group_id, "
    "COALESCE(h.is_vacant, 0) AS is_vacant, COALESCE(h.is_separated, 0) AS is_separated, "
    "ho.address AS house_address, ho.room_no AS room_no, ho.building AS building, "
    "COALESCE(g.name, '') AS group_name, COALESCE(g.code, '') AS group_code";
const std::string kItemJoins =
    " FROM residents r LEFT JOIN households h ON h.id = r.household_id LEFT JOIN houses ho ON ho.id = h.house_id "
    "LEFT JOIN village_groups g ON g.id = h.group_id";

void serve_rows(db::Connection& c, std::vector<json>& rows, bool plain) {
  std::vector<long long> rids, hids;
  for (const auto& r : rows) {
    rids.push_back(registry::as_id(r["id"]));
    hids.push_back(registry::as_id(r["household_id"]));
  }
  auto tags = special::resident_tags(c, rids);
  auto counts = registry::member_counts(c, hids);
  for (auto& r : rows) {
    long long rid = registry::as_id(r["id"]);
    long long hid = registry::as_id(r["household_id"]);
    long long members = 0;
    if (hid > 0) {
      auto it = counts.find(hid);
      if (it != counts.end()) members = it->second;
    }
    auto age = idcard::age_of(text_of(r, "birth_date"), text_of(r, "id_card"));
    std::string label = registry::house_address_label(text_of(r, "group_name"), text_of(r, "head_name"), members);
    if (!label.empty()) r["house_address"] = label;
    r["name"] = clean_name(text_of(r, "name"));
    r["id_card"] = Services::mask_id_card(r["id_card"].is_null() ? json("") : r["id_card"], plain);
    r["phone"] = Services::mask_phone(r["phone"].is_null() ? json("") : r["phone"], plain);
    r["birth_date"] = date_text(r["birth_date"]);
    r["death_date"] = date_text(r["death_date"]);
    if (r["life_status"].is_null()) r["life_status"] = "在世";
    for (const char* k : {"created_at", "updated_at", "deleted_at"})
      if (r.contains(k)) r[k] = stamp_text(r[k]);
    r["member_count"] = members;
    auto t = tags.find(rid);
    r["special_tags"] = t == tags.end() ? "" : t->second;
    r["age"] = age ? json(*age) : json("");
    r["person_age"] = r["age"];
    r["hukou_status"] = registry::hukou_status_of(r);
  }
}

}  // namespace detail

std::optional<json> read_one(db::Connection& c, long long id, bool plain) {
  std::string sql = detail::kItemSelect;
  sql += detail::kItemJoins;
  sql += " WHERE r.id = %s";
  auto row = c.one(sql, {id});
  if (!row) return std::nullopt;
  std::vector<json> rows{std::move(*row)};
  detail::serve_rows(c, rows, plain);
  return std::move(rows[0]);
}

json specials_of(db::Connection& c, long long id, bool plain) {
  json out = json::object();
  for (auto [table, key] : {std::pair{"veterans", "veteran"}, std::pair{"party_members", "party_member"},
                            std::pair{"disabled_persons", "disabled"}}) {
    if (auto row = c.one(std::string("SELECT * FROM ") + table + " WHERE resident_id = %s ORDER BY id LIMIT 1", {id}))
      out[key] = special::serialize_row(*row, plain);
  }
  return out;
}

}  // namespace velso::api::residents
