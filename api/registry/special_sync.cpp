// Writes that hang off the special registers: benefit rows ended or opened
// with a register row (through the benefits module), party-member preparation
// and the sync of a resident's person registers (the tags are special_tags.cpp's).

#include "api/core/services.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/modules/party.hpp"
#include "api/registry/special.hpp"
#include "api/registry/special_values.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::api::special {

namespace detail {

std::string as_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The default stands in for an absent key and for null, but an empty string is returned as it is.
std::string text_of(const json& obj, const char* key, const std::string& dflt) {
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
    // The fraction is cut off: 3.7 gives 3, while 0.5 gives no id. The upper bound keeps the cast
    // inside the range of long long, which ends near 9.22e18.
    if (d >= 1 && d < 9e18) return static_cast<long long>(d);
  } else if (v.is_string()) {
    std::string s = text::strip(v.get<std::string>());
    // At most 18 digits are accepted, which always fit a long long, so std::stoll cannot overflow.
    if (text::is_ascii_digits(s) && s.size() < 19 && std::stoll(s) > 0) return std::stoll(s);
  }
  return std::nullopt;
}

// For 3 this gives "%s,%s,%s", for 0 an empty string.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",%s" : "%s";
  return s;
}

}  // namespace detail

namespace {

using namespace detail;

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
    // Only these words mean false; any other non-empty text counts as true. Blank text was already
    // treated as not given, so it leaves the register alone.
    return !(s == "false" || s == "0" || s == "no" || s == "off" || s == "n" || s == "f");
  }
  return std::nullopt;
}

json date_or_null(const json& obj, const char* key) {
  std::string s = text::strip(text_of(obj, key));
  // Keeps the date part of a longer stamp: "2024-05-01T00:00:00" gives "2024-05-01". The text is
  // not checked to be a date.
  return s.empty() ? json(nullptr) : json(s.substr(0, 10));
}

// An amount of the body in yuan, rounded to cents; 0 when empty or unreadable.
double money_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number()) return num::money(it->get<double>());
  std::string s = text::strip(as_text(*it));
  // Text that read_decimal cannot read counts as 0, so a bad amount does not stop the sync.
  return s.empty() ? 0 : num::money(num::read_decimal(s).value_or(0));
}

// The resident's first row of a person register as a block says: removed
// (with its open benefits ended), updated or inserted.
void apply_block(db::Connection& c, const std::string& table, const std::vector<std::string>& benefit_types,
                 long long resident_id, bool keep, const json& values) {
  // Only the row with the lowest id is touched. Should a resident have several rows in the
  // register, the others stay as they are, also on removal.
  auto row = c.one("SELECT * FROM " + table + " WHERE resident_id=%s ORDER BY id LIMIT 1", {resident_id});
  if (!keep) {
    if (row) {
      // The benefits are matched from the row just read, so they are ended while it still exists.
      // The false says that the row belongs to a resident, not a household.
      benefits::close_for_register_row(c, benefit_types, *row, false);
      c.exec("DELETE FROM " + table + " WHERE id=%s", {(*row)["id"]});
    }
    return;
  }
  db::Args args;
  std::string cols;
  // The keys become column names in the SQL text and are not bound as args, so values must be
  // built from fixed column names, as the callers here do.
  for (const auto& [k, v] : values.items()) {
    args.push_back(v);
    cols += (cols.empty() ? "" : ", ") + k;
  }
  if (row) {
    std::string sets;
    // Walks the same object as the loop above, so the SET list has the order of args. The row's id
    // is added last because its %s stands in the WHERE clause.
    for (const auto& [k, v] : values.items()) sets += (sets.empty() ? "" : ", ") + k + "=%s";
    args.push_back((*row)["id"]);
    c.exec("UPDATE " + table + " SET " + sets + " WHERE id=%s", args);
  } else {
    // resident_id goes to the front of args because its column is named first, and it is counted
    // in the placeholders: 12 values give 13 marks.
    args.insert(args.begin(), resident_id);
    c.exec("INSERT INTO " + table + " (resident_id, " + cols + ") VALUES (" + placeholders(args.size()) + ")", args);
  }
}

}  // namespace

void end_open_benefits(db::Connection& c, const SpecialKind& kind, const db::Row& row) {
  benefits::close_for_register_row(c, kind.benefit_types, row, kind.link_column == "household_id");
}

void prepare_party_member(db::Connection& c, json& values) {
  // The tables are ensured first because resolving the branch reads them and may add a branch.
  party::ensure_party_tables(c);
  values["party_status"] = party::normalize_party_status(text_of(values, "party_status"));
  json branch_id = values.contains("party_branch_id") ? values["party_branch_id"] : json(nullptr);
  party::BranchRef b = party::resolve_branch(c, branch_id, text::strip(text_of(values, "party_branch")));
  // Without a branch the call ends here by exception, before the ids are filled in and before the
  // caller writes the member row.
  if (!b.id) fail(400, "请选择所属党支部");
  // Id and name are both overwritten from the resolved branch, so the pair agrees even if the body
  // sent a name that belongs to another id.
  values["party_branch_id"] = *b.id;
  values["party_branch"] = b.name;
}

void sync_person_registers(db::Connection& c, long long resident_id, const json& body) {
  const std::string name = text_of(body, "name");
  const std::string id_card = text_of(body, "id_card");
  const std::string phone = text_of(body, "phone");
  std::string gender = text_of(body, "gender");
  // Applied to all three registers, so the strict gender rule of the disabled register's own body
  // does not refuse anything here.
  if (gender != "男" && gender != "女") gender = "未知";
  auto common = [&] { return json{{"name", name}, {"id_card", id_card}, {"phone", phone}, {"gender", gender}}; };
  ensure_veteran_status_column(c);

  // The condition tests whether the flag was given, not whether it is true. A given false still
  // enters the block, and apply_block then removes the row and ignores v.
  if (auto flag = tri_flag(body, "is_veteran")) {
    json v = common();
    v["service_status"] = normalize_veteran_status(text_of(body, "veteran_service_status", "退役军人"));
    v["enlist_date"] = date_or_null(body, "veteran_enlist_date");
    v["discharge_date"] = date_or_null(body, "veteran_discharge_date");
    // The body carries these columns with a prefix, so veteran_address fills address. This keeps
    // them apart from the resident's own fields and those of the other registers.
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
    // Runs only when the row is to be written, so that leaving the party register is not refused
    // for want of a branch. A refusal is thrown after the veteran block has already run on this
    // connection.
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
    // Called for true and for false, after the register row is settled. On removal the level is
    // passed as "" while the amounts still come from the body. The last argument names the
    // resident, for example "residents:42".
    benefits::sync_disability_subsidies(c, resident_id, name, id_card, id_of(body, "household_id"),
                              *disabled ? text_of(body, "disability_level") : std::string(),
                              money_of(body, "disability_nursing_amount"), money_of(body, "disability_living_amount"),
                              "residents:" + std::to_string(resident_id));
  }
}

}  // namespace velso::api::special
