// The grid and dispute pages' rules (see grid_rules.hpp).
#include "client/pages/grids/grid_rules.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::client::grids {

namespace {

using forms::text_of;

// Turns server JSON into table cells, and filter choices and typed entries into query parameters
// or request bodies; nothing here touches a widget or sends a request. The body builders read
// their fields through entry, so they see trimmed text, and those that can refuse input report it
// in the BodyResult's error. An open-disputes choice is split by dispute_queries into one query
// per open status, and merge_dispute_replies turns the replies back into one list.
const char* const kOpenStatus = "待处理";
const char* const kDefaultCategory = "矛盾调解";
const char* const kClosedStatus = "已办结";

// A key missing from the map reads the same as a blank entry, so the builders need no separate
// check for a field the dialog left out.
std::string entry(const Entries& e, const std::string& key) {
  auto it = e.find(key);
  return it == e.end() ? std::string() : text::strip(it->second);
}

std::vector<std::string> cells(const json& item, std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* k : keys) out.push_back(text_of(item, k));
  return out;
}

std::string count_text(const json& stats, const char* key) { return std::to_string(count_at(stats, key).value_or(0)); }

// Missing, null or non-numeric rates come out as "0.0"; a rate of 66.67 comes out as "66.7".
std::string rate_text(const json& stats) {
  double rate = 0;
  if (stats.is_object())
    if (auto it = stats.find("visit_rate"); it != stats.end() && it->is_number()) rate = it->get<double>();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", rate);
  return buf;
}

// An id entry: null when blank, else a whole number.
bool id_value(const Entries& e, const char* key, const char* label, json& body, std::string& error) {
  std::string t = entry(e, key);
  if (t.empty()) {
    // The key is written with null rather than left out, so the body has it whether or not an id
    // was typed.
    body[key] = nullptr;
    return true;
  }
  auto v = forms::parse_whole(t);
  if (!v) {
    error = std::string(label) + "须为整数";
    return false;
  }
  body[key] = *v;
  return true;
}

json date_or_null(const std::string& t) { return t.empty() ? json(nullptr) : json(t); }

// A record's reference as the server gave it: a whole number or null.
json record_id(const json& record, const char* key) {
  // No usable number becomes null here, not the 0 that count_text uses, because 0 would read as an
  // id.
  auto v = count_at(record, key);
  return v ? json(*v) : json(nullptr);
}

}  // namespace

std::string staff_text(const json& staff) {
  std::vector<std::string> names;
  if (staff.is_array())
    for (const auto& s : staff) {
      std::string name = text_of(s, "display_name");
      if (name.empty()) name = text_of(s, "username");
      // json::value throws on anything but an object, hence the is_object test. The default is
      // null, so a member without the key gets no star.
      if (s.is_object() && truthy(s.value("is_leader", json()))) name += "*";
      names.push_back(std::move(name));
    }
  return text::join(names, "、");
}

std::vector<std::string> grid_row_cells(const json& grid) {
  // A null under "stats" is returned as it is, not replaced by the default, so the readers of
  // stats have to cope with a value that is not an object.
  json stats = grid.is_object() ? grid.value("stats", json::object()) : json::object();
  return {text_of(grid, "name"),
          text_of(grid, "buildings"),
          count_text(stats, "households"),
          rate_text(stats),
          count_text(stats, "visits_month"),
          count_text(stats, "disputes_open"),
          staff_text(grid.is_object() ? grid.value("staff", json::array()) : json::array())};
}

std::vector<std::string> grid_household_cells(const json& household) {
  return cells(household, {"id", "household_no", "head_name", "building", "unit", "room_no", "house_address"});
}

std::vector<std::string> dispute_row_cells(const json& dispute) {
  return cells(dispute,
               {"id", "occur_date", "category", "status", "title", "head_name", "grid_name", "handler_name", "result"});
}

Params dispute_query(const std::string& q, const std::string& status, const std::string& category, bool is_admin) {
  Params p{{"q", text::strip(q)}, {"page", "1"}, {"page_size", "100"}};
  if (status != "全部状态") p.emplace_back("status", status);
  if (category != "全部类别") p.emplace_back("category", category);
  if (!is_admin) p.emplace_back("mine", "true");
  return p;
}

std::vector<Params> dispute_queries(const std::string& q, const std::string& status, const std::string& category,
                                    bool is_admin) {
  if (status != OPEN_CHOICE) return {dispute_query(q, status, category, is_admin)};
  std::vector<Params> out;
  // Each query asks for its own first 100, so the two open statuses can bring back up to 200 items
  // for merge_dispute_replies to cut.
  for (const auto& s : OPEN_STATUSES) out.push_back(dispute_query(q, s, category, is_admin));
  return out;
}

