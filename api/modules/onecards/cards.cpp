// One-card rules and queries: statuses and their alias, the live group of a
// card, the list filters, the summary and the sync from the residents.
#include <algorithm>
#include <map>
#include <set>

#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/onecards/onecards.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/schema.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::onecards {

namespace {

// The household of a card: its own, else its resident's (aliases c, r, h, g).
const char* const kCardJoins =
    " FROM head_onecards c"
    " LEFT JOIN residents r ON c.household_id IS NULL AND r.id=c.resident_id"
    " LEFT JOIN households h ON h.id=COALESCE(c.household_id, r.household_id)"
    " LEFT JOIN village_groups g ON g.id=h.group_id";

// The group a card is shown, filtered and counted under: its own name unless that is null or
// blank, else the name of its household's group, else ''. It uses the aliases c and g, so a query
// with it needs kCardJoins.
const char* const kLiveGroup =
    "(CASE WHEN TRIM(COALESCE(c.group_name,''))<>'' THEN c.group_name ELSE COALESCE(g.name,'') END)";

// The SQL twin of effective_status. The two must change together: filter and summary use this one,
// the served items the other, and a difference would list a card under a status it does not show.
const char* const kEffectiveStatus =
    "(CASE WHEN TRIM(COALESCE(c.status,''))='' THEN '正常' WHEN TRIM(c.status)='未发卡' THEN '未登记' "
    "ELSE TRIM(c.status) END)";

struct Where {
  std::vector<std::string> conds;
  db::Args args;
};

// Turns the non-blank filters into conditions to be joined by AND. Arguments are positional, so
// each branch must push its values in the order of its placeholders.
Where card_where(const CardFilter& f) {
  Where w;
  const std::string live = kLiveGroup;
  if (const std::string q = text::strip(f.q); !q.empty()) {
    const std::string like = db::contains_pattern(q);
    // Opens a bracket that is closed when the condition is stored, so the ORs of the keyword stay
    // one term beside the other filters. Four columns here take the four patterns below.
    std::string cond = "(" + db::contains_sql("c.head_name", q) + " OR " + db::contains_sql("c.card_no", q) + " OR " +
                       db::contains_sql("c.bank_account", q) + " OR " + db::contains_sql(live, q);
    w.args.insert(w.args.end(), {like, like, like, like});
    // Masked numbers match only whole, so a masked list cannot be probed digit by digit.
    if (f.plain) {
      cond += " OR " + db::contains_sql("c.id_card", q) + " OR " + db::contains_sql("c.phone", q);
      w.args.insert(w.args.end(), {like, like});
    } else {
      // The stored number is upper-cased and trimmed in SQL, so the keyword is normalized before
      // it is compared with it.
      cond += " OR UPPER(TRIM(c.id_card))=%s OR TRIM(c.phone)=%s";
      w.args.insert(w.args.end(), {idcard::normalize_id_card(q), q});
    }
    w.conds.push_back(cond + ")");
  }
  if (const std::string g = text::strip(f.group_name); !g.empty()) {
    w.conds.push_back(live + "=%s");
    w.args.push_back(g);
  }
  // "全部" means no status filter, the same as a blank one.
  if (const std::string s = text::strip(f.status); !s.empty() && s != "全部") {
    w.conds.push_back(std::string(kEffectiveStatus) + "=%s");
    // Mapped first, so a filter of 未发卡 finds the cards whose effective status is 未登记.
    w.args.push_back(effective_status(s));
  }
  if (const std::string n = text::strip(f.card_no); !n.empty()) {
    const std::string like = db::contains_pattern(n);
    // Both columns are searched because served shows one account number that may come from either.
    w.conds.push_back(db::any_contains_sql({"c.card_no", "c.bank_account"}, n));
    w.args.insert(w.args.end(), {like, like});
  }
  // Text that is not a number is ignored, not refused. Up to 18 digits fit a long long, so
  // std::stoll cannot overflow here.
  if (const std::string h = text::strip(f.household_id); !h.empty() && text::is_ascii_digits(h) && h.size() <= 18) {
    w.conds.push_back("c.household_id=%s");
    w.args.push_back(std::stoll(h));
  }
  return w;
}

// Shapes a row for the reply. The query must select kLiveGroup AS live_group, which replaces the
// stored group name here and is then removed.
json served(db::Row row, bool plain) {
  json item = with_stamp_texts(std::move(row));
  item.erase("issue_date");
  // One account number fills both keys: card_no first, bank_account when that is blank. An empty
  // card_no with bank_account 1234 gives 1234 in both.
  std::string account = text::strip(db::text_of(item, "card_no"));
  if (account.empty()) account = text::strip(db::text_of(item, "bank_account"));
  item["card_no"] = item["bank_account"] = account;
  item["person_name"] = item["head_name"];
  item["status"] = effective_status(db::text_of(item, "status"));
  item["group_name"] = db::text_of(item, "live_group");
  item.erase("live_group");
  // Null becomes an empty text before masking; plain decides whether the mask is applied.
  item["id_card"] = Services::mask_id_card(item["id_card"].is_null() ? json("") : item["id_card"], plain);
  item["phone"] = Services::mask_phone(item["phone"].is_null() ? json("") : item["phone"], plain);
  return item;
}

std::string upper_trim(const std::string& s) { return text::to_upper_ascii(text::strip(s)); }

// A card to put on another household.
struct CardMove {
  long long card = 0;
  json from, to;  // household ids or null
  std::string group;
};

// Each card on its new household; its group name with it when it was the
// old household's group (as copy_live_groups writes it).
void move_cards(db::Connection& c, const std::vector<CardMove>& moves) {
  // Households from both sides are gathered first, so one query brings the group names needed
  // below.
  std::set<long long> households;
  for (const auto& m : moves)
    for (const json* h : {&m.from, &m.to})
      if (h->is_number()) households.insert(h->get<long long>());
  std::map<long long, std::string> group_of;
  if (!households.empty())
    for (const auto& r : c.query("SELECT h.id, g.name FROM households h LEFT JOIN village_groups g ON g.id=h.group_id "
                                 "WHERE h.id IN (" + registry::placeholders(households.size()) + ")",
                                 db::Args(households.begin(), households.end())))
      group_of[registry::as_id(r["id"])] = text::strip(db::text_of(r, "name"));
  // A null household, or one the query did not return, has an empty group name.
  auto group = [&](const json& h) { return h.is_number() ? group_of[h.get<long long>()] : std::string(); };
  // One statement for the cards of one household and group name.
  std::map<std::pair<long long, std::string>, std::vector<long long>> to;  // (household or 0, group) → cards
  for (const auto& m : moves) {
    // A card already on the right household is not written, so repeating a move changes nothing.
    if (m.from == m.to) continue;
    const std::string own = text::strip(m.group), was = group(m.from);
    // With 一组 the old household's group and 二组 the new one's, a card marked 一组 becomes 二组. A card
    // with a different name of its own keeps it. A blank name stays blank, and kLiveGroup then
    // takes it from the new household.
    const std::string next = !own.empty() && own == was ? group(m.to) : m.group;
    to[{m.to.is_number() ? m.to.get<long long>() : 0, next}].push_back(m.card);
  }
  for (const auto& [where, cards] : to)
    for (size_t i = 0; i < cards.size(); i += 500) {
      // Household and group name are the first two arguments, hence the size less 2 for the ids.
      // The key 0 turns back into null. Batches of 500 ids keep the statement bounded.
      db::Args args{where.first ? json(where.first) : json(nullptr), where.second};
      args.insert(args.end(), cards.begin() + i, cards.begin() + std::min(cards.size(), i + 500));
      c.exec("UPDATE head_onecards SET household_id=%s, group_name=%s WHERE id IN (" +
                 registry::placeholders(args.size() - 2) + ")",
             args);
    }
}

// Brings an id to a number or null, so that move_cards can compare old and new household directly.
json household_of(const db::Row& r, const char* key) {
  const json& v = r.at(key);
  return registry::as_id(v) > 0 ? json(registry::as_id(v)) : json(nullptr);
}

}  // namespace

