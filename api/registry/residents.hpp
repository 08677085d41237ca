// Residents as the registry serves them: name cleaning, the filtered list in
// household order (counted and paged by index-served queries, the page then
// decorated in a few batched look-ups), and one resident with its special
// records.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/db/db.hpp"
#include "api/http/model.hpp"
#include "util/clock.hpp"

namespace velso::api::residents {

// Trims, drops a trailing age written with 岁 ("张三 67岁") and a trailing
// group of one to three digits after a blank ("张三  15"), trims again.
std::string clean_name(std::string_view raw);

// A resident body before it is written: the ID-number step (number
// normalised; gender and birth date from a number that parses), then the
// name cleaning. Create, update and the spreadsheet import all use it.
json prepare_body(json body);

// The list query (validated): q, gender, building, special, relation,
// life_status, group_id, age_min, age_max, age_mode, death_from, death_to.
struct ListQuery {
  std::string q, gender, building, special, relation, group_id, age_min, age_max, age_mode, death_from, death_to;
  std::string life_status = "在世";
  long long page = 1, page_size = 20;
  bool plain = true;  // whether numbers are served unmasked (and q matches them as substrings)
  Date today;         // local date the ages are counted on
  // Filtered lists with up to this many matches are ordered in one sort;
  // longer ones are walked bucket by bucket like the unfiltered list.
  size_t sort_limit = 5000;
};

// The filters a validated query carries that the list and the export share:
// q, gender, building, special, relation, life_status and group_id.
ListQuery filters_of(const http::Fields& query);

struct ListPage {
  long long total = 0;
  std::vector<json> items;
};

// GET /api/residents without the reply framing.
ListPage list(db::Connection& c, const ListQuery& q);

// The ids of one page, in list order, and the number of matching rows.
struct PageIds {
  long long total = 0;
  std::vector<long long> ids;
};
PageIds page_ids(db::Connection& c, const ListQuery& q);
// The list's items of these ids, in their order (ids not found are left out).
std::vector<json> items_of(db::Connection& c, const std::vector<long long>& ids, bool plain);

// One resident (also one in the recycle bin) as served, without the two
// last_ fields; nullopt when there is none.
std::optional<json> read_one(db::Connection& c, long long id, bool plain);
// {"veteran", "party_member", "disabled"}: the person's first row of each
// register, served as a special row; keys without a row are absent.
json specials_of(db::Connection& c, long long id, bool plain);

}  // namespace velso::api::residents