json merge_dispute_replies(const std::vector<json>& replies) {
  json items = json::array();
  long long total = 0;
  for (const json& r : replies) {
    // A reply that is not an object adds neither to the total nor to the items; the others still
    // count.
    if (!r.is_object()) continue;
    total += count_at(r, "total").value_or(0);
    if (auto it = r.find("items"); it != r.end() && it->is_array())
      for (const auto& item : *it) items.push_back(item);
  }
  // An item without an id sorts as 0 and so falls behind the positive ids. The sort is stable, so
  // equal ids keep the order of the replies.
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    return count_at(a, "id").value_or(0) > count_at(b, "id").value_or(0);
  });
  // Only the items are cut, after sorting, so the highest ids stay. Totals of 130 and 40 with 100
  // and 40 items give total 170 and 100 items.
  if (items.size() > 100) items.erase(items.begin() + 100, items.end());
  return json{{"total", total}, {"items", std::move(items)}};
}

forms::BodyResult grid_body(const Entries& e) {
  forms::BodyResult r;
  if (entry(e, "name").empty()) {
    r.error = "请填写网格名称";
    return r;
  }
  r.body = json::object();
  for (const char* k : {"name", "code", "buildings", "remark"}) r.body[k] = entry(e, k);
  return r;
}

forms::BodyResult grid_staff_body(const Entries& e) {
  forms::BodyResult r;
  auto uid = forms::parse_whole(entry(e, "user_id"));
  if (!uid) {
    r.error = "用户ID须为整数";
    return r;
  }
  r.body = {{"user_id", *uid}, {"is_leader", entry(e, "is_leader") == "1"}};
  return r;
}

std::string dispute_status_error(const std::string& status) {
  const std::string s = text::strip(status);
  // An empty status passes because both dispute bodies replace it themselves. A word such as "已完成"
  // is in neither group and is refused.
  if (s.empty() || s == kClosedStatus || std::find(OPEN_STATUSES.begin(), OPEN_STATUSES.end(), s) != OPEN_STATUSES.end())
    return {};
  return "状态请填「待处理」「处理中」或「已办结」：「" + s + "」不会计入未办结或已办结的统计";
}

forms::BodyResult dispute_new_body(const Entries& e) {
  forms::BodyResult r;
  if (entry(e, "title").empty()) {
    r.error = "请填写标题";
    return r;
  }
  if (r.error = dispute_status_error(entry(e, "status")); !r.error.empty()) return r;
  json body = json::object();
  body["title"] = entry(e, "title");
  std::string category = entry(e, "category"), status = entry(e, "status");
  body["category"] = category.empty() ? kDefaultCategory : category;
  body["status"] = status.empty() ? kOpenStatus : status;
  // The chain stops at the first bad id, so the error names that field. The body is still local at
  // this point, and r.body stays unset on every refusal.
  if (!id_value(e, "household_id", "户籍户ID", body, r.error) || !id_value(e, "resident_id", "居民ID", body, r.error) ||
      !id_value(e, "grid_id", "网格ID", body, r.error))
    return r;
  body["occur_date"] = date_or_null(entry(e, "occur_date"));
  for (const char* k : {"content", "result", "handler_name", "remark"}) body[k] = entry(e, k);
  r.body = std::move(body);
  return r;
}

// Runs no checks and has no way to refuse, so a caller that wants dispute_status_error's verdict
// must ask for it beforehand. The three ids come from the record, not from the entries.
json dispute_edit_body(const Entries& e, const json& record, const std::string& today) {
  json body = json::object();
  for (const char* k : {"household_id", "resident_id", "grid_id"}) body[k] = record_id(record, k);
  body["occur_date"] = date_or_null(text_of(record, "occur_date"));
  for (const char* k : {"title", "category", "content", "result", "handler_name", "remark"}) body[k] = entry(e, k);
  std::string status = entry(e, "status");
  if (status.empty()) status = text_of(record, "status");
  body["status"] = status;
  std::string close = entry(e, "close_date");
  // Tests the status after the fallback above: a blank entry on a record already "已办结" also gets
  // today when no close date was typed. A typed close date is kept.
  if (close.empty() && status == kClosedStatus) close = today;
  body["close_date"] = date_or_null(close);
  return body;
}

}  // namespace velso::client::grids
