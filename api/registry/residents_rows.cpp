// The row serving of residents: the SELECT of a served row and the
// decoration of read rows (tags, member counts, age, masking, text forms),
// for the list's page and the single resident read.
#include <algorithm>
#include <unordered_map>

#include "api/core/hooks.hpp"
#include "api/core/services.hpp"
#include "api/registry/doorplate.hpp"
#include "api/registry/residents.hpp"
#include "api/registry/residents_common.hpp"
#include "api/registry/residents_rows.hpp"
#include "api/registry/special.hpp"
#include "storage/idcard.hpp"

namespace velso::api::residents {

namespace {

using db::Args;

// MySQL: the member count of a row's household, read with the row (its
// key is dropped when the row is served).
const char* const kMembersKey = "served_member_count";

std::string members_sql(const std::string& hint) {
  return std::string("CASE WHEN r.household_id > 0 THEN (SELECT COUNT(*) FROM residents m") + hint +
         " WHERE m.household_id = r.household_id AND " + registry::living_resident_sql("m") + ") ELSE 0 END AS " +
         kMembersKey;
}

// MySQL: the registers a row's tags are read from, read with the row (the
// service statuses of its veteran rows in id order, as a JSON array).
const char* const kVeteransKey = "served_veteran_statuses";
const char* const kPartyKey = "served_party_member";
const char* const kDisabledKey = "served_disabled";

std::string tags_sql() {
  return std::string(", (SELECT JSON_ARRAYAGG(v.service_status ORDER BY v.id) FROM veterans v ") +
         "WHERE v.resident_id = r.id) AS " + kVeteransKey +
         ", EXISTS (SELECT 1 FROM party_members pm WHERE pm.resident_id = r.id) AS " + kPartyKey +
         ", EXISTS (SELECT 1 FROM disabled_persons dp WHERE dp.resident_id = r.id) AS " + kDisabledKey;
}

// The tags of a row read with them; the keys read are dropped.
std::string tags_read(json& r) {
  std::vector<std::string> statuses;
  if (const json& v = r[kVeteransKey]; v.is_string())
    if (const json list = json::parse(v.get_ref<const std::string&>(), nullptr, false); list.is_array())
      for (const json& s : list) statuses.push_back(s.is_null() ? "" : s.is_string() ? s.get<std::string>() : s.dump());
  const bool party = registry::as_id(r[kPartyKey]) != 0, disabled = registry::as_id(r[kDisabledKey]) != 0;
  for (const char* k : {kVeteransKey, kPartyKey, kDisabledKey}) r.erase(k);
  return special::resident_tags_of(statuses, detail::text_of(r, "birth_date"), detail::text_of(r, "id_card"), party,
                                   disabled);
}

json date_text(const json& v) {
  if (!v.is_string()) return v;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() > 10 ? json(s.substr(0, 10)) : v;
}

}  // namespace

namespace detail {

std::string text_of(const json& row, const char* k) {
  auto it = row.find(k);
  if (it == row.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

const std::string kItemSelect =
    "SELECT r.*, h.household_no AS household_no, h.head_name AS head_name, h.group_id AS group_id, "
    "COALESCE(h.is_vacant, 0) AS is_vacant, COALESCE(h.is_separated, 0) AS is_separated, "
    "ho.address AS house_address, ho.room_no AS room_no, ho.building AS building, "
    "COALESCE(g.name, '') AS group_name, COALESCE(g.code, '') AS group_code";
const std::string kItemSideJoins =
    " LEFT JOIN households h ON h.id = r.household_id LEFT JOIN houses ho ON ho.id = h.house_id "
    "LEFT JOIN village_groups g ON g.id = h.group_id";
const std::string kItemJoins = " FROM residents r" + kItemSideJoins;

std::vector<json> read_rows(db::Connection& c, const std::string& from, const std::string& tail, const Args& args,
                            bool side_reads) {
  // MySQL: the member counts and tags with the rows, saving their round
  // trips. SQLite, which has none to save, long reads (whose side reads cost
  // less by the batch) and a database that lacks a register or the status
  // column look them up when serving.
  if (c.is_sqlite()) side_reads = false;
  auto read = [&](bool tags) {
    return registry::by_household_relation(c, [&](const std::string& hint) {
      return c.query(kItemSelect + ", lh.household_no AS last_household_no, lh.head_name AS last_head_name" +
                         (side_reads ? ", " + members_sql(hint) : "") + (tags ? tags_sql() : "") + from +
                         kItemSideJoins + " LEFT JOIN households lh ON lh.id = r.last_household_id" + tail,
                     args);
    });
  };
  if (!side_reads) return read(false);
  try {
    return read(true);
  } catch (const db::Busy&) {
    throw;  // the unit runs again
  } catch (const db::Error&) {
  }
  return read(false);
}

std::vector<json> rows_of(db::Connection& c, const std::vector<long long>& ids, bool side_reads) {
  std::vector<json> items;
  if (ids.empty()) return items;
  std::unordered_map<long long, json> by_id;
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    size_t n = std::min(kChunk, ids.size() - at);
    Args args(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    for (auto& row : read_rows(c, " FROM residents r", " WHERE r.id IN (" + registry::placeholders(n) + ")", args,
                                   side_reads)) {
      long long id = registry::as_id(row["id"]);
      by_id.emplace(id, std::move(row));
    }
  }
  items.reserve(ids.size());
  for (long long id : ids) {
    auto it = by_id.find(id);
    if (it != by_id.end()) items.push_back(std::move(it->second));
  }
  return items;
}

void serve_rows(db::Connection& c, std::vector<json>& rows, bool plain) {
  std::vector<long long> rids, hids;
  const bool counted = !rows.empty() && rows.front().contains(kMembersKey);
  const bool tagged = !rows.empty() && rows.front().contains(kPartyKey);
  for (const auto& r : rows) {
    if (!tagged) rids.push_back(registry::as_id(r["id"]));
    if (!counted) hids.push_back(registry::as_id(r["household_id"]));
  }
  auto tags = special::resident_tags(c, rids);
  auto counts = registry::member_counts(c, hids);
  for (auto& r : rows) {
    long long rid = registry::as_id(r["id"]);
    long long hid = registry::as_id(r["household_id"]);
    if (tagged) tags[rid] = tags_read(r);
    long long members = 0;
    if (counted) {
      members = registry::as_id(r[kMembersKey]);
      r.erase(kMembersKey);
    } else if (hid > 0) {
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
    r["special_tags"] = t == tags.end() ? "" : std::move(t->second);
    r["age"] = age ? json(*age) : json("");
    r["person_age"] = r["age"];
    r["hukou_status"] = registry::hukou_status_of(r);
  }
}

}  // namespace detail

std::vector<json> items_of(db::Connection& c, const std::vector<long long>& ids, bool plain) {
  std::vector<json> items = detail::rows_of(c, ids, false);
  detail::serve_rows(c, items, plain);
  return items;
}

}  // namespace velso::api::residents
