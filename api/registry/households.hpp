// Registered households as the registry serves them: the land-area column
// of older databases, served values (land area, flag tags), the hukou flags
// read from a status text, the list in group order with its items decorated
// in a few batched queries, the subsistence / extreme-poverty blocks of the
// household body and the soft delete with the members.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "api/db/db.hpp"
#include "api/http/model.hpp"

namespace velso::api {
class SpecialRegistry;
}

namespace velso::api::households {

// Adds households.land_area to an older database (failures ignored).
void ensure_land_area_column(db::Connection& c);

// A land area as served: the number, 0 when empty or unreadable.
double land_area_number(const json& v);
// Shortest decimal text of a number ("2", "2.5").
std::string number_text(double v);

// 'YYYY-MM-DD' of a date value; null stays.
json date_text(const json& v);

// "空挂" when is_vacant is set, "人户分离" when is_separated is set, joined with "、".
std::string flag_tags(const json& row);

// Flags of a hukou status text: none for "", "正常", "无", "—", "-"; separated
// for "人在户不在" / "人户分离"; vacant for "户在人不在" / "空挂".
struct HukouFlags {
  bool separated = false;
  bool vacant = false;
};
HukouFlags hukou_flags_of(std::string_view status_text);

// SQL condition of a household not in the recycle bin (alias h).
std::string not_deleted_sql(const std::string& h = "h");

// The household list: not deleted households matching the filters (q,
// building, special, flag, group_id as the list route reads them), in the
// registry's group order, then household number and id.
struct ListQuery {
  std::string q, building, special, flag, group_id;
  long long offset = 0, limit = 20;
};
struct ListPage {
  long long total = 0;
  std::vector<db::Row> items;  // decorated as HouseholdItem
};
ListPage list(db::Connection& c, const ListQuery& q);

// Decorates rows of households (h.*) joined with house (address as
// house_address, building, unit, room_no) and group (group_name,
// group_code) as HouseholdItem: member counts, labels and special tags come
// from one look-up each for all rows.
void decorate_items(db::Connection& c, std::vector<db::Row>& rows);

// The register block of the household body: null leaves the household's
// first row of the register alone, false deletes it, true updates it or
// inserts one. Kinds: "dibao" (dibao_households) and "tekun" (tekun_households).
// A deleted row ends its open benefits, as the register's own delete does.
void apply_register_block(db::Connection& c, const SpecialRegistry& kinds, long long household_id,
                          const std::string& kind, const http::Fields& body);

// Moves the household and its members not yet deleted (except the
// registered dead) into the recycle bin with one stamp; false when the
// household is missing or already deleted.
bool soft_delete(db::Connection& c, long long household_id, const std::string& stamp);

}  // namespace velso::api::households
