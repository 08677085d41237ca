// The normalising of file rows (their links resolved, their values read as
// stored, their checks) and the replacement of a whole kind: every row
// normalised, then benefits no longer covered closed, the stored rows
// deleted, each row inserted and its benefits opened; all or nothing.
#include "api/db/savepoint.hpp"
#include "api/export/columns.hpp"
#include "api/export/links.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/modules/compare_import/compare_import.hpp"
#include "api/modules/onecards/onecards.hpp"
#include "api/modules/party.hpp"
#include "api/registry/doorplate.hpp"
#include "api/registry/households.hpp"
#include "api/registry/special.hpp"
#include "api/schema/columns.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::api::compare_import {

namespace {

struct RowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using benefits::text_at;

std::string header_of(const ImportKind& k, const std::string& key) {
  for (const auto& c : k.template_columns)
    if (key == c.key) return c.header;
  for (const auto& c : k.export_columns)
    if (key == c.key) return c.header;
  return key;
}

// The villager group of exactly that name, or a new one (name and code);
// a comparison (dry) makes none and gives the new one as none.
std::optional<long long> group_for(db::Connection& c, const std::string& name, bool dry) {
  if (name.empty()) return std::nullopt;
  if (text::utf8_length(name) > 64) throw RowError("村民小组超过 64 个字符");
  if (auto g = c.one("SELECT id FROM village_groups WHERE name=%s ORDER BY id LIMIT 1", {name}))
    return (*g)["id"].get<long long>();
  if (dry) return std::nullopt;
  return c.exec("INSERT INTO village_groups (name, code, sort_order) VALUES (%s,%s,0)", {name, text::utf8_prefix(name, 32)})
      .lastrowid;
}

bool person_kind(const ImportKind& k) {
  return k.kind == "veterans" || k.kind == "party_members" || k.kind == "disabled_persons";
}
bool household_kind(const ImportKind& k) {
  return k.kind == "dibao_households" || k.kind == "tekun_households" || k.kind == "farm_subsidies" ||
         k.kind == "head_onecards";
}

// The resident a row names: the one of its ID-card number first; its
// resident_id only when that resident is not in the recycle bin and carries
// the row's number (an empty one when the row has none).
std::optional<db::Row> named_resident(db::Connection& c, const json& row) {
  const std::string card = text_at(row, "id_card");
  if (!card.empty())
    if (auto r = c.one("SELECT id, name, id_card FROM residents WHERE id_card=%s AND deleted_at IS NULL ORDER BY id "
                       "LIMIT 1",
                       {card}))
      return r;
  if (long long rid = benefits::read_integer(row.value("resident_id", json(nullptr)))) {
    auto r = c.one("SELECT id, name, id_card FROM residents WHERE id=%s AND deleted_at IS NULL", {rid});
    // Without a number the name must agree too: in another database the id names another person.
    std::string name = text_at(row, "name");
    if (name.empty()) name = text_at(row, "head_name");
    if (r && text::strip(db::text_of(*r, "id_card")) == card &&
        (!card.empty() || name.empty() || text::strip(db::text_of(*r, "name")) == name))
      return r;
  }
  return std::nullopt;
}

// The household in the recycle bin that a row's number (else, without a
// number column or cell, its id) names when no other household does: the
// row of a household binned without its residents keeps it.
std::optional<long long> binned_household(db::Connection& c, const std::string& no, const std::string& id_text,
                                          bool has_number_column) {
  const auto id = sheets::id_cell(id_text);
  std::optional<db::Row> h;
  if (!no.empty())
    h = c.one("SELECT id FROM households WHERE household_no=%s AND deleted_at IS NOT NULL "
              "ORDER BY CASE WHEN id=%s THEN 0 ELSE 1 END, id LIMIT 1",
              {no, id ? json(*id) : json(nullptr)});
  else if (id)
    h = c.one("SELECT id, household_no FROM households WHERE id=%s AND deleted_at IS NOT NULL", {*id});
  if (!h || (no.empty() && has_number_column && !text::strip(db::text_of(*h, "household_no")).empty()))
    return std::nullopt;
  return (*h)["id"].get<long long>();
}

// The household of a register row: the one its number or id names (see
// sheets::named_household, then binned_household), else the household of
// the resident of its ID-card number; a number or id that names none
// refuses the row.
std::optional<long long> register_household(db::Connection& c, const json& row, bool has_number_column) {
  const std::string no = text_at(row, "household_no"), id = text_at(row, "household_id");
  if (!no.empty() || sheets::id_cell(id)) {
    sheets::HouseholdNamed named = sheets::named_household(c, no, id, has_number_column);
    if (named.found) return (*named.found)["id"].get<long long>();
    if (auto binned = binned_household(c, no, id, has_number_column)) return binned;
    throw RowError(named.missed);
  }
  const std::string card = text_at(row, "id_card");
  if (card.empty()) return std::nullopt;
  if (auto r = c.one("SELECT household_id FROM residents WHERE id_card=%s AND deleted_at IS NULL AND household_id IS "
                     "NOT NULL ORDER BY id LIMIT 1",
                     {card}))
    return (*r)["household_id"].get<long long>();
  return std::nullopt;
}

}  // namespace

