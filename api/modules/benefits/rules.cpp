// Benefit rows from register rows: resident and household resolution, the
// severe-disability test, opening and closing rows, the disability
// subsidies of the special registers and the back-fill.
#include "api/modules/benefits/benefits.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::api::benefits {

namespace {

// A missing key yields a reference to one shared null, so callers need no presence test and
// nothing is copied. A reference to a found value lasts only as long as the row does.
const json& at(const json& row, const char* key) {
  static const json null;
  auto it = row.find(key);
  return it == row.end() ? null : *it;
}

// The order of the keys is their priority: the first one with non-empty text wins.
std::string first_text(const json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string s = text_at(row, k);
    if (!s.empty()) return s;
  }
  return "";
}

// Zero stands for no id, which also covers missing and unreadable values, as read_integer falls
// back to 0. Negative numbers pass through, so callers that mind them test for more than 0
// themselves.
std::optional<long long> id_at(const json& row, const char* key) {
  long long n = read_integer(at(row, key));
  return n ? std::optional<long long>(n) : std::nullopt;
}

json id_or_null(std::optional<long long> id) { return id ? json(*id) : json(nullptr); }

bool digit_at(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// True when the code point ending just before byte i is a digit (ASCII or full-width).
bool digit_before(std::string_view s, size_t i) {
  // Index 0 has nothing before it, and returning here keeps i - 1 from wrapping round.
  if (i == 0) return false;
  if (digit_at(s, i - 1)) return true;
  // In UTF-8 the full-width digits ０ to ９ are the three bytes EF BC 90 to EF BC 99, so the last
  // three bytes before i are compared.
  return i >= 3 && static_cast<unsigned char>(s[i - 3]) == 0xEF && static_cast<unsigned char>(s[i - 2]) == 0xBC &&
         static_cast<unsigned char>(s[i - 1]) >= 0x90 && static_cast<unsigned char>(s[i - 1]) <= 0x99;
}

// The person's open row of the type (by resident id, else ID-card number; and year).
bool has_open(db::Connection& c, const std::string& type, const ResolvedPerson& p, std::optional<long long> year) {
  // Only rows without an end date count, so a person whose benefit has ended can be given a new
  // one.
  std::string sql = "SELECT id FROM resident_benefits WHERE benefit_type=%s AND end_date IS NULL AND ";
  db::Args args{type};
  if (p.resident_id) {
    sql += "resident_id=%s";
    args.push_back(*p.resident_id);
  } else {
    // Callers must first pass over people with neither a resident id nor a number, since an empty
    // number here would match any open row stored without one.
    sql += "id_card=%s";
    args.push_back(p.id_card);
  }
  // With a year, the same benefit may be open once for each year; without one, an open row of any
  // year counts.
  if (year) {
    sql += " AND year=%s";
    args.push_back(*year);
  }
  return c.one(sql + " LIMIT 1", args).has_value();
}

// The resident's own record wins, and the register's name and number only fill what it leaves
// empty.
ResolvedPerson person_of(const db::Row& r, const std::string& name, const std::string& card) {
  std::string n = text_at(r, "name"), k = text_at(r, "id_card");
  return {r["id"].get<long long>(), n.empty() ? name : n, k.empty() ? card : k};
}

std::optional<long long> year_of(const json& row) { return id_at(row, "year"); }

// The people a register row's benefits go to.
std::vector<ResolvedPerson> people_of(db::Connection& c, const std::string& type, const json& row,
                                      std::optional<long long>& household) {
  // The household is handed back through the parameter because open_from_row stores it on each
  // row, also for types that go to a single person.
  household = resolve_household(c, row);
  // These two types are granted to a household, so the result can hold several people; the other
  // types yield exactly one entry, which may lack both id and number.
  if (type == "dibao" || type == "tekun")
    return household_members(c, household, text_at(row, "id_card"), first_text(row, {"name", "head_name", "household_name"}));
  ResolvedPerson p = resolve_resident(c, row);
  if (p.name.empty()) p.name = first_text(row, {"head_name", "household_name"});
  return {p};
}

}  // namespace

