// The registry of special kinds with the core entries, their body models,
// the vocabulary rules and the row serialiser.
#include "api/registry/special.hpp"

#include <cmath>

#include "api/core/services.hpp"
#include "api/schema/columns.hpp"
#include "api/schema/schema.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api {

namespace {

using http::Field;

// An id: integer or null, empty text null.
Field link_id(const char* table, const char* n) { return schema::field(table, n).blank_to_null(); }
// An empty date counts as null, as an empty id does in link_id; the text columns default to ""
// instead.
Field opt_date(const char* table, const char* n) { return schema::field(table, n).blank_to_null(); }
Field text_field(const char* table, const char* n) { return schema::field(table, n).dflt(""); }
// An amount in yuan whose empty text (or null) counts as the default.
Field amount(const char* table, const char* n, double d = 0) {
  // Two steps work together here: blank_to_null makes "" a null, and the normaliser turns that
  // null into d. With the default d an emptied amount therefore ends as 0, not as null.
  return schema::field(table, n).dflt(d).blank_to_null().normalize(
      [d](const json& v) { return v.is_null() ? json(d) : v; });
}

// Veterans and party members: anything but the three words becomes "未知".
Field lenient_gender(const char* table) {
  return schema::field(table, "gender").dflt("未知").normalize([](const json& v) -> json {
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      if (s == "男" || s == "女" || s == "未知") return s;
    }
    // Reached by non-strings and by other words alike. The comparison is exact, so " 男" with a
    // leading blank also ends as 未知.
    return "未知";
  });
}

// Disabled persons: only the three words.
Field strict_gender() {
  return schema::field("disabled_persons", "gender").dflt("未知").normalize([](const json& v) -> json {
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      if (s == "男" || s == "女" || s == "未知") return s;
    }
    // Where lenient_gender substitutes 未知, a wrong word here raises an error, so the value is
    // refused and not silently changed.
    throw http::ValueError("gender must be one of 男, 女, 未知");
  });
}

// Text columns of the table, each of its declared width, empty by default.
std::vector<Field> texts(const char* table, std::initializer_list<const char*> columns) {
  std::vector<Field> out;
  for (const char* n : columns) out.push_back(text_field(table, n));
  return out;
}

// The groups are flattened in the order given, which becomes the field order of the model. They
// are taken by value so that each field can be moved out.
http::Model make_model(std::string name, std::vector<std::vector<Field>> groups) {
  std::vector<Field> all;
  for (auto& g : groups)
    for (auto& f : g) all.push_back(std::move(f));
  return http::Model(std::move(name), std::move(all));
}