// What the rows of one file share while they are normalised.
struct Normaliser::Shared {
  bool has_number_column = false;
  std::optional<sheets::HouseIndex> houses;
  bool houses_by_key = false;
  std::set<std::string> new_numbers;  // households a comparison would create
  std::map<std::string, size_t> first_row;  // a resident's ID-card number or a household's number → its first row
};

Normaliser::Normaliser(db::Connection& c, const ImportKind& k, const FileRows& f, bool dry)
    : c_(c), k_(k), f_(f), dry_(dry), shared_(std::make_unique<Shared>()) {
  shared_->has_number_column =
      std::find(f.present.begin(), f.present.end(), "household_no") != f.present.end();
  if (k.kind == "households") {
    shared_->houses.emplace(c);
    shared_->houses_by_key = sheets::names_houses_by_key(f.present);
  }
}

Normaliser::~Normaliser() = default;

// The household of a resident row: the one its number or id names (moved
// into the row's group), or a new one of its number; an id that names none
// refuses the row.
json Normaliser::resident_household(const json& row) {
  const auto group = group_for(c_, text_at(row, "group_name"), dry_);
  const std::string no = text_at(row, "household_no"), id = text_at(row, "household_id");
  if (no.empty() && !sheets::id_cell(id)) return nullptr;
  if (dry_ && shared_->new_numbers.count(no)) return nullptr;
  sheets::HouseholdNamed named = sheets::named_household(c_, no, id, shared_->has_number_column);
  if (named.found) {
    const json& now = (*named.found)["group_id"];
    if (!dry_ && group && (!now.is_number() || now.get<long long>() != *group))
      c_.exec("UPDATE households SET group_id=%s WHERE id=%s", {*group, (*named.found)["id"]});
    return (*named.found)["id"];
  }
  if (no.empty()) throw RowError(named.missed);
  if (text::utf8_length(no) > 64) throw RowError("户号超过 64 个字符");
  if (dry_) {
    shared_->new_numbers.insert(no);
    return nullptr;
  }
  std::string head = text_at(row, "name");
  if (head.empty()) head = text_at(row, "head_name");
  if (head.empty()) head = no;
  return c_.exec("INSERT INTO households (household_no, head_name, group_id, remark) VALUES (%s,%s,%s,'')",
                 {no, text::utf8_prefix(head, 64), group ? json(*group) : json(nullptr)})
      .lastrowid;
}

