// Name cleaning, the list filters of a query, the resident body before it is
// written, and one resident as served (its rows served by residents_rows.cpp).
#include "api/registry/residents.hpp"

#include "api/registry/residents_rows.hpp"
#include "api/registry/special.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"
#include "storage/idcard_body.hpp"

namespace velso::api::residents {

namespace {

// Counts bytes, which equals characters here because ASCII digits never occur inside a multi-byte
// UTF-8 character.
size_t trailing_digits(std::string_view s) {
  size_t k = 0;
  while (k < s.size() && s[s.size() - 1 - k] >= '0' && s[s.size() - 1 - k] <= '9') ++k;
  return k;
}

}  // namespace

// The two steps can both apply: "张三 15 67岁" loses the age and becomes "张三 15", then loses the
// number and becomes "张三". Four digits or more stay in either step.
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
    // The head is shorter once stripped only if a blank stood before the digits, so "张三15" keeps
    // its number while "张三 15" does not.
    if (text::rstrip(head).size() < head.size()) s = std::string(head);
  }
  return text::strip(s);
}

// life_status is overwritten even by an empty text, so the struct's default does not survive here.
// Ages, death dates, paging, plain and today keep their defaults until the caller sets them.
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
  // The name is assigned unconditionally, so the body has this key afterwards even if it came
  // without one.
  body["name"] = clean_name(detail::text_of(body, "name"));
  return body;
}

std::optional<json> read_one(db::Connection& c, long long id, bool plain) {
  std::string sql = detail::kItemSelect;
  sql += detail::kItemJoins;
  sql += " WHERE r.id = %s";
  auto row = c.one(sql, {id});
  if (!row) return std::nullopt;
  // serve_rows works on a batch, so the single row is wrapped in a vector and taken out again.
  std::vector<json> rows{std::move(*row)};
  detail::serve_rows(c, rows, plain);
  return std::move(rows[0]);
}

json specials_of(db::Connection& c, long long id, bool plain) {
  json out = json::object();
  // Runs one query per register. ORDER BY id settles which row is served when a person has
  // several.
  for (auto [table, key] : {std::pair{"veterans", "veteran"}, std::pair{"party_members", "party_member"},
                            std::pair{"disabled_persons", "disabled"}}) {
    if (auto row = c.one(std::string("SELECT * FROM ") + table + " WHERE resident_id = %s ORDER BY id LIMIT 1", {id}))
      out[key] = special::serialize_row(*row, plain);
  }
  return out;
}

}  // namespace velso::api::residents
