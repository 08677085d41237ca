// The tags of residents (veteran statuses, 优抚对象, 党员, 残疾人) and of
// households (低保户, 特困户), read from the registers a page of ids at a time.
#include <algorithm>
#include <set>

#include "api/registry/special.hpp"
#include "api/registry/special_values.hpp"
#include "util/text.hpp"

namespace velso::api::special {

namespace {

using namespace detail;

// Positive, distinct ids in their first order.
std::vector<long long> clean_ids(const std::vector<long long>& ids) {
  std::vector<long long> out;
  // The set only remembers what was seen; the order comes from out. {5, 0, 5, 3} gives {5, 3}.
  std::set<long long> seen;
  for (long long id : ids)
    if (id > 0 && seen.insert(id).second) out.push_back(id);
  return out;
}

// The most ids in one IN list. resident_tags binds its list three times in one statement, so a
// full chunk means 1500 parameters there and 1000 in household_tags.
constexpr size_t kChunk = 500;

// Calls f with the placeholder text and the matching arguments of one slice after another: 1200
// ids make slices of 500, 500 and 200. No ids means no call, so f never sees an empty IN list.
template <class F>
void for_chunks(const std::vector<long long>& ids, F&& f) {
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    size_t n = std::min(kChunk, ids.size() - i);
    db::Args args(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    f(placeholders(n), args);
  }
}

std::string join_tags(const std::vector<std::string>& tags) { return text::join(tags, "、"); }

// What a resident's registers hold, as its tags read them.
struct Tags {
  std::vector<std::string> status;
  bool youfu = false, party = false, disabled = false;