json Normaliser::row(size_t i) {
  const FileRow& file_row = f_.rows[i];
  for (const auto& key : f_.inexact[i])
    if (sheets::is_digit_string_column(key)) throw RowError(sheets::cut_number_refusal(header_of(k_, key)));
  for (const auto& [key, v] : file_row)
    if (sheets::is_masked_number(key, v)) throw RowError(sheets::masked_number_refusal(header_of(k_, key)));
  // One resident or household a number: a second row of it would store a second record.
  const char* unique = k_.kind == "residents" ? "id_card" : k_.kind == "households" ? "household_no" : nullptr;
  if (unique)
    if (auto it = file_row.find(unique); it != file_row.end() && !it->second.empty()) {
      auto [first, fresh] = shared_->first_row.emplace(it->second, i);
      if (!fresh && first->second != i)
        throw RowError(header_of(k_, unique) + " " + it->second + " 与第" + std::to_string(first->second + 1) + "行重复");
    }
  json row = json::object();
  for (const auto& [key, v] : file_row) row[key] = v;
  bool matched = false;
  if (person_kind(k_) || k_.kind == "residents" || k_.kind == "head_onecards") {
    auto p = named_resident(c_, row);
    // A card keeps its resident in the recycle bin, of the card's number.
    if (!p && k_.kind == "head_onecards")
      if (long long rid = benefits::read_integer(row.value("resident_id", json(nullptr))))
        if (auto r = c_.one("SELECT id, name, id_card FROM residents WHERE id=%s AND deleted_at IS NOT NULL", {rid});
            r && text::strip(db::text_of(*r, "id_card")) == text_at(row, "id_card"))
          p = std::move(r);
    row["resident_id"] = p ? (*p)["id"] : json(nullptr);
    if (p) {
      matched = true;
      if (text_at(row, "name").empty() && k_.kind != "head_onecards") row["name"] = (*p)["name"];
      if (text_at(row, "id_card").empty()) row["id_card"] = (*p)["id_card"];
    }
    if (person_kind(k_) && text_at(row, "name").empty()) throw RowError("缺少姓名，且无法从身份证匹配居民");
  }
  if (household_kind(k_)) {
    auto hid = register_household(c_, row, shared_->has_number_column);
    row["household_id"] = hid ? json(*hid) : json(nullptr);
    // A card without an ID-card number: the one resident of its name in its
    // household, unless the file says the card had none (an empty 居民ID).
    const auto cell = file_row.find("resident_id");
    const bool had_none = cell != file_row.end() && cell->second.empty();
    if (k_.kind == "head_onecards" && !matched && !had_none && hid && text_at(row, "id_card").empty() &&
        !text_at(row, "head_name").empty()) {
      auto found = c_.query("SELECT id FROM residents WHERE household_id=%s AND name=%s AND deleted_at IS NULL "
                            "ORDER BY id LIMIT 2",
                            {*hid, text_at(row, "head_name")});
      if (found.size() == 1) row["resident_id"] = found[0]["id"];
    }
  }
  if (k_.kind == "houses" && (row.contains("lat") || row.contains("lng"))) {
    auto point = sheets::map_point(text_at(row, "lat"), text_at(row, "lng"));
    if (!point) throw RowError("经纬度无效：" + text_at(row, "lat") + "," + text_at(row, "lng"));
    row["lat"] = point->lat;
    row["lng"] = point->lng;
  }
  if (k_.kind == "households") {
    if (auto g = group_for(c_, text_at(row, "group_name"), dry_)) row["group_id"] = *g;
    for (const char* f : {"is_vacant", "is_separated"}) row[f] = sheets::yes_no(text_at(row, f));
    sheets::HouseNamed house = shared_->houses->house_of(file_row, shared_->houses_by_key);
    if (!house.missed.empty()) throw RowError(house.missed);
    row["house_id"] = house.id;
    for (auto& [key, v] : shared_->houses->key_of(house.id)) row[key] = v;
  }
  if (k_.kind == "party_members") {
    row["party_status"] = party_status_of(text_at(row, "party_status"));
    if (std::string branch = text_at(row, "party_branch"); !branch.empty() && !dry_) {
      auto b = party::resolve_branch(c_, nullptr, branch);
      if (b.id) row["party_branch_id"] = *b.id;
    }
  }
  if (k_.kind == "veterans") row["service_status"] = special::normalize_veteran_status(text_at(row, "service_status"));
  if (k_.kind == "head_onecards") {
    std::string account = text_at(row, "card_no");
    if (account.empty()) account = text_at(row, "bank_account");
    row["card_no"] = row["bank_account"] = account;
    row["status"] = onecard_status_of(text_at(row, "status"));
  }
  if (k_.kind == "residents") {
    row["gender"] = sheets::gender_of(text_at(row, "gender"));
    row["life_status"] = sheets::life_status_of(text_at(row, "life_status"));
    row["household_id"] = resident_household(row);
    row["last_household_id"] = nullptr;
    if (const std::string last = text_at(row, "last_household_no"); !last.empty()) {
      sheets::HouseholdNamed named = sheets::named_household(c_, last, "", true);
      if (named.found)
        row["last_household_id"] = (*named.found)["id"];
      else if (auto binned = binned_household(c_, last, "", true))
        row["last_household_id"] = *binned;
    }
  }
  static const std::set<std::string> integers = {"member_count", "year",          "house_id", "household_id",
                                                 "resident_id",  "party_branch_id", "group_id", "last_household_id"};
  for (auto& [key, v] : row.items()) {
    if (text::ends_with(key, "date")) {
      // The plain import's reader: a date it cannot read refuses the row.
      v = sheets::date_value(benefits::text_form(v), header_of(k_, key).c_str());
    } else if (is_amount(key)) {
      v = num::money(benefits::read_number(v));
    } else if (is_area(key)) {
      v = num::area(benefits::read_number(v));
    } else if (integers.count(key)) {
      long long n = benefits::read_integer(v);
      v = n == 0 && text::ends_with(key, "_id") ? json(nullptr) : json(n);
    }
  }
  if (k_.kind == "residents" && text_at(row, "name").empty()) throw RowError("缺少姓名");
  if (person_kind(k_) && !matched && (text_at(row, "name").empty() || text_at(row, "id_card").empty()))
    throw RowError("缺少姓名或身份证，且未匹配到居民");
  if (k_.kind == "houses" && text_at(row, "building").empty() && text_at(row, "address").empty())
    throw RowError("楼栋或地址至少填一项");
  if (k_.kind == "households" && text_at(row, "head_name").empty()) throw RowError("缺少户主姓名");
  check_widths(row);
  return row;
}