// Tries the resident id, then the ID-card number, and skips residents in the recycle bin both
// times. When neither finds anyone, the row's own name and number come back without an id, so a
// benefit can still be held under the number alone.
ResolvedPerson resolve_resident(db::Connection& c, const json& row) {
  const std::string name = first_text(row, {"name", "head_name", "household_name", "planter_name"});
  const std::string card = text_at(row, "id_card");
  if (auto rid = id_at(row, "resident_id")) {
    // An id that finds no live resident is not an error; the search goes on with the number.
    if (auto r = c.one("SELECT id, name, id_card FROM residents WHERE id=%s AND deleted_at IS NULL", {*rid}))
      return person_of(*r, name, card);
  }
  if (!card.empty()) {
    if (auto r = c.one("SELECT id, name, id_card FROM residents WHERE id_card=%s AND deleted_at IS NULL ORDER BY id LIMIT 1",
                       {card}))
      return person_of(*r, name, card);
  }
  return {std::nullopt, name, card};
}

// Goes from the most direct link to the least: the household id, the household number, then the
// household of the resident with that ID-card number. An id in the row is returned as it stands,
// without a lookup, while the other two skip deleted records.
std::optional<long long> resolve_household(db::Connection& c, const json& row) {
  if (auto hid = id_at(row, "household_id")) return hid;
  const std::string no = text_at(row, "household_no");
  if (!no.empty()) {
    if (auto h = c.one("SELECT id FROM households WHERE household_no=%s AND deleted_at IS NULL ORDER BY id LIMIT 1", {no}))
      return (*h)["id"].get<long long>();
  }
  const std::string card = text_at(row, "id_card");
  if (!card.empty()) {
    if (auto r = c.one("SELECT household_id FROM residents WHERE id_card=%s AND deleted_at IS NULL AND household_id IS "
                       "NOT NULL ORDER BY id LIMIT 1",
                       {card}))
      return (*r)["household_id"].get<long long>();
  }
  return std::nullopt;
}

std::vector<ResolvedPerson> household_members(db::Connection& c, std::optional<long long> household_id,
                                              const std::string& fallback_card, const std::string& fallback_name) {
  std::vector<ResolvedPerson> out;
  if (household_id) {
    // An unset life_status counts as living; the IS NULL test is needed because NULL<>'去世' is not
    // true in SQL and would drop those residents.
    for (const auto& r : c.query("SELECT id, name, id_card FROM residents WHERE household_id=%s AND deleted_at IS NULL "
                                 "AND (life_status IS NULL OR life_status<>'去世') ORDER BY id",
                                 {*household_id}))
      out.push_back(person_of(r, "", ""));
    // A household without living members does not end the search; the fallback number and name are
    // tried next.
    if (!out.empty()) return out;
  }
  if (!fallback_card.empty()) {
    if (auto r = c.one("SELECT id, name, id_card FROM residents WHERE id_card=%s AND deleted_at IS NULL ORDER BY id LIMIT 1",
                       {fallback_card}))
      return {person_of(*r, fallback_name, fallback_card)};
  }
  // With neither a number nor a name the list stays empty, and the caller opens nothing.
  if (!fallback_card.empty() || !fallback_name.empty()) out.push_back({std::nullopt, fallback_name, fallback_card});
  return out;
}

// Strips blanks first, including the three-byte ideographic space, so "二 级" is read as "二级". It
// then tries three tests from loose to strict: a grade phrase anywhere, the whole text being a
// bare grade, and a lone digit 1 or 2.
bool is_severe_disability(std::string_view level) {
  std::string s;
  for (size_t i = 0; i < level.size();) {
    unsigned char ch = static_cast<unsigned char>(level[i]);
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
      ++i;
    } else if (level.substr(i, 3) == "\u3000") {
      i += 3;
    } else {
      s += level[i++];
    }
  }
  if (s.empty()) return false;
  static const char* contained[] = {"一级", "二级", "1级", "2级", "一等", "二等", "壹级", "贰级", "Ⅰ级", "Ⅱ级"};
  for (const char* w : contained)
    if (s.find(w) != std::string::npos) return true;
  // Bare characters must be the whole text, because 一 or 二 inside a longer text need not be a
  // grade.
  static const char* exact[] = {"一", "二", "1", "2", "Ⅰ", "Ⅱ", "I", "II"};
  for (const char* w : exact)
    if (s == w) return true;
  // Finds a grade digit that ends a longer text: "肢体2" counts, as the byte before 2 is no digit.
  // "残疾12" does not, since 2 follows a digit and 1 is followed by neither the end nor 级.
  for (size_t i = 0; i < s.size(); ++i) {
    if ((s[i] == '1' || s[i] == '2') && !digit_before(s, i) &&
        (i + 1 == s.size() || std::string_view(s).substr(i + 1, 3) == "级"))
      return true;
  }
  return false;
}