// The order matters: summary lists these statuses in it.
const std::vector<std::string>& statuses() {
  static const std::vector<std::string> s = {"正常", "未登记", "挂失", "注销"};
  return s;
}

// Must agree with kEffectiveStatus. Values outside the known ones pass through trimmed.
std::string effective_status(const std::string& stored) {
  std::string s = text::strip(stored);
  if (s.empty()) return "正常";
  if (s == "未发卡") return "未登记";
  return s;
}

// Adds the link column to an older table. Exceptions are swallowed, so a table that cannot be
// altered does not stop the caller; follow_residents copes without the column.
void ensure_resident_column(db::Connection& c) {
  try {
    if (c.try_exec("SELECT resident_id FROM head_onecards LIMIT 1")) return;
    // The probe above may fail for another reason than a missing column, so the schema is asked
    // before the table is altered.
    if (schema::column_exists(c, "head_onecards", "resident_id")) return;
    if (!c.try_exec("ALTER TABLE head_onecards ADD COLUMN resident_id INTEGER DEFAULT NULL") && !c.is_sqlite())
      c.try_exec("ALTER TABLE head_onecards ADD COLUMN resident_id INT UNSIGNED NULL COMMENT '关联居民' AFTER household_id");
    // SQLite has no ADD KEY in ALTER TABLE and needs a separate CREATE INDEX.
    if (c.is_sqlite())
      c.try_exec("CREATE INDEX IF NOT EXISTS idx_hoc_resident ON head_onecards (resident_id)");
    else
      c.try_exec("ALTER TABLE head_onecards ADD KEY idx_hoc_resident (resident_id)");
  } catch (const std::exception&) {
  }
}