// A text past its column's width, a number past its column's range.
void Normaliser::check_widths(const json& row) const {
  for (const auto& col : k_.insert_columns) {
    auto it = row.find(col);
    if (it == row.end()) continue;
    if (const schema::Column* declared = schema::find_column(k_.table, col))
      if (auto misfit = schema::misfit(*declared, *it)) throw RowError(header_of(k_, col) + misfit->why);
  }
}

namespace {

long long insert(db::Connection& c, const ImportKind& k, const json& row) {
  std::vector<std::string> cols;
  db::Args args;
  for (const auto& col : k.insert_columns) {
    auto it = row.find(col);
    const bool always = col == "name" || col == "head_name" || col == "household_name";
    if (it == row.end() && !always) continue;
    json v = it == row.end() ? json(nullptr) : *it;
    cols.push_back(col);
    args.push_back(std::move(v));
  }
  return c.exec("INSERT INTO " + k.table + " (" + text::join(cols, ", ") + ") VALUES (" +
                    text::join(std::vector<std::string>(cols.size(), "%s"), ",") + ")",
                args)
      .lastrowid;
}

// The open benefits of every row of a register that is about to go.
void register_benefits(db::Connection& c, const std::string& table, const std::vector<std::string>& types,
                       bool by_household, std::set<long long>& out) {
  for (const auto& r : c.query("SELECT * FROM " + table))
    for (long long id : benefits::open_for_register_row(c, types, r, by_household)) out.insert(id);
}

long long delete_stored(db::Connection& c, const ImportKind& k, const std::vector<long long>& years) {
  if (k.kind == "farm_subsidies") {
    long long n = 0;
    for (long long y : years) n += c.exec("DELETE FROM farm_subsidies WHERE year=%s", {y}).rowcount;
    return n;
  }
  if (k.kind == "residents") {
    for (const char* t : {"veterans", "party_members", "disabled_persons"}) c.exec(std::string("DELETE FROM ") + t);
  } else if (k.kind == "households") {
    for (const char* t : {"dibao_households", "tekun_households", "head_onecards"}) c.exec(std::string("DELETE FROM ") + t);
    c.exec("UPDATE residents SET household_id=NULL WHERE household_id IS NOT NULL");
  } else if (k.kind == "houses") {
    c.exec("UPDATE households SET house_id=NULL WHERE house_id IS NOT NULL");
  }
  return c.exec("DELETE FROM " + k.table).rowcount;
}

}  // namespace