// Works out label, category, amount, unit and start date for the type, then inserts one row for
// each person who has no open one yet. Running it again with the same row therefore adds no
// duplicates. A severe disability adds the nursing and living rows in a second pass.
void open_from_row(db::Connection& c, const std::string& type, const json& row, const std::string& source_ref) {
  std::string label = default_label(type), unit = default_unit(type), category;
  json amount = nullptr;
  json start = read_date(at(row, "start_date"));
  const std::optional<long long> year = year_of(row);
  // A zero or unreadable amount is stored as null, so the row shows no amount rather than 0.
  auto money = [&](const char* key) {
    double d = num::money(read_number(at(row, key)));
    return d == 0 ? json(nullptr) : json(d);
  };
  // Takes the first key that holds a readable date and otherwise falls back to the row's
  // start_date, which may itself be null until today is filled in below.
  auto date_or = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      json d = read_date(at(row, k));
      if (!d.is_null()) return d;
    }
    return start;
  };
  if (type == "dibao") {
    category = text_at(row, "category");
    amount = money("monthly_amount");
    unit = "元/月";
  } else if (type == "tekun") {
    category = text_at(row, "support_type");
    amount = money("monthly_amount");
    unit = "元/月";
  } else if (type == "farm_subsidy") {
    category = (year ? std::to_string(*year) : "") + "年度种田补贴";
    amount = money("subsidy_amount");
    unit = "元/年";
    // A farm subsidy starts on the first day of its year: 2024 gives the start 2024-01-01 and the
    // category "2024年度种田补贴". The range test keeps the year within four digits; outside it, the
    // row's own start_date stands.
    if (year && *year >= 1 && *year <= 9999) start = Date{static_cast<int>(*year), 1, 1}.iso();
  } else if (type == "veteran") {
    category = first_text(row, {"military_type", "rank_title"});
    start = date_or({"discharge_date", "enlist_date"});
  } else if (type == "disabled") {
    std::vector<std::string> parts;
    for (const char* k : {"disability_type", "disability_level"})
      if (auto s = text_at(row, k); !s.empty()) parts.push_back(s);
    category = text::join(parts, " ");
  } else if (type == "party") {
    category = text_at(row, "party_status");
    if (category.empty()) category = "正式党员";
    // For party members the label repeats the status, so it has to be set after the default 正式党员
    // has been filled in.
    label = category;
    start = date_or({"join_date"});
  } else if (type == "head_card") {
    category = first_text(row, {"card_no", "bank_account"});
    label = "一卡通（银行账号）";
  }
  // Today comes last, once each type has had its chance to supply a date.
  if (start.is_null()) start = clock::today().iso();

  std::optional<long long> household;
  const auto people = people_of(c, type, row, household);
  const std::string insert =
      "INSERT INTO resident_benefits (resident_id, household_id, id_card, name, benefit_type, benefit_label, category, "
      "amount, unit, start_date, end_date, year, source, source_ref, remark) "
      "VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,NULL,%s,'import',%s,%s)";
  // For the household types each person gets the full amount on their row; it is not divided among
  // the members.
  for (const auto& p : people) {
    // Somebody known only by name cannot be recognised in a later run, so no row is opened, and
    // has_open is kept from searching with an empty number.
    if (!p.resident_id && p.id_card.empty()) continue;
    if (has_open(c, type, p, year)) continue;
    c.exec(insert, {id_or_null(p.resident_id), id_or_null(household), p.id_card, p.name, type, label, category, amount,
                    unit, start, id_or_null(year), source_ref, text_at(row, "remark")});
  }
  // This test stands outside the loop above, so a person whose disabled row was already open still
  // gets missing subsidy rows.
  if (type != "disabled" || !is_severe_disability(text_at(row, "disability_level"))) return;
  const std::string level = text_at(row, "disability_level");
  struct Sub {
    const char *type, *label, *key;
  } subs[] = {{"disabled_nursing", "护理补贴", "nursing_amount"}, {"disabled_living", "生活补贴", "living_amount"}};
  for (const auto& s : subs) {
    for (const auto& p : people) {
      if (!p.resident_id && p.id_card.empty()) continue;
      // Subsidy rows are stored without a year, so the test ignores the year as well; passing one
      // would miss them and open a second row.
      if (has_open(c, s.type, p, std::nullopt)) continue;
      c.exec(insert, {id_or_null(p.resident_id), id_or_null(household), p.id_card, p.name, s.type, s.label, level,
                      num::money(read_number(at(row, s.key))), "元/月", start, nullptr, source_ref, ""});
    }
  }
}

