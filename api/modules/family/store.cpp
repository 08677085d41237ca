// Household members, the person record of the family view and the link store.
#include "api/modules/family/family.hpp"
#include "api/registry/households.hpp"
#include "api/registry/residents_common.hpp"
#include "util/text.hpp"

namespace velso::api::family {

// Reads household members, shapes a resident row into the record served to clients, and stores
// links. The member query leaves out the recycle bin and puts the head first. _fmt_person fills
// gaps with defaults and masks numbers, while _upsert_link looks for an equal link, then for
// another one between the same two people, and inserts only when both lookups find nothing.
std::vector<db::Row> household_members(db::Connection& c, long long household_id) {
  return c.query(std::string("SELECT ") + kPersonColumns +
                     " FROM residents WHERE household_id = %s AND deleted_at IS NULL "
                     "ORDER BY CASE WHEN relation = '户主' THEN 0 ELSE 1 END, id",
                 {household_id});
}

// A missing status counts as living, matching the default that _fmt_person serves.
bool is_living(const db::Row& resident) {
  const std::string status = db::text_of(resident, "life_status");
  return status.empty() || status == "在世";
}

json _fmt_person(const db::Row& r, bool plain) {
  // Empty and missing columns are treated alike, so clients get the fallback text and not null.
  auto text_or = [&](const char* k, const char* fallback) {
    std::string v = db::text_of(r, k);
    return v.empty() ? std::string(fallback) : v;
  };
  // A birth date that does not come out as text is served as an empty string.
  json birth = households::date_text(r.value("birth_date", json()));
  return {
      {"id", r["id"]},
      {"name", text_or("name", "")},
      {"gender", text_or("gender", "未知")},
      {"relation_to_head", text_or("relation", "")},
      {"household_id", r.value("household_id", json())},
      {"life_status", text_or("life_status", "在世")},
      {"birth_date", birth.is_string() ? birth : json("")},
      {"id_card", Services::mask_id_card(text_or("id_card", ""), plain)},
      {"phone", Services::mask_phone(text_or("phone", ""), plain)},
      {"ethnicity", text_or("ethnicity", "")},
      {"education", text_or("education", "")},
      {"identity_info", text_or("identity_info", "")},
      {"work_info", text_or("work_info", "")},
  };
}

StoredLink _upsert_link(db::Connection& c, const json& household_id, long long resident_id, long long related_id,
                        const std::string& relation, const std::string& remark) {
  // Trimmed before comparing and storing, so " 子 " matches a stored "子".
  const std::string rel = text::strip(relation);
  if (rel.empty()) fail(400, "请填写关系");
  // The equal link must be looked for first: the wider lookup below ignores the relation and would
  // return without refreshing household and remark.
  if (auto same = c.one("SELECT id FROM resident_links WHERE resident_id = %s AND related_id = %s AND relation = %s "
                        "ORDER BY id LIMIT 1",
                        {resident_id, related_id, rel})) {
    const long long id = registry::as_id((*same)["id"]);
    c.exec("UPDATE resident_links SET household_id = %s, remark = %s WHERE id = %s", {household_id, remark, id});
    return {id, false};
  }
  // A different relation already recorded in this direction is not overwritten; the caller gets
  // its id with inserted false.
  if (auto other = c.one("SELECT id FROM resident_links WHERE resident_id = %s AND related_id = %s ORDER BY id LIMIT 1",
                         {resident_id, related_id}))
    return {registry::as_id((*other)["id"]), false};
  auto r = c.exec("INSERT INTO resident_links (household_id, resident_id, related_id, relation, remark) "
                  "VALUES (%s,%s,%s,%s,%s)",
                  {household_id, resident_id, related_id, rel, remark});
  return {r.lastrowid, true};
}

}  // namespace velso::api::family