void prepare_schema(db::Connection& c, const ImportKind& k) {
  if (k.kind == "houses") registry::ensure_house_coordinates(c);
  if (k.kind == "households") households::ensure_land_area_column(c);
  if (k.kind == "party_members") party::ensure_party_tables(c);
  if (k.kind == "veterans") special::ensure_veteran_status_column(c);
  if (k.kind == "head_onecards") onecards::ensure_resident_column(c);
}

std::vector<std::string> claim_names(const ImportKind& k) {
  if (k.kind == "residents") return {"households", "residents"};
  return {k.table};
}

std::set<long long> benefits_to_end(db::Connection& c, const ImportKind& k, const std::vector<json>& rows,
                                    const std::vector<long long>& years) {
  std::set<long long> out;
  if (!k.benefit_type.empty()) {
    std::set<std::string> keep;
    for (const auto& row : rows) {
      if (row.is_null()) continue;  // a row refused
      std::optional<long long> year;
      if (k.scope_year) {
        long long y = benefits::read_integer(row.value("year", json(nullptr)));
        if (!y) continue;
        year = y;
      }
      for (auto& key : benefits::row_keys(c, k.benefit_type, row, year)) keep.insert(std::move(key));
    }
    auto add = [&](std::optional<long long> year) {
      for (long long id : benefits::uncovered(c, k.benefit_type, year, keep)) out.insert(id);
    };
    if (k.scope_year) {
      for (long long y : years) add(y);
    } else {
      add(std::nullopt);
    }
  }
  if (k.kind == "residents") {
    register_benefits(c, "veterans", {"veteran"}, false, out);
    register_benefits(c, "party_members", {"party"}, false, out);
    register_benefits(c, "disabled_persons", {"disabled", "disabled_nursing", "disabled_living"}, false, out);
  } else if (k.kind == "households") {
    register_benefits(c, "dibao_households", {"dibao"}, true, out);
    register_benefits(c, "tekun_households", {"tekun"}, true, out);
    register_benefits(c, "head_onecards", {"head_card"}, false, out);
  }
  return out;
}

std::string row_refusal(size_t i, const std::exception& e) {
  std::string why = e.what();
  if (const auto* h = dynamic_cast<const HttpError*>(&e)) why = h->detail.is_string() ? h->detail.get<std::string>() : h->detail.dump();
  return "第" + std::to_string(i + 1) + "行：" + why;
}

// Every row is normalised and checked before anything is deleted; a row
// the database refuses while it is written fails the whole unit too, so a
// replacement never deletes what it cannot write back.
ReplaceResult replace(db::Connection& c, const ImportKind& k, const FileRows& f, const std::vector<long long>& years) {
  for (const auto& name : claim_names(k)) c.claim(name);
  ReplaceResult out;
  Normaliser normaliser(c, k, f, false);
  std::vector<json> rows;
  rows.reserve(f.rows.size());
  for (size_t i = 0; i < f.rows.size(); ++i) {
    try {
      rows.push_back(normaliser.row(i));
    } catch (const db::Error&) {
      throw;
    } catch (const std::exception& e) {
      out.errors.push_back(row_refusal(i, e));
    }
  }
  if (!out.errors.empty()) throw Refused(std::move(out.errors));
  const std::set<long long> ending = benefits_to_end(c, k, rows, years);
  benefits::end_rows(c, {ending.begin(), ending.end()});
  out.deleted = delete_stored(c, k, years);
  for (size_t i = 0; i < rows.size(); ++i) {
    try {
      json& row = rows[i];
      long long id = insert(c, k, row);
      ++out.created;
      if (!k.benefit_type.empty()) {
        row["id"] = id;
        benefits::open_from_row(c, k.benefit_type, row, k.table + ":" + std::to_string(id));
      }
    } catch (const db::Error& e) {
      if (db::is_lock_failure(c, std::current_exception())) throw;
      out.errors.push_back(row_refusal(i, e));
    } catch (const std::exception& e) {
      out.errors.push_back(row_refusal(i, e));
    }
  }
  if (!out.errors.empty()) throw Refused(std::move(out.errors));
  return out;
}

}  // namespace velso::api::compare_import
