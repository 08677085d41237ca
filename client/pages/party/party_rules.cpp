// The party page's rules (see party_rules.hpp).
#include "client/pages/party/party_rules.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velso::client::party {

namespace {

using forms::text_of;

// The party register's stored fields.
constexpr const char* kMemberTexts[] = {"name", "id_card", "phone", "party_branch", "party_status",
                                        "duty", "introducer", "address", "remark"};
// Kept apart from the texts because an empty date is sent as null, while an empty text stays an
// empty string.
constexpr const char* kMemberDates[] = {"join_date", "apply_date", "activist_date", "probation_date",
                                        "confirmation_date"};

// Keeps the first ten characters, so "2024-05-01T08:00:00" becomes "2024-05-01". Shorter text
// passes whole, and the form of the date is not checked.
json date_or_null(const std::string& raw) {
  std::string t = text::strip(raw);
  return t.empty() ? json(nullptr) : json(t.substr(0, 10));
}

// A counter that reads as empty text is shown as 0, so the summary line has no gaps.
std::string count_text(const json& reply, const char* key) {
  std::string v = text_of(reply, key);
  return v.empty() ? "0" : v;
}

// Accepts an id as a number or as text, so 12 and "12" give the same result. Other types give no
// id.
std::optional<long long> id_of(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) return forms::parse_whole(v.get<std::string>());
  return std::nullopt;
}

// A missing key and a blank field both come back as an empty string, so callers need one test.
std::string entry(const std::map<std::string, std::string>& entries, const std::string& key) {
  auto it = entries.find(key);
  return it == entries.end() ? std::string() : text::strip(it->second);
}

}  // namespace

bool is_roster(const std::string& segment) {
  for (const char* r : kRosters)
    if (segment == r) return true;
  return false;
}

std::string summary_text(const json& reply) {
  auto n = [&](const char* key) { return count_text(reply, key); };
  return "支部 " + n("branches") + " · 名册 " + n("members_total") + "人（正式 " + n("full_members") + " / 预备 " +
         n("probationers") + " / 积极分子 " + n("activists") + "） · 本年优秀评选 " + n("awards_this_year");
}

// Without a branch the other arguments are ignored. Otherwise branch "A", roster "正式党员" and count
// 3 give "A · 正式党员（3人）", and with no count the brackets are left out.
std::string roster_heading(bool has_branch, const std::string& branch, const std::string& roster,
                           std::optional<long long> count) {
  if (!has_branch) return "请先在左侧选择党支部";
  std::string s = branch + " · " + roster;
  if (count) s += "（" + std::to_string(*count) + "人）";
  return s;
}

std::optional<std::string> award_year_filter(const std::string& raw) {
  std::string t = text::strip(raw);
  if (!text::is_ascii_digits(t)) return std::nullopt;
  return t;
}

// Builds a full update body from a loaded row, in which missing texts become empty and missing
// dates or ids become null. Callers change single fields on top of it.
json member_body(const json& row) {
  json b = json::object();
  b["resident_id"] = row.is_object() && row.contains("resident_id") ? row["resident_id"] : json(nullptr);
  for (const char* k : kMemberTexts) b[k] = text_of(row, k);
  std::string gender = text::strip(text_of(row, "gender"));
  b["gender"] = gender.empty() ? "未知" : gender;
  auto bid = row.is_object() && row.contains("party_branch_id") ? id_of(row["party_branch_id"]) : std::nullopt;
  b["party_branch_id"] = bid ? json(*bid) : json(nullptr);
  for (const char* k : kMemberDates) b[k] = date_or_null(text_of(row, k));
  return b;
}

// Starts from the row so that fields the form does not offer, such as the phone number, keep their
// values.
json member_edit_body(const json& row, const std::map<std::string, std::string>& entries, const std::string& branch,
                      const std::vector<BranchChoice>& branches) {
  json b = member_body(row);
  for (const char* k : {"party_status", "duty", "introducer", "address", "remark"}) b[k] = entry(entries, k);
  b["join_date"] = date_or_null(entry(entries, "join_date"));
  std::string name = text::strip(branch);
  b["party_branch"] = name;
  b["party_branch_id"] = nullptr;
  // Branch names are matched exactly. The first match with an id wins, and without one the id
  // stays null while the name is still sent.
  for (const auto& c : branches)
    if (c.id && c.label == name) {
      b["party_branch_id"] = *c.id;
      break;
    }
  return b;
}

forms::BodyResult award_body(const json& prefill, const std::map<std::string, std::string>& entries, int this_year) {
  forms::BodyResult r;
  json b = json::object();
  for (const char* k : {"party_member_id", "resident_id"})
    b[k] = prefill.is_object() && prefill.contains(k) ? prefill[k] : json(nullptr);
  for (const char* k : {"name", "id_card", "party_branch", "award_level", "remark"}) b[k] = entry(entries, k);
  std::string year = entry(entries, "award_year");
  // An empty year means this_year, "2023" gives the number 2023, and "abc" returns the error. The
  // body is moved into the result only at the end, so an error result carries no half-filled one.
  if (year.empty()) {
    b["award_year"] = this_year;
  } else if (auto y = forms::parse_whole(year)) {
    b["award_year"] = *y;
  } else {
    r.error = "评选年度请填写数字";
    return r;
  }
  std::string title = entry(entries, "award_title");
  b["award_title"] = title.empty() ? "优秀党员" : title;
  b["award_date"] = date_or_null(entry(entries, "award_date"));
  r.body = std::move(b);
  return r;
}

// Turns a resident's record into form values with party membership set, then builds the body as
// the resident form does.
forms::BodyResult bind_body(const json& resident_reply, const Binding& bind, const std::vector<BranchChoice>& branches) {
  json rec = forms::edit_record(resident_reply);
  forms::ResidentFormValues v;
  for (const auto& [k, val] : rec.items())
    if (val.is_string()) v.entries[k] = val.get<std::string>();
  v.gender = text_of(rec, "gender");
  v.relation = text_of(rec, "relation");
  // rec is not const, so operator[] adds a missing flag as null instead of failing.
  v.is_veteran = truthy(rec["is_veteran"]);
  v.is_disabled = truthy(rec["is_disabled"]);
  v.veteran_service_status = text_of(rec, "veteran_service_status");
  v.is_party_member = true;
  std::string status = text::strip(bind.status);
  v.party_status = status.empty() ? "正式党员" : status;
  v.party_branch = bind.branch;
  // Set after the loop above, so the dialog's values replace those from the record.
  v.entries["party_join_date"] = bind.join_date;
  v.entries["party_duty"] = bind.duty;
  return forms::resident_body(v, rec, branches);
}

std::string bind_branch_preset(const std::vector<BranchChoice>& choices, const json& party_row) {
  auto id = party_row.is_object() && party_row.contains("party_branch_id") ? id_of(party_row["party_branch_id"])
                                                                           : std::nullopt;
  std::string name = text::strip(text_of(party_row, "party_branch"));
  // The id is tested for presence first because two empty optionals compare equal, which would
  // match a choice without an id. The first choice that fits by id or name is taken, and otherwise
  // the first in the list.
  for (const auto& c : choices)
    if ((id && c.id == id) || (!name.empty() && c.label == name)) return c.label;
  return choices.empty() ? std::string() : choices.front().label;
}

// Returns the row's status only if it is one of the offered choices; an empty or unfamiliar one
// gives the fallback.
std::string status_preset(const json& row, const std::string& fallback) {
  std::string s = text::strip(text_of(row, "party_status"));
  for (const char* c : kStatusChoices)
    if (s == c) return s;
  return fallback;
}

}  // namespace velso::client::party
