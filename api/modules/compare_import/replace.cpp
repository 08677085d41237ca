// The replacement of a whole kind: benefits no longer covered closed, the
// stored rows deleted, each file row normalised, checked, inserted and its
// benefits opened; a row's failure is reported and the next row goes on.
#include "api/export/columns.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/modules/compare_import/compare_import.hpp"
#include "api/modules/party.hpp"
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
  return key;
}

// The villager group of exactly that name, or a new one (name and code).
std::optional<long long> group_for(db::Connection& c, const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (text::utf8_length(name) > 64) throw RowError("村民小组超过 64 个字符");
  if (auto g = c.one("SELECT id FROM village_groups WHERE name=%s ORDER BY id LIMIT 1", {name}))
    return (*g)["id"].get<long long>();
  return c.exec("INSERT INTO village_groups (name, code, sort_order) VALUES (%s,%s,0)", {name, text::utf8_prefix(name, 32)})
      .lastrowid;
}

// The household of a resident row: found (moved into the row's group), or
// created from the household number.
json household_for(db::Connection& c, const json& row) {
  const auto group = group_for(c, text_at(row, "group_name"));
  if (auto hid = benefits::resolve_household(c, row)) {
    if (group) {
      auto h = c.one("SELECT group_id FROM households WHERE id=%s", {*hid});
      if (h && (!(*h)["group_id"].is_number() || (*h)["group_id"].get<long long>() != *group))
        c.exec("UPDATE households SET group_id=%s WHERE id=%s", {*group, *hid});
    }
    return *hid;
  }
  const std::string no = text_at(row, "household_no");
  if (no.empty()) return nullptr;
  if (text::utf8_length(no) > 64) throw RowError("户号超过 64 个字符");
  std::string head = text_at(row, "name");
  if (head.empty()) head = text_at(row, "head_name");
  if (head.empty()) head = no;
  return c.exec("INSERT INTO households (household_no, head_name, group_id, remark) VALUES (%s,%s,%s,'')",
                {no, text::utf8_prefix(head, 64), group ? json(*group) : json(nullptr)})
      .lastrowid;
}

bool person_kind(const ImportKind& k) {
  return k.kind == "veterans" || k.kind == "party_members" || k.kind == "disabled_persons";
}

// The row's values as inserted (see the kind's rules), after its checks.
json normalise(db::Connection& c, const ImportKind& k, const FileRow& file_row) {
  json row = json::object();
  for (const auto& [key, v] : file_row) row[key] = v;
  bool matched = false;
  if (person_kind(k) || k.kind == "residents") {
    auto p = benefits::resolve_resident(c, row);
    if (p.resident_id) {
      matched = true;
      row["resident_id"] = *p.resident_id;
      if (text_at(row, "name").empty()) row["name"] = p.name;
      if (text_at(row, "id_card").empty()) row["id_card"] = p.id_card;
    }
    if (person_kind(k) && text_at(row, "name").empty()) throw RowError("缺少姓名，且无法从身份证匹配居民");
  }
  if (k.kind == "dibao_households" || k.kind == "tekun_households" || k.kind == "farm_subsidies" ||
      k.kind == "head_onecards") {
    if (auto hid = benefits::resolve_household(c, row)) row["household_id"] = *hid;
  }
  if (k.kind == "households") {
    if (auto g = group_for(c, text_at(row, "group_name"))) row["group_id"] = *g;
    for (const char* f : {"is_vacant", "is_separated"}) row[f] = sheets::yes_no(text_at(row, f));
  }
  if (k.kind == "party_members") {
    row["party_status"] = party_status_of(text_at(row, "party_status"));
    if (std::string branch = text_at(row, "party_branch"); !branch.empty()) {
      auto b = party::resolve_branch(c, nullptr, branch);
      if (b.id) row["party_branch_id"] = *b.id;
    }
  }
  if (k.kind == "veterans") row["service_status"] = special::normalize_veteran_status(text_at(row, "service_status"));
  if (k.kind == "head_onecards") {
    std::string account = text_at(row, "card_no");
    if (account.empty()) account = text_at(row, "bank_account");
    row["card_no"] = row["bank_account"] = account;
    row["status"] = onecard_status_of(text_at(row, "status"));
  }
  if (k.kind == "residents") {
    row["gender"] = sheets::gender_of(text_at(row, "gender"));
    row["life_status"] = sheets::life_status_of(text_at(row, "life_status"));
    row["household_id"] = household_for(c, row);
  }
  static const std::set<std::string> amounts = {"monthly_amount", "subsidy_amount", "nursing_amount", "living_amount"};
  static const std::set<std::string> areas = {"land_area", "plant_area", "early_rice", "middle_rice", "late_rice",
                                              "ratoon_rice"};
  static const std::set<std::string> integers = {"member_count", "year",          "house_id", "household_id",
                                                 "resident_id",  "party_branch_id", "group_id"};
  for (auto& [key, v] : row.items()) {
    if (text::ends_with(key, "date")) {
      v = benefits::read_date(v);
    } else if (amounts.count(key)) {
      v = num::money(benefits::read_number(v));
    } else if (areas.count(key)) {
      v = num::area(benefits::read_number(v));
    } else if (integers.count(key)) {
      long long n = benefits::read_integer(v);
      v = n == 0 && text::ends_with(key, "_id") ? json(nullptr) : json(n);
    }
  }
  if (k.kind == "residents" && text_at(row, "name").empty()) throw RowError("缺少姓名");
  if (person_kind(k) && !matched && (text_at(row, "name").empty() || text_at(row, "id_card").empty()))
    throw RowError("缺少姓名或身份证，且未匹配到居民");
  if (k.kind == "houses" && text_at(row, "building").empty() && text_at(row, "address").empty())
    throw RowError("楼栋或地址至少填一项");
  if (k.kind == "households" && text_at(row, "head_name").empty()) throw RowError("缺少户主姓名");
  return row;
}