// Each entry names its columns twice: the model says what a request body may hold, and fields says
// which columns are written and in what order. A new column belongs in both lists, or it is
// accepted without being written.
std::vector<SpecialKind> core_entries() {
  std::vector<SpecialKind> v;

  SpecialKind vet;
  vet.kind = vet.table = "veterans";
  vet.label = "军人";
  vet.search = {"name", "id_card", "phone", "military_type", "service_status", "address"};
  // The dflt after text_field replaces its "" for service_status, so a body without a status
  // describes a retired veteran.
  vet.model =
      make_model("VeteranIn", {{link_id("veterans", "resident_id")},
                               texts("veterans", {"name", "id_card", "phone", "military_type", "rank_title",
                                                  "disability_level", "merit_info", "address", "remark"}),
                               {lenient_gender("veterans"), text_field("veterans", "service_status").dflt("退役军人"),
                                opt_date("veterans", "enlist_date"), opt_date("veterans", "discharge_date")}});
  vet.fields = {"resident_id",   "name",          "id_card",    "phone",      "gender",
                "service_status", "enlist_date",  "discharge_date", "military_type", "rank_title",
                "disability_level", "merit_info", "address",    "remark"};
  vet.detail_field = "name";
  vet.link_column = "resident_id";
  // sync_person_registers passes the same benefit types as literals to apply_block. A change here
  // has to be made there too, or removing a row through the resident's body ends other benefits
  // than removing it through end_open_benefits.
  vet.benefit_types = {"veteran"};
  // Switches on the veteran parts of list_register: ensuring the status column, the status filter
  // and the 优抚对象 marks. Other kinds ignore a requested status.
  vet.veteran_status = true;
  v.push_back(std::move(vet));

  SpecialKind pm;
  pm.kind = pm.table = "party_members";
  pm.label = "党员";
  pm.search = {"name", "id_card", "phone", "party_branch", "duty", "introducer", "address"};
  pm.model = make_model(
      "PartyMemberIn",
      {{link_id("party_members", "resident_id"), link_id("party_members", "party_branch_id")},
       texts("party_members", {"name", "id_card", "phone", "party_branch", "duty", "introducer", "address", "remark"}),
       {lenient_gender("party_members"), opt_date("party_members", "join_date"),
        opt_date("party_members", "apply_date"), opt_date("party_members", "activist_date"),
        opt_date("party_members", "probation_date"), opt_date("party_members", "confirmation_date"),
        text_field("party_members", "party_status").dflt("正式党员")}});
  pm.fields = {"resident_id",    "name",       "id_card",       "phone",         "gender",
               "party_branch_id", "party_branch", "join_date",   "apply_date",    "activist_date",
               "probation_date", "confirmation_date", "party_status", "duty",       "introducer",
               "address",        "remark"};
  pm.detail_field = "name";
  pm.link_column = "resident_id";
  pm.benefit_types = {"party"};
  // Marks the kind whose values need prepare_party_member before a write, because the branch id
  // and branch name are stored side by side and have to agree.
  pm.party_branch = true;
  v.push_back(std::move(pm));

  SpecialKind db;
  db.kind = db.table = "dibao_households";
  db.label = "低保户";
  db.search = {"head_name", "id_card", "phone", "category", "address"};
  db.model = make_model(
      "DibaoIn",
      {{link_id("dibao_households", "household_id")},
       texts("dibao_households", {"head_name", "id_card", "phone", "category", "address", "remark"}),
       {schema::field("dibao_households", "member_count").dflt(1).blank_to_null().normalize([](const json& x) {
          // An emptied count becomes 1, the same as a missing one, so a household is not stored
          // with a null count.
          return x.is_null() ? json(1) : x;
        }),
        amount("dibao_households", "monthly_amount"), opt_date("dibao_households", "start_date")}});
  db.fields = {"household_id", "head_name", "id_card", "phone",   "member_count",
               "category",     "monthly_amount", "start_date", "address", "remark"};
  db.detail_field = "head_name";
  // The exact text matters: end_open_benefits compares it with "household_id" to tell the benefits
  // module that the row belongs to a household, and links_resident() is false for it.
  db.link_column = "household_id";
  db.benefit_types = {"dibao"};
  v.push_back(std::move(db));

  SpecialKind tk;
  tk.kind = tk.table = "tekun_households";
  tk.label = "特困户";
  tk.search = {"head_name", "id_card", "phone", "support_type", "address"};
  tk.model = make_model(
      "TekunIn", {{link_id("tekun_households", "household_id")},
                  texts("tekun_households", {"head_name", "id_card", "phone", "support_type", "address", "remark"}),
                  {amount("tekun_households", "monthly_amount"), opt_date("tekun_households", "start_date")}});
  tk.fields = {"household_id", "head_name", "id_card", "phone", "support_type",
               "monthly_amount", "start_date", "address", "remark"};
  tk.detail_field = "head_name";
  tk.link_column = "household_id";
  tk.benefit_types = {"tekun"};
  v.push_back(std::move(tk));

  SpecialKind dp;
  dp.kind = dp.table = "disabled_persons";
  dp.label = "残疾人";
  dp.search = {"name", "id_card", "phone", "disability_type", "certificate_no", "address"};
  dp.model = make_model(
      "DisabledIn",
      {{link_id("disabled_persons", "resident_id")},
       texts("disabled_persons", {"name", "id_card", "phone", "disability_type", "disability_level", "certificate_no",
                                  "address", "remark"}),
       {strict_gender(), amount("disabled_persons", "nursing_amount"), amount("disabled_persons", "living_amount")}});
  dp.fields = {"resident_id",     "name",           "id_card",        "phone",         "gender",   "disability_type",
               "disability_level", "certificate_no", "nursing_amount", "living_amount", "address", "remark"};
  dp.detail_field = "name";
  dp.link_column = "resident_id";
  // One row here can stand behind three benefit types, so removing it ends the open rows of all
  // three and not just "disabled".
  dp.benefit_types = {"disabled", "disabled_nursing", "disabled_living"};
  dp.disability_subsidies = true;
  v.push_back(std::move(dp));

  return v;
}

