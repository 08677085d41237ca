/*
 * Turns loose JSON about residents and stored persons into roster rows, and derives the statuses,
 * filter results, status lines and window sizes that the page shows. JSON is read through field
 * and text_of, so missing or null values become empty text. row_of copies the resident, then lets
 * take_stored fill the results before roster_status judges them; the reverse order would judge
 * blank results. Apart from the shared Timings object, the free functions keep no changeable state
 * between calls.
 */
#include "client/pages/yibao/yibao_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velso::client::yibao_check {

namespace {

// result() returns a reference, so its miss case needs an empty string that outlives the call.
const std::string kNothing;

std::string lower_trimmed(std::string_view s) { return text::to_lower_ascii(text::strip(s)); }

}  // namespace

// The slot is found by position in RESULT_FIELDS, so results must be filled in that order, as
// take_stored does. An unknown key reads the same as a blank result.
const std::string& RosterRow::result(std::string_view key) const {
  for (size_t i = 0; i < RESULT_FIELDS.size(); ++i)
    if (key == RESULT_FIELDS[i]) return results[i];
  return kNothing;
}

bool RosterRow::results_blank() const {
  return std::all_of(results.begin(), results.end(), [](const std::string& v) { return text::strip(v).empty(); });
}

std::string RosterRow::value(std::string_view key) const {
  if (key == "id") return id;
  if (key == "name") return name;
  if (key == "id_card") return id_card;
  if (key == "group_name") return group_name;
  if (key == "phone") return phone;
  // An empty status reads as 待查, so the summary, the filter and the batch search treat the row as
  // pending. A status made of spaces is not empty and comes back unchanged.
  if (key == "status") return status.empty() ? "待查" : status;
  if (key == "note") return note;
  return result(key);
}

// The pointer goes into a vector. A put that appends may reallocate it, so look the row up again
// after adding rows.
RosterRow* Roster::find(const std::string& id) {
  auto it = at_.find(id);
  return it == at_.end() ? nullptr : &rows_[it->second];
}

const RosterRow* Roster::find(const std::string& id) const {
  auto it = at_.find(id);
  return it == at_.end() ? nullptr : &rows_[it->second];
}

// A known id keeps its position, because only the row behind it is overwritten. Rows must not be
// reordered, erased or given another id through rows(), or at_ would point at the wrong places.
void Roster::put(RosterRow row) {
  if (RosterRow* r = find(row.id)) {
    *r = std::move(row);
    return;
  }
  // The index is taken before the push (the third row gets 2), and row.id is read before the row
  // is moved away.
  at_[row.id] = rows_.size();
  rows_.push_back(std::move(row));
}

void Roster::clear() {
  rows_.clear();
  at_.clear();
}

// Strings come back without quotes, other values as JSON text: 12 gives "12". The replace handler
// substitutes invalid UTF-8 in nested strings, where dump would otherwise throw.
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string field(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : text_of(*it);
}

bool is_masked(std::string_view id_card) { return id_card.find('*') != std::string_view::npos; }

// Repeated calls add up, and on a repeated number or resident id the first person stays, since
// emplace leaves an existing key alone. The preview is made from the full person because the kept
// copy lacks fields such as national_unit.
void StoredIndex::add(const json& persons, const Preview& preview) {
  if (!persons.is_array()) return;
  static const std::array<const char*, 4> kKept = {"id", "resident_id", "id_card", "status"};
  for (const auto& person : persons) {
    if (!person.is_object()) continue;
    json kept = json::object();
    auto keep = [&](const char* key) {
      auto it = person.find(key);
      if (it != person.end()) kept[key] = *it;
    };
    for (const char* k : kKept) keep(k);
    for (const char* k : RESULT_FIELDS) keep(k);
    const Stored& p = persons_.emplace_back(Stored{std::move(kept), preview(person)});
    std::string card = text::strip(field(p.person, "id_card"));
    // A masked number may fit several people, so it is no key; such a person can still be reached
    // by resident id.
    if (!card.empty() && !is_masked(card)) by_card_.emplace(card, &p);
    std::string rid = text::strip(field(p.person, "resident_id"));
    if (!rid.empty()) by_resident_.emplace(rid, &p);
  }
}

// A blank number finds nothing even when the resident id is known, and a full number that misses
// does not fall back to the resident id.
const StoredIndex::Stored* StoredIndex::find(const std::string& resident_id, const std::string& id_card) const {
  const std::string card = text::strip(id_card);
  if (card.empty()) return nullptr;
  const auto& index = is_masked(card) ? by_resident_ : by_card_;
  auto it = index.find(is_masked(card) ? text::strip(resident_id) : card);
  return it == index.end() ? nullptr : it->second;
}

