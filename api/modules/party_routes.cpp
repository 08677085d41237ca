// Routes of the party module: summary, branches, roster and awards.
#include "api/db/listing.hpp"
#include "api/modules/party.hpp"
#include "api/schema/columns.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::party {

namespace {

namespace F = http::F;

// Answers the HTTP requests on party branches, members and awards. Every handler calls
// ensure_party_tables first inside its c.s.tx, and the writing ones log only after that has
// returned. The lists collect their conditions in a Where, whose SQL parts and arguments must grow
// in the same order; members and awards use it once to count and once to read a page. Member and
// award rows then pass through format_row and mask_numbers. c.plain() decides both whether numbers
// are masked and how a keyword may match them.
const http::Model kBranchQuery("PartyBranchQuery", {F::str("q").dflt("")});

// The texts are trimmed here, so the handlers compare and store them as they come. A blank name
// passes the model and is refused in the handlers with a message of its own.
const http::Model kBranchIn("PartyBranchIn", {
                                                 schema::field("party_branches", "name").dflt("").strip(),
                                                 schema::field("party_branches", "code").dflt("").strip(),
                                                 schema::field("party_branches", "secretary_name").dflt("").strip(),
                                                 schema::field("party_branches", "phone").dflt("").strip(),
                                                 schema::field("party_branches", "address").dflt("").strip(),
                                                 schema::field("party_branches", "remark").dflt("").strip(),
                                                 schema::field("party_branches", "sort_order").dflt(0),
                                             });

// branch_id is text, as year is in the awards query, so that a blank can mean no filter;
// list_members reads the digits itself.
const http::Model kMembersQuery("PartyMembersQuery", {
                                                         F::str("q").dflt(""),
                                                         F::str("status").dflt(""),
                                                         F::str("branch_id").dflt(""),
                                                         F::boolean("online").dflt(true),
                                                         F::integer("page").dflt(1).ge(1),
                                                         F::integer("page_size").dflt(50).ge(1).le(500),
                                                     });

const http::Model kAwardsQuery("PartyAwardsQuery", {
                                                       F::str("q").dflt(""),
                                                       F::str("year").dflt(""),
                                                       F::boolean("online").dflt(true),
                                                       F::integer("page").dflt(1).ge(1),
                                                       F::integer("page_size").dflt(50).ge(1).le(500),
                                                   });

http::Field award(const char* column) { return schema::field("party_excellent_awards", column); }

// A blank award_year becomes null, then 0, which award_from replaces with the current year. The
// normalising step turns that null into a number.
const http::Model kAwardIn("PartyAwardIn", {
                                               award("party_member_id").blank_to_null(),
                                               award("resident_id").blank_to_null(),
                                               award("name").dflt(""),
                                               award("id_card").dflt(""),
                                               award("party_branch").dflt(""),
                                               award("award_year").dflt(0).blank_to_null().normalize(
                                                   [](const json& v) { return v.is_null() ? json(0) : v; }),
                                               award("award_title").dflt("优秀党员"),
                                               award("award_level").dflt(""),
                                               award("award_date").blank_to_null(),
                                               award("remark").dflt(""),
                                           });

// ID-card and phone numbers normalised in SQL as the keyword is in C++.
const char* const kIdCardNorm = "UPPER(REPLACE(REPLACE(COALESCE(id_card,''),' ',''),'\u3000',''))";
// Must remove the same characters as normalize_phone, ordinary and full-width spaces, or a whole
// number typed as a keyword would not equal the stored one. NULL counts as blank.
const char* const kPhoneNorm = "REPLACE(REPLACE(COALESCE(phone,''),' ',''),'\u3000','')";

// "138 0000 0000" becomes "13800000000"; U+3000 is the full-width space of Chinese input.
std::string normalize_phone(const std::string& raw) {
  return text::replace_all(text::replace_all(text::strip(raw), " ", ""), "\u3000", "");
}

using db::text_of;

// Accepts a count delivered as a number or as text; anything else, null included, counts as 0.
long long count_of(Connection& c, const std::string& sql, const db::Args& args = {}) {
  json v = c.scalar(sql, args);
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) return std::atoll(v.get<std::string>().c_str());
  return 0;
}

