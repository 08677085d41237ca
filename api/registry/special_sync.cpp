// Writes that hang off the special registers: benefit rows ended or opened
// with a register row (through the benefits module), party-member preparation, the sync of a resident's
// person registers, and the tags of residents and households.
#include <set>

#include "api/core/services.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/modules/party.hpp"
#include "api/registry/special.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::api::special {

namespace {

std::string as_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string text_of(const json& obj, const char* key, const std::string& dflt = "") {
  auto it = obj.find(key);
  if (it == obj.end()) return dflt;
  return it->is_null() ? dflt : as_text(*it);
}

std::optional<long long> positive_id(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    long long n = v.get<long long>();
    if (n > 0) return n;
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 1 && d < 9e18) return static_cast<long long>(d);
  } else if (v.is_string()) {
    std::string s = text::strip(v.get<std::string>());
    if (text::is_ascii_digits(s) && s.size() < 19 && std::stoll(s) > 0) return std::stoll(s);
  }
  return std::nullopt;
}

std::optional<long long> id_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::nullopt : positive_id(*it);
}

// null / absent → nullopt; otherwise the truth of the value.
std::optional<bool> tri_flag(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    std::string s = text::to_lower_ascii(text::strip(it->get<std::string>()));
    if (s.empty()) return std::nullopt;
    return !(s == "false" || s == "0" || s == "no" || s == "off" || s == "n" || s == "f");
  }
  return std::nullopt;
}

json date_or_null(const json& obj, const char* key) {
  std::string s = text::strip(text_of(obj, key));
  return s.empty() ? json(nullptr) : json(s.substr(0, 10));
}

// An amount of the body in yuan, rounded to cents; 0 when empty or unreadable.
double money_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number()) return num::money(it->get<double>());
  std::string s = text::strip(as_text(*it));
  return s.empty() ? 0 : num::money(num::read_decimal(s).value_or(0));
}

std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",%s" : "%s";
  return s;
}

// Positive, distinct ids in their first order.
std::vector<long long> clean_ids(const std::vector<long long>& ids) {
  std::vector<long long> out;
  std::set<long long> seen;
  for (long long id : ids)
    if (id > 0 && seen.insert(id).second) out.push_back(id);
  return out;
}

constexpr size_t kChunk = 500;

template <class F>
void for_chunks(const std::vector<long long>& ids, F&& f) {
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    size_t n = std::min(kChunk, ids.size() - i);
    db::Args args(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    f(placeholders(n), args);
  }
}

// The resident's first row of a person register as a block says: removed
// (with its open benefits ended), updated or inserted.
void apply_block(db::Connection& c, const std::string& table, const std::vector<std::string>& benefit_types,
                 long long resident_id, bool keep, const json& values) {
  auto row = c.one("SELECT * FROM " + table + " WHERE resident_id=%s ORDER BY id LIMIT 1", {resident_id});
  if (!keep) {
    if (row) {
      benefits::close_for_register_row(c, benefit_types, *row, false);
      c.exec("DELETE FROM " + table + " WHERE id=%s", {(*row)["id"]});
    }
    return;
  }
  db::Args args;
  std::string cols;
  for (const auto& [k, v] : values.items()) {
    args.push_back(v);
    cols += (cols.empty() ? "" : ", ") + k;
  }
  if (row) {
    std::string sets;
    for (const auto& [k, v] : values.items()) sets += (sets.empty() ? "" : ", ") + k + "=%s";
    args.push_back((*row)["id"]);
    c.exec("UPDATE " + table + " SET " + sets + " WHERE id=%s", args);
  } else {
    args.insert(args.begin(), resident_id);
    c.exec("INSERT INTO " + table + " (resident_id, " + cols + ") VALUES (" + placeholders(args.size()) + ")", args);
  }
}

std::string join_tags(const std::vector<std::string>& tags) { return text::join(tags, "、"); }

}  // namespace

void end_open_benefits(db::Connection& c, const SpecialKind& kind, const db::Row& row) {
  benefits::close_for_register_row(c, kind.benefit_types, row, kind.link_column == "household_id");
}

void prepare_party_member(db::Connection& c, json& values) {
  party::ensure_party_tables(c);
  values["party_status"] = party::normalize_party_status(text_of(values, "party_status"));
  json branch_id = values.contains("party_branch_id") ? values["party_branch_id"] : json(nullptr);
  party::BranchRef b = party::resolve_branch(c, branch_id, text::strip(text_of(values, "party_branch")));
  if (!b.id) fail(400, "请选择所属党支部");
  values["party_branch_id"] = *b.id;
  values["party_branch"] = b.name;
}