// Stores the household's group name on cards that have none. Cards with a name are not selected,
// so it can run again. If it stops on a database error, the cards left blank still show the group
// through kLiveGroup.
void copy_live_groups(db::Connection& c) {
  try {
    std::map<std::string, std::vector<long long>> by_name;
    for (const auto& r : c.query(std::string("SELECT c.id, g.name") + kCardJoins +
                                 " WHERE TRIM(COALESCE(c.group_name,''))='' AND TRIM(COALESCE(g.name,''))<>''"))
      by_name[db::text_of(r, "name")].push_back(registry::as_id(r["id"]));
    // Cards are collected by name, so one UPDATE serves up to 500 cards of the same group.
    for (const auto& [name, ids] : by_name) {
      for (size_t i = 0; i < ids.size(); i += 500) {
        std::vector<long long> part(ids.begin() + i, ids.begin() + std::min(ids.size(), i + 500));
        db::Args args = {name};
        args.insert(args.end(), part.begin(), part.end());
        c.exec("UPDATE head_onecards SET group_name=%s WHERE id IN (" + registry::placeholders(part.size()) + ")", args);
      }
    }
  } catch (const db::Error&) {
  }
}

// Puts the cards of these residents on the residents' present household, so the residents table
// must be updated first. Each batch looks up cards in two ways, by resident_id and then by ID card
// number, and the moves are written together at the end.
void follow_residents(db::Connection& c, const std::vector<long long>& resident_ids) {
  std::vector<CardMove> moves;
  bool linked = true;  // false on an older table without resident_id: no card names its resident
  for (size_t i = 0; i < resident_ids.size(); i += 500) {
    const db::Args ids(resident_ids.begin() + i, resident_ids.begin() + std::min(resident_ids.size(), i + 500));
    const std::string in = "(" + registry::placeholders(ids.size()) + ")";
    if (linked) try {
        for (const auto& r : c.query("SELECT c.id, c.household_id, c.group_name, r.household_id AS now "
                                     "FROM head_onecards c JOIN residents r ON r.id=c.resident_id "
                                     "WHERE c.resident_id IN " + in,
                                     ids))
          moves.push_back({registry::as_id(r["id"]), household_of(r, "household_id"), household_of(r, "now"),
                           db::text_of(r, "group_name")});
      } catch (const db::Busy&) {
        // A busy database says nothing about the table. Taken for a missing column, it would drop
        // the linked cards from the move without a sign.
        throw;
      } catch (const db::Error&) {
        // Later batches then skip the join, and the search by number stops asking for resident_id.
        linked = false;
      }
    std::map<std::string, json> now_by_card;
    for (const auto& r : c.query("SELECT id_card, household_id FROM residents WHERE id IN " + in, ids))
      if (std::string card = db::text_of(r, "id_card"); !card.empty()) now_by_card[card] = household_of(r, "household_id");
    // Without a number to look for, the IN list below would be empty.
    if (now_by_card.empty()) continue;
    db::Args cards;
    for (const auto& [card, now] : now_by_card) cards.push_back(card);
    // Cards that name a resident were handled above. Leaving them out keeps a card from being
    // listed twice, or moved by a number that another resident shares.
    for (const auto& r : c.query(std::string("SELECT id, household_id, group_name, id_card FROM head_onecards WHERE ") +
                                     (linked ? "resident_id IS NULL AND " : "") + "id_card IN (" +
                                     registry::placeholders(cards.size()) + ")",
                                 cards))
      moves.push_back({registry::as_id(r["id"]), household_of(r, "household_id"),
                       now_by_card[db::text_of(r, "id_card")], db::text_of(r, "group_name")});
  }
  move_cards(c, moves);
}