std::string roster_status(const std::string& stored, const RosterRow& row) {
  std::string s = text::strip(stored);
  if (s.empty()) return "待查";
  if (s == "已收录" && row.results_blank()) return "查无";
  return s;
}

// Fields missing from stored become "" instead of keeping the old text, and an id that is not a
// JSON integer clears db_person_id. The status is left to the caller.
void take_stored(RosterRow& row, const json& stored, const std::string& preview) {
  for (size_t i = 0; i < RESULT_FIELDS.size(); ++i) row.results[i] = field(stored, RESULT_FIELDS[i]);
  row.note = preview;
  auto id = stored.is_object() ? stored.find("id") : stored.end();
  row.db_person_id = stored.is_object() && id != stored.end() && id->is_number_integer()
                         ? std::optional<long long>(id->get<long long>())
                         : std::nullopt;
}

RosterRow row_of(const json& resident, const json* stored, const std::string& preview) {
  RosterRow row;
  row.id = field(resident, "id");
  row.household_id = field(resident, "household_id");
  row.name = field(resident, "name");
  row.id_card = field(resident, "id_card");
  row.phone = field(resident, "phone");
  row.group_name = field(resident, "group_name");
  if (stored) {
    take_stored(row, *stored, preview);
    row.status = roster_status(field(*stored, "status"), row);
  } else {
    row.status = "待查";
  }
  return row;
}

// 已收录 rows without results are tested here too, because a capture sets the status directly,
// without roster_status.
bool needs_retry(const RosterRow& row) {
  const std::string s = text::strip(row.status);
  return s.empty() || s == "待查" || s == "查无" || (s == "已收录" && row.results_blank());
}

// A choice that is not blank decides alone: "abc" gives 1 without a look at the preference. "+5"
// gives 5, "-5" is raised to 1 and "250" is cut to 100.
int batch_size(const std::string& choice, const json& stored_pref) {
  auto parse = [](std::string t) -> std::optional<long long> {
    t = text::strip(t);
    std::string_view d = !t.empty() && (t[0] == '-' || t[0] == '+') ? std::string_view(t).substr(1) : t;
    // The length limit keeps stoll in range, so "1234567890" counts as unreadable and gives 1, not
    // 100.
    if (!text::is_ascii_digits(d) || d.size() > 9) return std::nullopt;
    long long n = std::stoll(std::string(d));
    return t[0] == '-' ? -n : n;
  };
  long long n = 1;
  if (!text::strip(choice).empty()) {
    n = parse(choice).value_or(1);
  } else if (stored_pref.is_number_integer()) {
    n = stored_pref.get<long long>();
  } else if (stored_pref.is_string()) {
    n = parse(stored_pref.get<std::string>()).value_or(1);
  }
  return int(std::clamp(n, 1LL, 100LL));
}