long long insert(db::Connection& c, const ImportKind& k, const json& row) {
  std::vector<std::string> cols;
  db::Args args;
  for (const auto& col : k.insert_columns) {
    auto it = row.find(col);
    const bool always = col == "name" || col == "head_name" || col == "household_name";
    if (it == row.end() && !always) continue;
    json v = it == row.end() ? json(nullptr) : *it;
    // A text past its column's width, a number past its column's range.
    if (const schema::Column* declared = schema::find_column(k.table, col))
      if (auto misfit = schema::misfit(*declared, v)) throw RowError(header_of(k, col) + misfit->why);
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

// Schema steps first: on MySQL they commit on their own, so none may come
// after the first write.
void prepare_schema(db::Connection& c, const ImportKind& k) {
  if (k.kind == "households") households::ensure_land_area_column(c);
  if (k.kind == "party_members") party::ensure_party_tables(c);
  if (k.kind == "veterans") special::ensure_veteran_status_column(c);
}

}  // namespace

std::set<long long> benefits_to_end(db::Connection& c, const ImportKind& k, const FileRows& f,
                                    const std::vector<long long>& years) {
  std::set<long long> out;
  if (!k.benefit_type.empty()) {
    std::set<std::string> keep;
    for (const auto& fr : f.rows) {
      json row = json::object();
      for (const auto& [key, v] : fr) row[key] = v;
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

ReplaceResult replace(db::Connection& c, const ImportKind& k, const FileRows& f, const std::vector<long long>& years) {
  ReplaceResult out;
  prepare_schema(c, k);
  const std::set<long long> ending = benefits_to_end(c, k, f, years);
  benefits::end_rows(c, {ending.begin(), ending.end()});
  out.deleted = delete_stored(c, k, years);
  for (size_t i = 0; i < f.rows.size(); ++i) {
    try {
      if (f.inexact[i].count("id_card")) throw RowError("身份证号被存成了数字，末几位已丢失，请把该列设为文本后重填");
      json row = normalise(c, k, f.rows[i]);
      long long id = insert(c, k, row);
      ++out.created;
      if (!k.benefit_type.empty()) {
        row["id"] = id;
        benefits::open_from_row(c, k.benefit_type, row, k.table + ":" + std::to_string(id));
      }
    } catch (const HttpError& e) {
      out.errors.push_back("第" + std::to_string(i + 1) + "行：" +
                           (e.detail.is_string() ? e.detail.get<std::string>() : e.detail.dump()));
    } catch (const std::exception& e) {
      out.errors.push_back("第" + std::to_string(i + 1) + "行：" + e.what());
    }
  }
  return out;
}

}  // namespace velso::api::compare_import