// Moves the cards that carry this household id themselves. Household from must still have its row
// and group when this runs, because move_cards compares the cards' group names with it.
void follow_household(db::Connection& c, long long from, long long to) {
  std::vector<CardMove> moves;
  for (const auto& r : c.query("SELECT id, group_name FROM head_onecards WHERE household_id=%s", {from}))
    moves.push_back({registry::as_id(r["id"]), from, to, db::text_of(r, "group_name")});
  move_cards(c, moves);
}

// The count and the rows use the same joins, conditions and arguments, so total fits the pages. A
// negative limit leaves LIMIT out and returns the whole list.
CardPage list_cards(db::Connection& c, const CardFilter& f, long long offset, long long limit) {
  Where w = card_where(f);
  const std::string where = db::where_sql(w.conds);
  CardPage page;
  page.total = registry::as_id(c.scalar(std::string("SELECT COUNT(*)") + kCardJoins + where, w.args));
  std::string sql = std::string("SELECT c.*, ") + kLiveGroup + " AS live_group" + kCardJoins + where + " ORDER BY c.id DESC";
  if (limit >= 0) sql += " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
  for (auto& r : c.query(sql, w.args)) page.items.push_back(served(std::move(r), f.plain));
  return page;
}

// Pages by id instead of offset: the caller passes the last id it got, or 0 to start. With cards
// 9, 8 and 5 and a limit of 2, the first call gives 9 and 8, and below 8 gives 5. Cards added in
// between do not shift the next page.
std::vector<json> cards_below(db::Connection& c, const CardFilter& f, long long below, long long limit) {
  Where w = card_where(f);
  if (below > 0) {
    w.conds.push_back("c.id < %s");
    w.args.push_back(below);
  }
  const std::string sql = std::string("SELECT c.*, ") + kLiveGroup + " AS live_group" + kCardJoins +
                          db::where_sql(w.conds) + " ORDER BY c.id DESC LIMIT " + std::to_string(limit);
  std::vector<json> out;
  for (auto& r : c.query(sql, w.args)) out.push_back(served(std::move(r), f.plain));
  return out;
}

// Gives json null when there is no such card.
json card_item(db::Connection& c, long long id, bool plain) {
  auto r = c.one(std::string("SELECT c.*, ") + kLiveGroup + " AS live_group" + kCardJoins + " WHERE c.id=%s", {id});
  return r ? served(std::move(*r), plain) : json(nullptr);
}

// The set sorts the names and drops duplicates; blank ones are left out.
std::vector<std::string> live_groups(db::Connection& c) {
  std::set<std::string> names;
  for (const auto& r : c.query(std::string("SELECT DISTINCT ") + kLiveGroup + " AS n" + kCardJoins)) {
    std::string n = db::text_of(r, "n");
    if (!text::strip(n).empty()) names.insert(n);
  }
  return {names.begin(), names.end()};
}

// One grouped query feeds both tallies. Rows (正常, 一组, 3) and (正常, '', 2) give 正常 5, 一组 3, 未分组 2
// and a total of 5.
json summary(db::Connection& c) {
  std::map<std::string, long long> by_status, by_group;
  long long total = 0;
  for (const auto& r : c.query(std::string("SELECT ") + kEffectiveStatus + " AS s, " + kLiveGroup +
                               " AS g, COUNT(*) AS n" + kCardJoins + " GROUP BY " + kEffectiveStatus + ", " +
                               kLiveGroup)) {
    long long n = registry::as_id(r["n"]);
    total += n;
    by_status[db::text_of(r, "s")] += n;
    std::string g = db::text_of(r, "g");
    by_group[text::strip(g).empty() ? "未分组" : g] += n;
  }
  // Statuses outside the four first, in text order, then the four in order.
  json status_rows = json::array();
  for (const auto& [s, n] : by_status)
    if (std::find(statuses().begin(), statuses().end(), s) == statuses().end())
      status_rows.push_back({{"status", s}, {"count", n}});
  // A status without cards is left out, not listed with 0.
  for (const auto& s : statuses())
    if (auto it = by_status.find(s); it != by_status.end()) status_rows.push_back({{"status", s}, {"count", it->second}});
  json group_rows = json::array();
  for (const auto& [g, n] : by_group) group_rows.push_back({{"group_name", g}, {"count", n}});
  return {{"total", total}, {"by_status", std::move(status_rows)}, {"by_group", std::move(group_rows)}};
}