// Tests only the shape of the first 19 characters, not whether the date exists;
// "2024-05-01T08:30:00Z" passes. The length test has to stay first, as the later tests read up to
// index 18.
bool is_iso_stamp(const std::string& s) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Dates stay 'YYYY-MM-DD', date-times become 'YYYY-MM-DD HH:MM:SS', the party status is normalised.
json format_row(db::Row row) {
  // Goes over every text value and not just known date columns, so any text that starts like a
  // date-time is reshaped too.
  for (auto& [k, v] : row.items()) {
    if (!v.is_string()) continue;
    const std::string& s = v.get_ref<const std::string&>();
    if (is_iso_stamp(s)) {
      // s refers to the text inside v, so the new text is built separately before v is
      // overwritten. "2024-05-01T08:30:00.123" becomes "2024-05-01 08:30:00".
      std::string t = s.substr(0, 19);
      t[10] = ' ';
      v = t;
    }
  }
  // Only rows that carry the column are touched, so branches and awards pass unchanged. A null
  // status is treated as blank and becomes "正式党员".
  auto st = row.find("party_status");
  if (st != row.end()) *st = normalize_party_status(st->is_string() ? st->get<std::string>() : "");
  return row;
}

// phone_too is false for awards, whose table has no phone column.
void mask_numbers(json& item, bool plain, bool phone_too) {
  if (plain) return;
  auto mask = [&](const char* k, bool id) {
    auto it = item.find(k);
    // A missing key stays missing, so masking adds no field to the answer.
    if (it == item.end()) return;
    std::string v = it->is_string() ? it->get<std::string>() : std::string();
    *it = id ? Services::mask_id_card(v, false) : Services::mask_phone(v, false);
  };
  mask("id_card", true);
  if (phone_too) mask("phone", false);
}

// Collects conditions for one query. Each %s in parts takes the next value of args, so a part and
// its values must be added together. The parts are joined by AND, so a part containing OR needs
// its own parentheses.
struct Where {
  std::vector<std::string> parts;
  db::Args args;
  std::string sql() const { return parts.empty() ? "" : " WHERE " + text::join(parts, " AND "); }
};

// Keyword over text columns by substring; ID-card and phone numbers by
// substring only for a request that sees them plainly, else as the whole number.
void keyword(Where& w, const std::string& q, const std::vector<const char*>& text_cols, bool plain, bool phone) {
  std::vector<std::string> ors;
  std::string like = db::contains_pattern(q);
  // Each column gets its own copy of the pattern: four text columns plus ID-card number and phone
  // make six placeholders and six values.
  for (const char* col : text_cols) {
    ors.push_back(db::contains_sql(col, q));
    w.args.push_back(like);
  }
  if (plain) {
    ors.push_back(db::contains_sql("id_card", q));
    w.args.push_back(like);
    if (phone) {
      ors.push_back(db::contains_sql("phone", q));
      w.args.push_back(like);
    }
  } else {
    // A substring match here would reveal digits that the answer masks, so only the whole number
    // matches. The column and the keyword are normalised alike, so spaces and the case of a final
    // X do not matter.
    ors.push_back(std::string(kIdCardNorm) + " = %s");
    w.args.push_back(idcard::normalize_id_card(q));
    if (phone) {
      ors.push_back(std::string(kPhoneNorm) + " = %s");
      w.args.push_back(normalize_phone(q));
    }
  }
  // Without the parentheses the ORs would mix with the ANDs of the other conditions, and a row
  // matching one column would slip past the status or branch filter.
  w.parts.push_back("(" + text::join(ors, " OR ") + ")");
}

// Gives "%s,%s,%s" for 3. For 0 it gives nothing, which would leave an empty IN (), so the caller
// needs at least one value.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",%s" : "%s";
  return s;
}

json summary(Connection& c) {
  long long full = 0, probation = 0, activists = 0;
  // Grouped by the stored text and folded afterwards: 12 rows of "正式" and 30 of "正式党员" add up to
  // 42 full members. A status matching neither other kind counts as full, so the three figures
  // together cover every member.
  for (const auto& r : c.query("SELECT party_status, COUNT(*) AS n FROM party_members GROUP BY party_status")) {
    long long n = r["n"].is_number() ? r["n"].get<long long>() : 0;
    std::string st = normalize_party_status(text_of(r, "party_status"));
    (st == "预备党员" ? probation : st == "入党积极分子" ? activists : full) += n;
  }
  return {{"branches", count_of(c, "SELECT COUNT(*) FROM party_branches")},
          {"members_total", count_of(c, "SELECT COUNT(*) FROM party_members")},
          {"full_members", full},
          {"probationers", probation},
          {"activists", activists},
          {"awards_this_year",
           count_of(c, "SELECT COUNT(*) FROM party_excellent_awards WHERE award_year=%s", {clock::today().year})},
          {"awards_total", count_of(c, "SELECT COUNT(*) FROM party_excellent_awards")},
          {"statuses", party_statuses()}};
}