void sync_person_registers(db::Connection& c, long long resident_id, const json& body) {
  const std::string name = text_of(body, "name");
  const std::string id_card = text_of(body, "id_card");
  const std::string phone = text_of(body, "phone");
  std::string gender = text_of(body, "gender");
  if (gender != "男" && gender != "女") gender = "未知";
  auto common = [&] { return json{{"name", name}, {"id_card", id_card}, {"phone", phone}, {"gender", gender}}; };
  ensure_veteran_status_column(c);

  if (auto flag = tri_flag(body, "is_veteran")) {
    json v = common();
    v["service_status"] = normalize_veteran_status(text_of(body, "veteran_service_status", "退役军人"));
    v["enlist_date"] = date_or_null(body, "veteran_enlist_date");
    v["discharge_date"] = date_or_null(body, "veteran_discharge_date");
    for (const char* k : {"military_type", "rank_title", "disability_level", "merit_info", "address", "remark"})
      v[k] = text_of(body, ("veteran_" + std::string(k)).c_str());
    apply_block(c, "veterans", {"veteran"}, resident_id, *flag, v);
  }

  if (auto flag = tri_flag(body, "is_party_member")) {
    json v = common();
    auto bid = body.find("party_branch_id");
    v["party_branch_id"] = bid == body.end() ? json(nullptr) : *bid;
    v["party_branch"] = text_of(body, "party_branch");
    for (const char* k : {"join_date", "apply_date", "activist_date", "probation_date", "confirmation_date"})
      v[k] = date_or_null(body, ("party_" + std::string(k)).c_str());
    std::string status = text::strip(text_of(body, "party_status"));
    v["party_status"] = status.empty() ? "正式党员" : status;
    v["duty"] = text_of(body, "party_duty");
    v["introducer"] = text_of(body, "party_introducer");
    v["address"] = text_of(body, "party_address");
    v["remark"] = text_of(body, "party_remark");
    if (*flag) prepare_party_member(c, v);
    apply_block(c, "party_members", {"party"}, resident_id, *flag, v);
  }

  auto disabled = tri_flag(body, "is_disabled");
  if (disabled) {
    json v = common();
    v["disability_type"] = text_of(body, "disability_type");
    v["disability_level"] = text_of(body, "disability_level");
    v["certificate_no"] = text_of(body, "disability_certificate_no");
    v["nursing_amount"] = money_of(body, "disability_nursing_amount");
    v["living_amount"] = money_of(body, "disability_living_amount");
    v["address"] = text_of(body, "disability_address");
    v["remark"] = text_of(body, "disability_remark");
    apply_block(c, "disabled_persons", {"disabled", "disabled_nursing", "disabled_living"}, resident_id, *disabled, v);
    benefits::sync_disability_subsidies(c, resident_id, name, id_card, id_of(body, "household_id"),
                              *disabled ? text_of(body, "disability_level") : std::string(),
                              money_of(body, "disability_nursing_amount"), money_of(body, "disability_living_amount"),
                              "residents:" + std::to_string(resident_id));
  }
}

std::map<long long, std::string> resident_tags(db::Connection& c, const std::vector<long long>& resident_ids) {
  const auto ids = clean_ids(resident_ids);
  if (ids.empty()) return {};
  struct Tags {
    std::vector<std::string> status;
    bool youfu = false, party = false, disabled = false;
  };
  std::map<long long, Tags> t;
  auto add_status = [](Tags& x, const std::string& s) {
    if (std::find(x.status.begin(), x.status.end(), s) == x.status.end()) x.status.push_back(s);
  };
  auto add_veteran = [&](const db::Row& r) {
    auto rid = positive_id(r["resident_id"]);
    if (!rid) return;
    Tags& x = t[*rid];
    add_status(x, normalize_veteran_status(as_text(r["service_status"])));
    if (is_youfu(as_text(r["service_status"]), as_text(r["birth_date"]), as_text(r["id_card"]))) x.youfu = true;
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
      try {
        for (const auto& r : c.query("SELECT resident_id FROM veterans WHERE resident_id IN (" + in + ")", args)) {
          auto rid = positive_id(r["resident_id"]);
          if (rid && t[*rid].status.empty()) t[*rid].status.push_back("退役军人");
        }
      } catch (const db::Error&) {
      }
    }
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
    for (int k = 0; k < 3; ++k) thrice.insert(thrice.end(), args.begin(), args.end());
    std::vector<db::Row> rows;
    try {
      rows = c.query(
          "SELECT 'veteran' AS kind, v.resident_id, v.service_status, r.birth_date, r.id_card, v.id AS o FROM veterans v "
          "LEFT JOIN residents r ON r.id = v.resident_id WHERE v.resident_id IN (" + in + ") "
          "UNION ALL SELECT 'party', resident_id, NULL, NULL, NULL, 0 FROM party_members WHERE resident_id IN (" + in + ") "
          "UNION ALL SELECT 'disabled', resident_id, NULL, NULL, NULL, 0 FROM disabled_persons "
          "WHERE resident_id IN (" + in + ") ORDER BY o",
          thrice);
    } catch (const db::Error&) {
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
  for (const auto& [id, x] : t) {
    std::vector<std::string> tags = x.status;
    if (x.youfu) tags.push_back("优抚对象");
    if (x.party) tags.push_back("党员");
    if (x.disabled) tags.push_back("残疾人");
    if (!tags.empty()) out[id] = join_tags(tags);
  }
  return out;
}

std::map<long long, std::string> household_tags(db::Connection& c, const std::vector<long long>& household_ids) {
  const auto ids = clean_ids(household_ids);
  if (ids.empty()) return {};
  std::set<long long> dibao, tekun;
  for_chunks(ids, [&](const std::string& in, const db::Args& args) {
    auto read = [&](const char* table, std::set<long long>& into) {
      try {
        for (const auto& r : c.query(std::string("SELECT DISTINCT household_id FROM ") + table +
                                         " WHERE household_id IN (" + in + ")",
                                     args))
          if (auto hid = positive_id(r["household_id"])) into.insert(*hid);
      } catch (const db::Error&) {
      }
    };
    read("dibao_households", dibao);
    read("tekun_households", tekun);
  });
  std::map<long long, std::string> out;
  for (long long id : ids) {
    std::vector<std::string> tags;
    if (dibao.count(id)) tags.push_back("低保户");
    if (tekun.count(id)) tags.push_back("特困户");
    if (!tags.empty()) out[id] = join_tags(tags);
  }
  return out;
}

}  // namespace velso::api::special