  // Two veteran rows with the same normalised status give one tag, at the place of the first.
  void add_status(const std::string& s) {
    if (std::find(status.begin(), status.end(), s) == status.end()) status.push_back(s);
  }
  // The tag shows the normalised status, while is_youfu judges the status as stored. One
  // qualifying row is enough: no later row clears youfu.
  void add_veteran(const std::string& service_status, std::string_view birth_date, std::string_view id_card) {
    add_status(normalize_veteran_status(service_status));
    if (is_youfu(service_status, birth_date, id_card)) youfu = true;
  }
  // Adds the flags to a copy in a fixed order after the statuses, so {"退役军人"} with party set reads
  // 退役军人、党员.
  std::string text() const {
    std::vector<std::string> tags = status;
    if (youfu) tags.push_back("优抚对象");
    if (party) tags.push_back("党员");
    if (disabled) tags.push_back("残疾人");
    return join_tags(tags);
  }
};

}  // namespace

// Builds the tags from values already at hand. It goes through the same Tags as resident_tags, so
// both give the same words in the same order.
std::string resident_tags_of(const std::vector<std::string>& veteran_statuses, std::string_view birth_date,
                             std::string_view id_card, bool party, bool disabled) {
  Tags t;
  for (const std::string& s : veteran_statuses) t.add_veteran(s, birth_date, id_card);
  t.party = party;
  t.disabled = disabled;
  return t.text();
}

std::map<long long, std::string> resident_tags(db::Connection& c, const std::vector<long long>& resident_ids) {
  const auto ids = clean_ids(resident_ids);
  if (ids.empty()) return {};
  // Outside the chunk loop, so that all chunks add to one map. Looking up a new id creates its
  // empty entry.
  std::map<long long, Tags> t;
  // The resident is left-joined, so birth_date and id_card may be null; as_text makes them empty
  // texts.
  auto add_veteran = [&](const db::Row& r) {
    auto rid = positive_id(r["resident_id"]);
    if (!rid) return;
    t[*rid].add_veteran(as_text(r["service_status"]), as_text(r["birth_date"]), as_text(r["id_card"]));
  };
  // The registers one by one, each left out when the database cannot read it.
  auto one_by_one = [&](const std::string& in, const db::Args& args) {
    ensure_veteran_status_column(c);
    try {
      auto rows = c.query(
          "SELECT v.resident_id, v.service_status, r.birth_date, r.id_card FROM veterans v "
          "LEFT JOIN residents r ON r.id = v.resident_id WHERE v.resident_id IN (" + in + ") ORDER BY v.id",
          args);
      for (const auto& r : rows) add_veteran(r);
    } catch (const db::Error&) {
      // The joined read failed, so this one asks for nothing but resident_id, and the veteran gets
      // the general tag.
      try {
        for (const auto& r : c.query("SELECT resident_id FROM veterans WHERE resident_id IN (" + in + ")", args)) {
          auto rid = positive_id(r["resident_id"]);
          // The empty check keeps a resident with several rows at one general tag and leaves a
          // status already read alone.
          if (rid && t[*rid].status.empty()) t[*rid].status.push_back("退役军人");
        }
      } catch (const db::Error&) {
      }
    }
    // A try of its own, so that a failure here still lets the disabled register be read.
    try {
      for (const auto& r : c.query("SELECT DISTINCT resident_id FROM party_members WHERE resident_id IN (" + in + ")", args))
        if (auto rid = positive_id(r["resident_id"])) t[*rid].party = true;
    } catch (const db::Error&) {
    }
    try {
      for (const auto& r :
           c.query("SELECT DISTINCT resident_id FROM disabled_persons WHERE resident_id IN (" + in + ")", args))
        if (auto rid = positive_id(r["resident_id"])) t[*rid].disabled = true;
    } catch (const db::Error&) {
    }
  };
  for_chunks(ids, [&](const std::string& in, const db::Args& args) {
    // The three registers in one statement, veterans in their order; a
    // database that lacks a register or the status column reads them one by one.
    db::Args thrice;
    // The statement names the id list three times, so its arguments repeat as often, in the same
    // order.
    for (int k = 0; k < 3; ++k) thrice.insert(thrice.end(), args.begin(), args.end());
    std::vector<db::Row> rows;
    try {
      // UNION ALL needs equal columns, hence the NULLs. o is the veteran row's id, and 0 for the
      // other two registers, so statuses arrive in register order.
      rows = c.query(
          "SELECT 'veteran' AS kind, v.resident_id, v.service_status, r.birth_date, r.id_card, v.id AS o FROM veterans v "
          "LEFT JOIN residents r ON r.id = v.resident_id WHERE v.resident_id IN (" + in + ") "
          "UNION ALL SELECT 'party', resident_id, NULL, NULL, NULL, 0 FROM party_members WHERE resident_id IN (" + in + ") "
          "UNION ALL SELECT 'disabled', resident_id, NULL, NULL, NULL, 0 FROM disabled_persons "
          "WHERE resident_id IN (" + in + ") ORDER BY o",
          thrice);
    } catch (const db::Error&) {
      // Holds for this chunk alone; the next one tries the joint statement again.
      one_by_one(in, args);
      return;
    }
    for (const auto& r : rows) {
      const std::string kind = text_of(r, "kind");
      if (kind == "veteran") {
        add_veteran(r);
      } else if (auto rid = positive_id(r["resident_id"])) {
        (kind == "party" ? t[*rid].party : t[*rid].disabled) = true;
      }
    }
  });
  std::map<long long, std::string> out;
  // A resident without tags gets no entry, so a caller must read a missing id as "no tags".
  for (const auto& [id, x] : t)
    if (std::string tags = x.text(); !tags.empty()) out[id] = std::move(tags);
  return out;
}

std::map<long long, std::string> household_tags(db::Connection& c, const std::vector<long long>& household_ids) {
  const auto ids = clean_ids(household_ids);
  if (ids.empty()) return {};
  std::set<long long> dibao, tekun;
  for_chunks(ids, [&](const std::string& in, const db::Args& args) {
    // A table that cannot be read adds nothing and leaves the other register's result standing.
    auto read = [&](const char* table, std::set<long long>& into) {
      try {
        for (const auto& r : c.query(std::string("SELECT DISTINCT household_id FROM ") + table +
                                         " WHERE household_id IN (" + in + ")",
                                     args))
          if (auto hid = positive_id(r["household_id"])) into.insert(*hid);
      } catch (const db::Error&) {
      }
    };
    // Both tables in one statement; each on its own when one is missing.
    db::Args both = args;
    both.insert(both.end(), args.begin(), args.end());
    try {
      // k tells which register a row comes from. Repeated households do no harm, since both
      // targets are sets.
      for (const auto& r : c.query("SELECT 1 AS k, household_id FROM dibao_households WHERE household_id IN (" + in +
                                       ") UNION ALL SELECT 2, household_id FROM tekun_households WHERE household_id IN (" +
                                       in + ")",
                                   both))
        if (auto hid = positive_id(r["household_id"])) (r["k"] == 1 ? dibao : tekun).insert(*hid);
      // Ends this chunk, not household_tags; the single reads below run after a failure.
      return;
    } catch (const db::Error&) {
    }
    read("dibao_households", dibao);
    read("tekun_households", tekun);
  });
  std::map<long long, std::string> out;
  for (long long id : ids)
    if (std::string tags = household_tags_of(dibao.count(id) > 0, tekun.count(id) > 0); !tags.empty())
      out[id] = std::move(tags);
  return out;
}

// Both flags give 低保户、特困户, in this order.
std::string household_tags_of(bool dibao, bool tekun) {
  std::vector<std::string> tags;
  if (dibao) tags.push_back("低保户");
  if (tekun) tags.push_back("特困户");
  return join_tags(tags);
}

}  // namespace velso::api::special