json list_branches(Connection& c, const std::string& q) {
  Where w;
  if (!q.empty()) {
    std::string like = db::contains_pattern(q);
    // One condition over four columns, so exactly four copies of the pattern follow; another
    // column here needs another copy.
    w.parts.push_back(db::any_contains_sql({"name", "code", "secretary_name", "phone"}, q));
    w.args = {like, like, like, like};
  }
  auto rows = c.query("SELECT * FROM party_branches" + w.sql() + " ORDER BY sort_order, id", w.args);
  struct Counts {
    long long all = 0, full = 0, probation = 0, activist = 0;
  };
  std::map<long long, Counts> counts;
  // One grouped query serves all branches, instead of one for each row of the list.
  for (const auto& r : c.query(
           "SELECT party_branch_id AS bid, party_status AS st, COUNT(*) AS n FROM party_members "
           "WHERE party_branch_id IS NOT NULL GROUP BY party_branch_id, party_status")) {
    if (!r["bid"].is_number()) continue;
    Counts& k = counts[r["bid"].get<long long>()];
    long long n = r["n"].is_number() ? r["n"].get<long long>() : 0;
    std::string st = text_of(r, "st");
    // Counts the group whatever its status text, including texts that none of the tests below
    // matches.
    k.all += n;
    if (st == "正式党员" || st == "正式") k.full += n;
    else if (st == "预备党员" || st == "预备") k.probation += n;
    else if (st == "入党积极分子" || st == "积极分子" || st == "极积分子" || st == "发展对象") k.activist += n;
  }
  json items = json::array();
  for (auto& r : rows) {
    // format_row takes its row by value, so r is unchanged and its id can still be read on the
    // next line.
    json item = format_row(r);
    // A branch without members has no entry yet; the lookup creates one with all counts at 0.
    Counts k = counts[r["id"].get<long long>()];
    item["member_count"] = k.all;
    item["full_count"] = k.full;
    item["probation_count"] = k.probation;
    item["activist_count"] = k.activist;
    items.push_back(std::move(item));
  }
  // Branches are not paged, so the total is simply the number of items.
  return {{"items", items}, {"total", items.size()}};
}

// The order is that of the columns in the INSERT and the UPDATE; the update appends the branch id
// for its WHERE.
db::Args branch_values(const http::Fields& b) {
  return {b.str("name"),    b.str("code"),   b.str("secretary_name"), b.str("phone"),
          b.str("address"), b.str("remark"), b.int_or("sort_order", 0)};
}