bool is_ascii_digit_at(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// "YYYY-MM-DDTHH:MM:SS[...]" → "YYYY-MM-DD HH:MM:SS".
bool looks_like_iso_stamp(const std::string& s) {
  // The length test comes first so that s[10] and the 19 characters compared below exist. A stamp
  // with a blank in place of the T, such as "2024-05-01 08:30:00", already has the served form and
  // stops here.
  if (s.size() < 19 || s[10] != 'T') return false;
  // In the shape a 'd' stands for one digit and every other character for itself. Only the form is
  // checked, not the calendar: month 99 would pass.
  static const char* shape = "dddd-dd-ddTdd:dd:dd";
  for (size_t i = 0; i < 19; ++i) {
    // The conditional picks what counts as a mismatch: a non-digit where the shape has 'd',
    // otherwise any character that differs from the shape.
    if (shape[i] == 'd' ? !is_ascii_digit_at(s, i) : s[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

// The core kinds go through add like later ones, so they come first in kinds() and keys(), in the
// order of core_entries.
SpecialRegistry::SpecialRegistry() {
  for (auto& k : core_entries()) add(std::move(k));
}

// These names repeat the kinds set in core_entries and have to be kept in step with them. The list
// is a static local, so the returned reference stays valid.
const std::vector<std::string>& SpecialRegistry::core_kinds() {
  static const std::vector<std::string> k = {"veterans", "party_members", "dibao_households", "tekun_households",
                                             "disabled_persons"};
  return k;
}

// A replacement swaps the shared pointer and leaves the old entry untouched, so whoever got it
// from find earlier still holds a valid one. Its position is kept, and with it the order of
// keys().
void SpecialRegistry::add(SpecialKind k) {
  auto entry = std::make_shared<const SpecialKind>(std::move(k));
  for (auto& e : kinds_) {
    if (e->kind == entry->kind) {
      e = entry;
      return;
    }
  }
  kinds_.push_back(std::move(entry));
}

// Gives a null pointer for an unknown kind, so the result has to be tested before use.
std::shared_ptr<const SpecialKind> SpecialRegistry::find(std::string_view kind) const {
  for (const auto& e : kinds_)
    if (e->kind == kind) return e;
  return nullptr;
}

std::vector<std::string> SpecialRegistry::keys() const {
  std::vector<std::string> out;
  for (const auto& e : kinds_) out.push_back(e->kind);
  return out;
}

namespace special {

// Surrounding blanks are dropped before the comparison. An empty or unknown status counts as
// retired, which lets such a row still qualify in is_youfu.
std::string normalize_veteran_status(std::string_view status) {
  std::string s = text::strip(status);
  return s == "现役" || s == "现役军人" ? "现役军人" : "退役军人";
}

bool is_youfu(std::string_view status, std::string_view birth_date, std::string_view id_card) {
  if (normalize_veteran_status(status) != "退役军人") return false;
  // The age is optional: when neither the birth date nor the number yields one, the answer is
  // false. Exactly 60 qualifies, 59 does not.
  auto age = idcard::age_of(birth_date, id_card);
  return age && *age >= 60;
}

// Run before service_status is read or written. There are two statements because COMMENT and AFTER
// are MySQL syntax; in both, NOT NULL with the default gives existing rows 退役军人.
void ensure_veteran_status_column(db::Connection& c) {
  schema::ensure_column(
      c, "veterans", "service_status",
      "ALTER TABLE veterans ADD COLUMN service_status VARCHAR(20) NOT NULL DEFAULT '退役军人'",
      "ALTER TABLE veterans ADD COLUMN service_status VARCHAR(20) NOT NULL DEFAULT '退役军人' COMMENT "
      "'退役军人/现役军人' AFTER gender");
}

json serialize_row(const db::Row& row, bool plain, bool mask) {
  json out = json::object();
  // plain wins over mask, and a kind whose mask is false is served unmasked even when plain is
  // false.
  const bool masking = mask && !plain;
  for (const auto& [k, v] : row.items()) {
    if (masking && (k == "id_card" || k == "phone")) {
      // The mask functions take text, so a number stored as a JSON number is written out first and
      // null becomes "".
      std::string s = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
      out[k] = k == "id_card" ? Services::mask_id_card(s, false) : Services::mask_phone(s, false);
      continue;
    }
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      // "2024-05-01T08:30:00.000" becomes "2024-05-01 08:30:00". A fraction or zone suffix is cut
      // off without converting the time.
      if (looks_like_iso_stamp(s)) {
        s[10] = ' ';
        s.resize(19);
      } else if (text::ends_with(k, "amount")) {
        char* end = nullptr;
        std::string t = text::strip(s);
        // Amounts that arrive as text are served as numbers: "120.50" becomes 120.5. The end
        // pointer must reach the end of the text, so "12元" stays text, as do an empty string and
        // values that are infinite or not a number. The 0 for empty text is not served, since the
        // next test excludes it.
        double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
        if (!t.empty() && end == t.c_str() + t.size() && std::isfinite(d)) {
          out[k] = d;
          continue;
        }
      }
      out[k] = s;
      continue;
    }
    // Numbers, booleans and nulls pass through unchanged, so a null amount stays null.
    out[k] = v;
  }
  return out;
}

}  // namespace special
}  // namespace velso::api