// Builds the keys that uncovered compares with, so both must prefer the number over the resident
// id and append the year alike. Resident 12 without a number gives "r:12", or "r:12|2024" with a
// year. Pass the same year to both, or no key matches and rows that should be kept are listed for
// closing.
std::vector<std::string> row_keys(db::Connection& c, const std::string& type, const json& row,
                                  std::optional<long long> year) {
  // people_of needs somewhere to put the household, but the keys do not use it.
  std::optional<long long> household;
  std::vector<std::string> out;
  for (const auto& p : people_of(c, type, row, household)) {
    std::string key = !p.id_card.empty() ? p.id_card : p.resident_id ? "r:" + std::to_string(*p.resident_id) : "";
    if (key.empty()) continue;
    out.push_back(year ? key + "|" + std::to_string(*year) : key);
  }
  return out;
}

// Rebuilds the key of each open row from its stored columns and returns the ids missing from keep.
// An empty keep set therefore selects all open rows of the type and year.
std::vector<long long> uncovered(db::Connection& c, const std::string& type, std::optional<long long> year,
                                 const std::set<std::string>& keep) {
  std::string sql = "SELECT id, resident_id, id_card FROM resident_benefits WHERE benefit_type=%s AND end_date IS NULL";
  db::Args args{type};
  if (year) {
    sql += " AND year=%s";
    args.push_back(*year);
  }
  std::vector<long long> out;
  for (const auto& r : c.query(sql + " ORDER BY id", args)) {
    std::string key = text_at(r, "id_card");
    if (key.empty()) key = "r:" + text_at(r, "resident_id");
    if (year) key += "|" + std::to_string(*year);
    if (!keep.count(key)) out.push_back(r["id"].get<long long>());
  }
  return out;
}

void close_uncovered(db::Connection& c, const std::string& type, std::optional<long long> year,
                     const std::set<std::string>& keep) {
  end_rows(c, uncovered(c, type, year, keep));
}

// Uses just one link, the strongest the row has: when a resident id is present, rows stored only
// under the number are not looked for. Without a usable link it returns nothing, so a bare
// register row cannot match everybody's benefits.
std::vector<long long> open_for_register_row(db::Connection& c, const std::vector<std::string>& types,
                                             const json& row, bool by_household) {
  if (types.empty()) return {};
  std::string where;
  db::Args args;
  // The types are added before the link value, because the IN list stands ahead of the link
  // condition in the SQL.
  for (const auto& t : types) args.push_back(t);
  const std::string card = text_at(row, "id_card");
  if (auto rid = id_at(row, "resident_id"); rid && *rid > 0) {
    where = "resident_id=%s";
    args.push_back(*rid);
  } else if (!card.empty()) {
    where = "id_card=%s";
    args.push_back(at(row, "id_card"));
  } else if (auto hid = id_at(row, "household_id"); by_household && hid && *hid > 0) {
    where = "household_id=%s";
    args.push_back(*hid);
  } else {
    return {};
  }
  std::string marks;
  for (size_t i = 0; i < types.size(); ++i) marks += i ? ",%s" : "%s";
  std::vector<long long> out;
  for (const auto& r : c.query("SELECT id FROM resident_benefits WHERE end_date IS NULL AND benefit_type IN (" + marks +
                                   ") AND " + where + " ORDER BY id",
                               args))
    out.push_back(r["id"].get<long long>());
  return out;
}

void close_for_register_row(db::Connection& c, const std::vector<std::string>& types, const json& row,
                            bool by_household) {
  end_rows(c, open_for_register_row(c, types, row, by_household));
}