json list_members(Connection& c, const http::Fields& q, bool plain) {
  Where w;
  std::string kw = text::strip(q.str("q"));
  if (!kw.empty()) keyword(w, kw, {"name", "party_branch", "duty", "introducer"}, plain, true);
  std::string status = text::strip(q.str("status"));
  // "全部" is the choice for all statuses and filters nothing, just like a blank.
  if (!status.empty() && status != "全部") {
    // First to the standard status, then out to every text stored for it, so asking for "预备党员"
    // also finds rows holding "预备". The normalised status has at least one alias, so the IN list
    // is not empty.
    auto aliases = party_status_aliases(normalize_party_status(status));
    w.parts.push_back("party_status IN (" + placeholders(aliases.size()) + ")");
    for (auto& a : aliases) w.args.push_back(a);
  }
  std::string bid = text::strip(q.str("branch_id"));
  // Up to 18 digits fit in a long long, so stoll cannot overflow. Any other text is passed over
  // and the list stays unfiltered by branch.
  if (text::is_ascii_digits(bid) && bid.size() < 19) {
    long long id = std::stoll(bid);
    auto branch = c.one("SELECT name FROM party_branches WHERE id=%s", {id});
    if (branch) {
      // Also takes members that have only the branch's name as text. For branch 7 named "东村支部"
      // that is every member with id 7, and those with id NULL or 0 whose trimmed party_branch is
      // "东村支部". The id and then the name must be pushed in that order.
      w.parts.push_back(
          "(party_branch_id = %s OR ((party_branch_id IS NULL OR party_branch_id = 0) AND TRIM(party_branch) = %s))");
      w.args.push_back(id);
      w.args.push_back(text::strip(text_of(*branch, "name")));
    } else {
      // No such branch, so there is no name to compare; only members still carrying that id can
      // match.
      w.parts.push_back("party_branch_id = %s");
      w.args.push_back(id);
    }
  }
  long long page = q.int_or("page", 1), size = q.int_or("page_size", 50);
  long long total = count_of(c, "SELECT COUNT(*) FROM party_members" + w.sql(), w.args);
  // A copy, because the page size and offset belong only to the page query; they follow the filter
  // values since LIMIT and OFFSET stand last in the SQL.
  db::Args args = w.args;
  args.push_back(size);
  args.push_back(db::page_window(page, size).offset);
  json items = json::array();
  // The id at the end makes the order unique. Without it, members of one branch and status could
  // change places between two queries and turn up on two pages or on none.
  for (auto& r : c.query("SELECT * FROM party_members" + w.sql() +
                             " ORDER BY party_branch, party_status, id DESC LIMIT %s OFFSET %s",
                         args)) {
    json item = format_row(r);
    mask_numbers(item, plain, true);
    items.push_back(std::move(item));
  }
  return {{"items", items}, {"total", total}, {"page", page}, {"page_size", size}};
}

json list_awards(Connection& c, const http::Fields& q, bool plain) {
  Where w;
  std::string kw = text::strip(q.str("q"));
  if (!kw.empty()) keyword(w, kw, {"name", "party_branch", "award_title"}, plain, false);
  std::string year = text::strip(q.str("year"));
  // Text that is not 1 to 18 digits sets no condition, so awards of all years are listed.
  if (text::is_ascii_digits(year) && year.size() < 19) {
    w.parts.push_back("award_year = %s");
    w.args.push_back(std::stoll(year));
  }
  long long page = q.int_or("page", 1), size = q.int_or("page_size", 50);
  long long total = count_of(c, "SELECT COUNT(*) FROM party_excellent_awards" + w.sql(), w.args);
  db::Args args = w.args;
  args.push_back(size);
  args.push_back(db::page_window(page, size).offset);
  json items = json::array();
  // Newest year first; the id settles the order within a year and keeps the pages from
  // overlapping.
  for (auto& r : c.query("SELECT * FROM party_excellent_awards" + w.sql() +
                             " ORDER BY award_year DESC, id DESC LIMIT %s OFFSET %s",
                         args)) {
    json item = format_row(r);
    mask_numbers(item, plain, false);
    items.push_back(std::move(item));
  }
  return {{"items", items}, {"total", total}, {"page", page}, {"page_size", size}};
}

// An award ready to be stored. The ids and the date stay json so that null can be stored as NULL,
// and values() lists the fields in the column order of both the INSERT and the UPDATE.
struct Award {
  json member_id, resident_id, award_date;
  std::string name, id_card, branch, title, level, remark;
  long long year = 0;
  db::Args values() const {
    return {member_id, resident_id, name, id_card, branch, year, title, level, award_date, remark};
  }
};

// The body with the year and title defaulted.
Award award_from(const http::Fields& b) {
  Award a;
  a.member_id = b["party_member_id"];
  a.resident_id = b["resident_id"];
  a.award_date = b["award_date"];
  a.name = text::strip(b.str("name"));
  a.id_card = text::strip(b.str("id_card"));
  a.branch = text::strip(b.str("party_branch"));
  a.title = text::strip(b.str("award_title"));
  // The model's default covers only a missing title; one sent as blanks is empty after trimming
  // and gets the default here.
  if (a.title.empty()) a.title = "优秀党员";
  a.level = b.str("award_level");
  a.remark = b.str("remark");
  a.year = b.int_or("award_year", 0);
  // 0 stands for a year that was missing or blank, so it is not stored as a year.
  if (a.year == 0) a.year = clock::today().year;
  return a;
}

}  // namespace

