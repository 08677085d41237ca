// Family links (module batch13): the family view of a resident, creating
// and deleting links, and link suggestions from the relations to the head;
// the household member read and the link store that the household
// restructuring shares.
#pragma once
#include <string>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::family {

// Columns of a resident that the family view serves.
inline constexpr const char* kPersonColumns =
    "id, name, gender, relation, household_id, life_status, birth_date, id_card, phone, ethnicity, education, "
    "identity_info, work_info";

// Residents of a household that are not in the recycle bin (kPersonColumns),
// the head ("户主") first, then by id.
std::vector<db::Row> household_members(db::Connection& c, long long household_id);
// life_status "在世", empty or missing.
bool is_living(const db::Row& resident);

// Person record of the family view; numbers masked unless plain.
json _fmt_person(const db::Row& resident, bool plain);

// Stores the link "related is relation of resident": an equal link gets the
// household and remark; else an existing link between the two is kept as
// it is; else a new one is inserted (inserted true). 400 "请填写关系" for an
// empty relation.
struct StoredLink {
  long long id = 0;
  bool inserted = false;
};
StoredLink _upsert_link(db::Connection& c, const json& household_id, long long resident_id, long long related_id,
                        const std::string& relation, const std::string& remark);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::family