// Splits the ids into groups of 500 to limit the placeholders in one statement: 1200 ids run as
// 500, 500 and 200. An empty list runs nothing.
void end_rows(db::Connection& c, const std::vector<long long>& ids) {
  constexpr size_t kChunk = 500;
  const std::string today = clock::today().iso();
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    const size_t n = std::min(kChunk, ids.size() - i);
    db::Args args{today};
    args.insert(args.end(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    std::string marks;
    for (size_t k = 0; k < n; ++k) marks += k ? ",%s" : "%s";
    // The end_date IS NULL test keeps the earlier end date of a row that was closed in the
    // meantime.
    c.exec("UPDATE resident_benefits SET end_date=%s WHERE end_date IS NULL AND id IN (" + marks + ")", args);
  }
}

// Brings both subsidies in line with the level: a grade that is not severe ends the open rows, and
// a severe one updates the open row or inserts a new one. Unlike open_from_row, it rewrites an
// open row, so changed amounts and grades take effect.
void sync_disability_subsidies(db::Connection& c, std::optional<long long> resident_id, const std::string& name,
                               const std::string& id_card, std::optional<long long> household_id,
                               const std::string& level, double nursing_amount, double living_amount,
                               const std::string& source_ref) {
  const bool severe = is_severe_disability(level);
  const std::string today = clock::today().iso();
  const json hid = household_id && *household_id > 0 ? json(*household_id) : json(nullptr);
  struct Sub {
    const char* type;
    const char* label;
    double amount;
  } subs[] = {{"disabled_nursing", "护理补贴", num::money(nursing_amount)},
              {"disabled_living", "生活补贴", num::money(living_amount)}};
  for (const auto& s : subs) {
    std::string where;
    db::Args args{s.type};
    if (resident_id && *resident_id > 0) {
      where = "resident_id=%s";
      args.push_back(*resident_id);
    } else if (!text::strip(id_card).empty()) {
      where = "id_card=%s";
      args.push_back(id_card);
    } else {
      // Without a resident id or number no person can be matched, so nothing is read or written.
      continue;
    }
    auto open = c.query(
        "SELECT id, household_id FROM resident_benefits WHERE benefit_type=%s AND end_date IS NULL AND " + where +
            " ORDER BY id",
        args);
    // An empty level counts as not severe too, so clearing the grade ends both subsidies today.
    if (!severe) {
      for (const auto& r : open) c.exec("UPDATE resident_benefits SET end_date=%s WHERE id=%s", {today, r["id"]});
      continue;
    }
    // Only the open row with the lowest id is updated, and its start date is left alone, so the
    // benefit keeps its original beginning. Without a new household the stored one is kept.
    if (!open.empty()) {
      c.exec(
          "UPDATE resident_benefits SET benefit_label=%s, category=%s, amount=%s, unit=%s, household_id=%s, name=%s, "
          "id_card=%s, source_ref=%s WHERE id=%s",
          {s.label, text::strip(level), s.amount, "元/月", hid.is_null() ? open[0]["household_id"] : hid, name, id_card,
           source_ref, open[0]["id"]});
    } else {
      // A new row starts today and is marked 'system', which sets it apart from imported and
      // manual ones.
      c.exec(
          "INSERT INTO resident_benefits (resident_id, household_id, id_card, name, benefit_type, benefit_label, "
          "category, amount, unit, start_date, end_date, year, source, source_ref, remark) "
          "VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,NULL,NULL,%s,%s,%s)",
          {resident_id && *resident_id > 0 ? json(*resident_id) : json(nullptr), hid, id_card, name, s.type, s.label,
           text::strip(level), s.amount, "元/月", today, "system", source_ref, ""});
    }
  }
}

// Can be run repeatedly, since register rows whose person already has an open benefit are passed
// over. The table names come from the fixed list here, which is why they may be joined into the
// SQL.
long long backfill(db::Connection& c) {
  static const std::pair<const char*, const char*> registers[] = {
      {"dibao_households", "dibao"}, {"tekun_households", "tekun"}, {"veterans", "veteran"},
      {"disabled_persons", "disabled"}, {"party_members", "party"}, {"farm_subsidies", "farm_subsidy"},
      {"head_onecards", "head_card"}};
  long long created = 0;
  for (const auto& [table, type] : registers) {
    for (auto& row : c.query(std::string("SELECT * FROM ") + table + " ORDER BY id")) {
      // Values other than numbers and nulls are turned into text first, so that dates reach the
      // readers in the same form as in an imported row.
      for (auto& [k, v] : row.items())
        if (!v.is_number() && !v.is_null()) v = text_form(v);
      ResolvedPerson p = resolve_resident(c, row);
      if (!p.resident_id && p.id_card.empty()) continue;
      // The test looks at the one person the register row itself resolves to; for dibao and tekun,
      // an open row of that person passes over the whole register row.
      if (has_open(c, type, p, year_of(row))) continue;
      // The source_ref names the register and its row, for example "veterans:15", so a benefit can
      // be traced back to its origin.
      open_from_row(c, type, row, std::string(table) + ":" + text_at(row, "id"));
      // Counts register rows, not benefits: a dibao household with four members adds four rows but
      // counts once.
      ++created;
    }
  }
  return created;
}

}  // namespace velso::api::benefits