void register_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/party/summary", {.guard = Guard::user}, [](Ctx& c) {
    return ok(c.s.tx([](Connection& conn) {
      ensure_party_tables(conn);
      return summary(conn);
    }));
  });

  declare(app, s, "GET", "/api/party-branches", {.guard = Guard::user, .query = &kBranchQuery}, [](Ctx& c) {
    std::string q = text::strip(c.query.str("q"));
    return ok(c.s.tx([&](Connection& conn) {
      ensure_party_tables(conn);
      return list_branches(conn, q);
    }));
  });

  declare(app, s, "POST", "/api/party-branches", {.guard = Guard::write, .body = &kBranchIn}, [](Ctx& c) {
    std::string name = c.body.str("name");
    long long id = c.s.tx([&](Connection& conn) {
      ensure_party_tables(conn);
      if (name.empty()) fail(400, "请填写党支部名称");
      // Answers the usual case of a duplicate. A request that inserts the same name between this
      // check and the INSERT is caught by the unique key, where there is one, and gets the same
      // message from the catch below.
      if (conn.one("SELECT id FROM party_branches WHERE name=%s LIMIT 1", {name})) fail(400, "党支部名称已存在");
      try {
        return static_cast<long long>(
            conn.exec("INSERT INTO party_branches (name, code, secretary_name, phone, address, remark, sort_order) "
                      "VALUES (%s,%s,%s,%s,%s,%s,%s)",
                      branch_values(c.body))
                .lastrowid);
      } catch (const db::err::IntegrityError&) {
        fail(400, "党支部名称已存在");
      }
    });
    c.s.write_log(c.me().id, "create", "party_branches", id, name);
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/party-branches/{bid}", {.guard = Guard::write, .body = &kBranchIn}, [](Ctx& c) {
    long long bid = c.path_int("bid");
    std::string name = c.body.str("name");
    c.s.tx([&](Connection& conn) {
      ensure_party_tables(conn);
      if (name.empty()) fail(400, "请填写党支部名称");
      // Tested before the name, so an unknown id gives 404 even when the name is taken.
      if (!conn.one("SELECT id FROM party_branches WHERE id=%s", {bid})) fail(404, "党支部不存在");
      // The branch itself is left out; otherwise saving it with its name unchanged would be
      // refused.
      if (conn.one("SELECT id FROM party_branches WHERE name=%s AND id<>%s LIMIT 1", {name, bid}))
        fail(400, "党支部名称已存在");
      db::Args args = branch_values(c.body);
      args.push_back(bid);
      try {
        conn.exec("UPDATE party_branches SET name=%s, code=%s, secretary_name=%s, phone=%s, address=%s, remark=%s, "
                  "sort_order=%s WHERE id=%s",
                  args);
      } catch (const db::err::IntegrityError&) {
        fail(400, "党支部名称已存在");
      }
      // Members keep a text copy of the branch name, which the list searches, sorts by and shows,
      // so a rename has to reach them in the same unit of work. Only members linked by id are
      // changed.
      conn.exec("UPDATE party_members SET party_branch=%s WHERE party_branch_id=%s", {name, bid});
    });
    c.s.write_log(c.me().id, "update", "party_branches", bid, name);
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/party-branches/{bid}", {.guard = Guard::write}, [](Ctx& c) {
    long long bid = c.path_int("bid");
    std::string old_name = c.s.tx([&](Connection& conn) {
      ensure_party_tables(conn);
      auto row = conn.one("SELECT id, name FROM party_branches WHERE id=%s", {bid});
      if (!row) fail(404, "党支部不存在");
      // Deleting a branch that members still point to would leave them with an id that leads
      // nowhere.
      if (count_of(conn, "SELECT COUNT(*) FROM party_members WHERE party_branch_id=%s", {bid}) > 0)
        fail(400, "支部下仍有党员/积极分子，请先调整后再删除");
      conn.exec("DELETE FROM party_branches WHERE id=%s", {bid});
      // The name was read before the DELETE and is handed out of the unit of work, since the log
      // entry needs it when the row is gone.
      return text_of(*row, "name");
    });
    c.s.write_log(c.me().id, "delete", "party_branches", bid, old_name);
    return ok({{"ok", true}});
  });

  declare(app, s, "GET", "/api/party/members", {.guard = Guard::user, .query = &kMembersQuery}, [](Ctx& c) {
    bool plain = c.plain();
    // Concerns only callers who see masked numbers, and runs before c.s.tx, so a refused search
    // reads nothing.
    if (!plain) c.s.limit_number_search(c.me(), c.query.str("q"));
    return ok(c.s.tx([&](Connection& conn) {
      ensure_party_tables(conn);
      return list_members(conn, c.query, plain);
    }));
  });

  declare(app, s, "GET", "/api/party-awards", {.guard = Guard::user, .query = &kAwardsQuery}, [](Ctx& c) {
    bool plain = c.plain();
    if (!plain) c.s.limit_number_search(c.me(), c.query.str("q"));
    return ok(c.s.tx([&](Connection& conn) {
      ensure_party_tables(conn);
      return list_awards(conn, c.query, plain);
    }));
  });

  declare(app, s, "POST", "/api/party-awards", {.guard = Guard::write, .body = &kAwardIn}, [](Ctx& c) {
    // Built outside c.s.tx but completed inside it from the member's row; the lambda holds it by
    // reference, so the log entry below sees the completed name.
    Award a = award_from(c.body);
    long long id = c.s.tx([&](Connection& conn) {
      ensure_party_tables(conn);
      auto member_id = c.body.opt_int("party_member_id");
      // A missing id and 0 both mean that no member was chosen, and the award then rests on the
      // body alone.
      if (member_id && *member_id != 0) {
        auto m = conn.one("SELECT * FROM party_members WHERE id=%s", {*member_id});
        if (!m) fail(400, "党员档案不存在");
        // The member's data fills only what the body left blank, so a name, number or branch that
        // was sent is kept. The values are copied, so later changes to the member do not alter the
        // award.
        if (a.name.empty()) a.name = text::strip(text_of(*m, "name"));
        if (a.id_card.empty()) a.id_card = text::strip(text_of(*m, "id_card"));
        if (a.branch.empty()) a.branch = text::strip(text_of(*m, "party_branch"));
        if (a.resident_id.is_null()) a.resident_id = (*m)["resident_id"];
      }
      // Has to follow the filling above: a body with just a party_member_id is valid because the
      // name comes from the member.
      if (a.name.empty()) fail(400, "请填写姓名或选择党员");
      return static_cast<long long>(
          conn.exec("INSERT INTO party_excellent_awards (party_member_id, resident_id, name, id_card, party_branch, "
                    "award_year, award_title, award_level, award_date, remark) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
                    a.values())
              .lastrowid);
    });
    // The entry reads like "2024优秀党员:" followed by the name.
    c.s.write_log(c.me().id, "create", "party_excellent_awards", id,
                  std::to_string(a.year) + a.title + ":" + a.name);
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/party-awards/{aid}", {.guard = Guard::write, .body = &kAwardIn}, [](Ctx& c) {
    long long aid = c.path_int("aid");
    Award a = award_from(c.body);
    c.s.tx([&](Connection& conn) {
      ensure_party_tables(conn);
      // Unlike on creation, nothing is taken from the member's row here, so the body itself must
      // bring the name.
      if (a.name.empty()) fail(400, "请填写姓名");
      if (!conn.one("SELECT id FROM party_excellent_awards WHERE id=%s", {aid})) fail(404, "记录不存在");
      db::Args args = a.values();
      args.push_back(aid);
      // Writes all ten columns, so a field left out of the body replaces the stored value with its
      // default; a client has to send the whole award back.
      conn.exec("UPDATE party_excellent_awards SET party_member_id=%s, resident_id=%s, name=%s, id_card=%s, "
                "party_branch=%s, award_year=%s, award_title=%s, award_level=%s, award_date=%s, remark=%s WHERE id=%s",
                args);
    });
    c.s.write_log(c.me().id, "update", "party_excellent_awards", aid, a.name);
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/party-awards/{aid}", {.guard = Guard::write}, [](Ctx& c) {
    long long aid = c.path_int("aid");
    std::string old_name = c.s.tx([&](Connection& conn) {
      ensure_party_tables(conn);
      // The name is read along with the check for existence because the log entry needs it after
      // the row is deleted.
      auto row = conn.one("SELECT id, name FROM party_excellent_awards WHERE id=%s", {aid});
      if (!row) fail(404, "记录不存在");
      conn.exec("DELETE FROM party_excellent_awards WHERE id=%s", {aid});
      return text_of(*row, "name");
    });
    c.s.write_log(c.me().id, "delete", "party_excellent_awards", aid, old_name);
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::party