// An extra value goes to the end, not into numeric order: 7 gives 1, 3, 5, 10, 20, 50, 7.
std::vector<std::string> batch_choices(long long stored) {
  std::vector<std::string> out = {"1", "3", "5", "10", "20", "50"};
  const std::string s = std::to_string(stored);
  if (stored >= 1 && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

std::string roster_summary(const Roster& roster) {
  long long pending = 0, captured = 0, none = 0;
  for (const auto& r : roster.rows()) {
    const std::string s = r.value("status");
    if (s == "待查") ++pending;
    else if (s == "已收录") ++captured;
    else if (s == "查无") ++none;
  }
  const std::string n = std::to_string(roster.size());
  return "名单 " + n + "/" + n + " · 待查 " + std::to_string(pending) + " · 已收录 " + std::to_string(captured) +
         " · 查无 " + std::to_string(none);
}

// Cutting at the first bar keeps tails from piling up: "医保核对｜a" with tail "b" gives "医保核对｜b".
// Without a bar the whole line is the base.
std::string with_tail(const std::string& line, const std::string& tail, const std::string& default_base) {
  static const std::string bar = "｜";
  std::string base = text::strip(line.substr(0, line.find(bar)));
  if (base.empty()) base = default_base;
  return base + bar + tail;
}

std::string progress_tail(const std::string& phase, const std::string& name, long long tabs, int remaining) {
  std::string tail;
  if (phase == "waiting") tail = "等待查询结果…";
  else if (phase == "insure") tail = "收录参保信息…";
  else if (phase == "resident_fee") tail = "收录居民缴费…";
  else if (phase == "national_insure") tail = "收录全国参保…";
  else if (phase == "done") tail = tabs > 0 ? "收录完成（" + std::to_string(tabs) + "页）" : "收录完成";
  else tail = "自动收录进行中…";
  std::string out = (name.empty() ? "" : "「" + name + "」") + tail;
  if (remaining > 0) out += " · 本批还剩" + std::to_string(remaining) + "人";
  return out;
}

// Filters combine with AND, a blank text sets no condition, and an exclude hit rejects the row
// even when the include text matches.
bool filter_match(const RosterRow& row, const std::vector<ColumnFilter>& filters) {
  for (const auto& f : filters) {
    const std::string v = text::to_lower_ascii(row.value(f.key));
    const std::string inc = lower_trimmed(f.include), exc = lower_trimmed(f.exclude);
    if (!inc.empty() && v.find(inc) == std::string::npos) return false;
    if (!exc.empty() && v.find(exc) != std::string::npos) return false;
  }
  return true;
}

std::vector<Member> order_members(std::vector<Member> members) {
  auto order_of = [](const Member& m) {
    const std::string t = text::strip(m.sort_order);
    char* end = nullptr;
    double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    // The whole text must be a finite number: "2" gives 2, while "2a" and "nan" give 1e9. A NaN in
    // the key would break the strict ordering that the sort requires.
    if (t.empty() || !end || *end != '\0' || !std::isfinite(v)) return 1e9;
    return v;
  };
  std::stable_sort(members.begin(), members.end(), [&](const Member& a, const Member& b) {
    // false sorts before true, so the != test puts the head first. Ids compare as text, so "10"
    // comes before "9".
    auto key = [&](const Member& m) { return std::make_tuple(text::strip(m.relation) != "户主", order_of(m), m.id); };
    return key(a) < key(b);
  });
  // Repeats go after the sort, so of two entries with one id the better placed survives, for
  // instance the one marked as head.
  std::set<std::string> seen;
  std::vector<Member> out;
  for (auto& m : members)
    if (seen.insert(m.id).second) out.push_back(std::move(m));
  return out;
}

std::string member_names(const std::vector<Member>& members) {
  std::vector<std::string> names;
  for (size_t i = 0; i < members.size() && i < 8; ++i) names.push_back(members[i].name);
  std::string out = text::join(names, "、");
  if (members.size() > 8) out += " 等" + std::to_string(members.size()) + "人";
  return out;
}

// Later tests overwrite earlier ones, so their order is the priority: retry, household, stopped,
// then the plain endings. A single query has no total and ends as （停住）.
std::string run_ending(const RunEnd& e) {
  std::string ending = e.has_total ? "（本批完成）" : "（停住）";
  if (e.stopped) ending = "（已停止）";
  if (e.queues_empty && e.has_total && e.all_done && (e.overwrite_mentioned || e.household_mode))
    ending = "（本户覆盖完成）";
  if (e.retry_mode && e.retry_queue_empty) ending = "（重查本批完成）";
  return ending;
}

// A width of 1920 gives 1689, and 1400 gives 1280 because 88% of it is only 1232. At 1300 the
// outer limit wins over the minimum and gives 1260.
int detail_width(int screen_width) {
  const int sw = screen_width > 0 ? screen_width : 1400;
  return std::min(std::max(1280, int(std::floor(sw * 0.88))), sw - 40);
}

int detail_column_width(std::string_view caption) {
  for (const char* wide : {"参保单位", "单位名称", "参保地", "统筹区"})
    if (caption == wide) return 220;
  for (const char* mid : {"参保单位编号", "参保单位名称", "单位编号", "险种名称", "险种类型", "医保区划", "乡镇医保区划",
                          "基层医保区划", "特殊身份", "费款所属期", "对应费款所属期起始", "对应费款所属期结束"})
    if (caption == mid) return 160;
  return 118;
}

// Payments appear only behind a fee period, so personal_pay alone adds nothing. The length limit
// applies to the joined text, and a negative one counts as 0.
std::string page_preview(const json& person, int max_chars) {
  auto joined = [&](std::initializer_list<const char*> keys) {
    std::vector<std::string> parts;
    for (const char* k : keys) {
      std::string v = text::strip(field(person, k));
      if (!v.empty()) parts.push_back(v);
    }
    return text::join(parts, " ");
  };
  std::vector<std::string> parts;
  if (auto v = joined({"insure_status", "person_type", "insure_place"}); !v.empty()) parts.push_back("参保：" + v);
  if (std::string period = text::strip(field(person, "fee_periods")); !period.empty()) {
    std::string v = "缴费：" + period;
    if (auto pay = text::strip(field(person, "personal_pay")); !pay.empty()) v += " 个人" + pay;
    if (auto sub = text::strip(field(person, "fiscal_sub")); !sub.empty()) v += " 财政" + sub;
    parts.push_back(v);
  }
  if (auto v = joined({"national_status", "national_unit"}); !v.empty()) parts.push_back("全国：" + v);
  return text::utf8_prefix(text::join(parts, "；"), size_t(std::max(0, max_chars)));
}

Timings& timings() {
  static Timings t;
  return t;
}

}  // namespace velso::client::yibao_check