// Loads the existing cards once and matches residents against them in memory. A resident without a
// card gets a new one; a matched card only has gaps filled in.
SyncCounts sync_from_residents(db::Connection& c) {
  struct Card {
    long long id;
    bool has_group, has_household, has_resident;
  };
  std::vector<Card> cards;
  // Both maps hold positions in cards, which stay valid while the vector grows. emplace keeps the
  // first entry, so of several cards with the same number the one with the lowest id is found.
  std::map<std::string, size_t> by_id_card;
  std::map<long long, size_t> by_resident;
  for (const auto& r : c.query("SELECT id, id_card, resident_id, household_id, group_name FROM head_onecards ORDER BY id")) {
    cards.push_back({registry::as_id(r["id"]), !text::strip(db::text_of(r, "group_name")).empty(),
                     !r["household_id"].is_null(), !r["resident_id"].is_null()});
    if (std::string ic = upper_trim(db::text_of(r, "id_card")); !ic.empty()) by_id_card.emplace(ic, cards.size() - 1);
    if (long long rid = registry::as_id(r["resident_id"]); rid > 0) by_resident.emplace(rid, cards.size() - 1);
  }

  SyncCounts counts;
  std::vector<db::Args> pending;
  // Writes the waiting rows as one INSERT. Each has 12 values in the order of the column list, so
  // a new column must be added there, in both placeholder texts and in the row built below.
  auto flush = [&] {
    if (pending.empty()) return;
    std::string sql =
        "INSERT INTO head_onecards (household_id, resident_id, group_name, head_name, id_card, phone, card_no, "
        "bank_account, bank_name, issue_date, status, remark) VALUES ";
    db::Args args;
    for (size_t i = 0; i < pending.size(); ++i) {
      sql += i ? ",(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)" : "(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)";
      args.insert(args.end(), pending[i].begin(), pending[i].end());
    }
    c.exec(sql, args);
    pending.clear();
  };

  // Living, named residents outside the recycle bin; a null or empty status counts as living. A
  // household in the recycle bin gives no group name, though its id is still put on the card.
  const auto residents = c.query(
      "SELECT r.id, r.household_id, r.name, r.id_card, r.phone, "
      "CASE WHEN h.id IS NULL OR h.deleted_at IS NOT NULL THEN '' ELSE COALESCE(g.name,'') END AS group_name "
      "FROM residents r LEFT JOIN households h ON h.id=r.household_id LEFT JOIN village_groups g ON g.id=h.group_id "
      "WHERE r.deleted_at IS NULL AND (r.life_status IS NULL OR r.life_status='' OR r.life_status='在世') "
      "AND TRIM(COALESCE(r.name,''))<>'' ORDER BY r.id");
  for (const auto& r : residents) {
    const long long rid = registry::as_id(r["id"]);
    const std::string id_card = text::strip(db::text_of(r, "id_card"));
    const std::string group = text::strip(db::text_of(r, "group_name"));
    const json& household = r["household_id"];
    std::optional<size_t> found;
    // The ID card number decides first, and the resident id is tried when it finds nothing.
    if (!id_card.empty())
      if (auto it = by_id_card.find(text::to_upper_ascii(id_card)); it != by_id_card.end()) found = it->second;
    if (!found)
      if (auto it = by_resident.find(rid); it != by_resident.end()) found = it->second;
    if (found) {
      ++counts.skipped;
      Card& card = cards[*found];
      // A card queued in this run has id 0 and no known row yet, so it is not updated. COALESCE
      // keeps a household or resident already on the card. If the update fails, has_group stays
      // false and a later resident matching the same card can fill it.
      if (!group.empty() && !card.has_group && card.id > 0) {
        try {
          c.exec("UPDATE head_onecards SET group_name=%s, household_id=COALESCE(household_id, %s), "
                 "resident_id=COALESCE(resident_id, %s) WHERE id=%s",
                 {group, household, rid, card.id});
          card.has_group = true;
          card.has_household = card.has_household || !household.is_null();
          card.has_resident = true;
        } catch (const db::Error&) {
        }
      }
      continue;
    }
    pending.push_back({household, rid, group, text::strip(db::text_of(r, "name")), id_card,
                       text::strip(db::text_of(r, "phone")), "", "", "农村信用社", nullptr, "未登记",
                       "由居民#" + std::to_string(rid) + "同步"});
    // Later residents with the same number or id find this card.
    cards.push_back({0, !group.empty(), !household.is_null(), true});
    if (!id_card.empty()) by_id_card.emplace(text::to_upper_ascii(id_card), cards.size() - 1);
    by_resident.emplace(rid, cards.size() - 1);
    ++counts.created;
    // Rows go out in batches of 200; the flush after the loop writes the rest.
    if (pending.size() >= 200) flush();
  }
  flush();
  // Runs after the last flush, so the new cards are in the table and can get a group name as well.
  copy_live_groups(c);
  return counts;
}

}  // namespace velso::api::onecards
