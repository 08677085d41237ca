// Query parameters, cell texts, gap rows and paging of the generic lists.
#include "client/core/list_model.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velso::client {

namespace {

// Turns the filter state of a list page into query parameters, and the JSON reply into table rows,
// paging numbers and status notes. On the way out, filter_params maps the Chinese choice texts of
// the filters to request values. On the way back, build_rows takes its texts from cell_text, while
// reply_total feeds the total that last_page and step_page use to bound paging. Nothing is kept
// between calls apart from constant lookup tables.
const std::string* find_value(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Text of a scalar as the table shows it; integers without a fraction.
std::string scalar_text(const json& v) {
  // Strings are taken as they are, because dump would add quotes and escapes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  // Fractions, true and containers end here; the replace handler substitutes invalid UTF-8 where
  // the default one would throw.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The number 0 and false count as blank, but the string "0" does not and is shown.
bool is_blank_value(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Unlike is_blank_value, this accepts the number 0, so a coordinate of 0 still counts as filled
// in. On a non-object, find gives end() and the answer is false.
bool present(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

}  // namespace

std::optional<std::string> group_choice_id(std::string_view choice) {
  if (choice == "未分组") return std::string("none");
  // The first dot ends the id, so a name may contain further dots: "12 · 东组" gives "12".
  size_t dot = choice.find("·");
  if (dot == std::string_view::npos) return std::nullopt;
  std::string head = text::strip(choice.substr(0, dot));
  if (!text::is_ascii_digits(head)) return std::nullopt;
  return head;
}

Params filter_params(const FilterState& s) {
  Params p;
  p.emplace_back("page", std::to_string(s.page > 0 ? s.page : 1));
  p.emplace_back("page_size", std::to_string(kListPageSize));
  // q is sent even when empty, unlike most filters below, which are left out when they hold
  // nothing.
  p.emplace_back("q", s.q ? text::strip(*s.q) : std::string());
  p.emplace_back("online", "true");
  const auto& v = s.values;
  if (auto* b = find_value(v, "building")) p.emplace_back("building", text::strip(*b));
  if (auto* r = find_value(v, "relation"); r && !r->empty() && *r != "全部关系") p.emplace_back("relation", *r);
  // A blank choice is sent as 在世, so a list with this filter never asks without a life status; a
  // list without the filter sends no such parameter.
  if (auto* l = find_value(v, "life_status")) {
    std::string t = text::strip(*l);
    p.emplace_back("life_status", t.empty() ? std::string("在世") : t);
  }
  if (auto* f = find_value(v, "flag")) {
    static const std::map<std::string, std::string> flags = {
        {"空挂户", "vacant"}, {"人户分离", "separated"}, {"正常户", "normal"}};
    // A choice missing from the table, such as an "all" entry, adds no parameter.
    if (auto it = flags.find(*f); it != flags.end()) p.emplace_back("flag", it->second);
  }
  if (auto* g = find_value(v, "gender"); g && !g->empty() && *g != "全部性别") p.emplace_back("gender", *g);
  // Both 军人 and 退役军人 ask for "veteran"; service_status below is what tells serving and retired
  // apart.
  if (auto* sp = find_value(v, "special")) {
    static const std::map<std::string, std::string> specials = {{"军人", "veteran"},   {"退役军人", "veteran"},
                                                                {"党建", "party"},     {"残疾人", "disabled"},
                                                                {"低保户", "dibao"},   {"特困户", "tekun"}};
    if (auto it = specials.find(*sp); it != specials.end()) p.emplace_back("special", it->second);
  }
  if (auto* st = find_value(v, "service_status");
      st && (*st == "退役军人" || *st == "现役军人" || *st == "优抚对象"))
    p.emplace_back("service_status", *st);
  if (auto* g = find_value(v, "group"))
    if (auto id = group_choice_id(*g)) p.emplace_back("group_id", *id);
  // These bounds come from stored, not from the visible filters, and go out untrimmed when not
  // empty.
  for (const char* key : {"age_min", "age_max", "death_from", "death_to"})
    if (auto* x = find_value(s.stored, key); x && !x->empty()) p.emplace_back(key, *x);
  return p;
}

std::string age_range_words(std::string_view age_min, std::string_view age_max) {
  const std::string lo = text::strip(age_min), hi = text::strip(age_max);
  // Equal bounds collapse to one age: "60" and "60" give "60岁", not "60~60岁".
  if (!lo.empty() && !hi.empty()) return lo == hi ? lo + "岁" : lo + "~" + hi + "岁";
  if (!lo.empty()) return lo + "岁及以上";
  if (!hi.empty()) return hi + "岁及以下";
  return {};
}

std::vector<std::pair<std::string, std::string>> stored_filter_words(const std::map<std::string, std::string>& stored) {
  auto at = [&](const char* key) {
    auto it = stored.find(key);
    return it == stored.end() ? std::string() : text::strip(it->second);
  };
  std::vector<std::pair<std::string, std::string>> out;
  if (std::string age = age_range_words(at("age_min"), at("age_max")); !age.empty()) out.emplace_back("age", "年龄 " + age);
  const std::string from = at("death_from"), to = at("death_to");
  if (!from.empty() && !to.empty())
    out.emplace_back("death", "去世 " + from + " 至 " + to);
  else if (!from.empty())
    out.emplace_back("death", "去世 " + from + " 起");
  else if (!to.empty())
    out.emplace_back("death", "去世 " + to + " 及以前");
  return out;
}

std::string cell_text(const json& item, std::string_view key) {
  if (!item.is_object()) return {};
  auto it = item.find(std::string(key));
  if (it == item.end() || is_blank_value(*it)) return {};
  return scalar_text(*it);
}

// A gap row goes in wherever household_id differs from the item before, so households 5, 5, 7 give
// two rows, "__gap__1", then the third. Only neighbours are compared: a household that comes up
// again later is separated again.
std::vector<ListRow> build_rows(std::string_view kind, const std::vector<std::string_view>& columns,
                                const json& items) {
  std::vector<ListRow> rows;
  if (!items.is_array()) return rows;
  const bool gaps = kind == "residents";
  const bool houses = kind == "houses";
  // Room for a gap after every second item is only an estimate; the vector grows if there are
  // more.
  rows.reserve(items.size() + (gaps ? items.size() / 2 : 0));
  int gap_no = 0;
  // Stands in for a missing household_id, so neighbours without one count as the same household.
  // It is declared outside the loop because prev_household may point at it in the next round.
  const json null_value;
  const json* prev_household = nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    const json& it = items[i];
    if (gaps) {
      auto h = it.is_object() ? it.find("household_id") : it.end();
      const json* household = (it.is_object() && h != it.end()) ? &*h : &null_value;
      // prev_household is null only before the first item, which keeps a gap from opening the
      // table.
      if (prev_household && *prev_household != *household) {
        ListRow gap;
        gap.id = GAP_PREFIX + std::to_string(++gap_no);
        gap.gap = true;
        gap.cells.assign(columns.size(), std::string());
        rows.push_back(std::move(gap));
      }
      prev_household = household;
    }
    ListRow row;
    // Gap rows shift the table positions, so each record row carries its own index into items.
    row.item = static_cast<int>(i);
    if (it.is_object())
      if (auto id = it.find("id"); id != it.end() && !id->is_null()) row.id = scalar_text(*id);
    row.cells.reserve(columns.size());
    for (auto col : columns) {
      if (houses && col == "map_mark")
        row.cells.emplace_back(present(it, "lat") && present(it, "lng") ? "已标注" : "未标注");
      else
        row.cells.push_back(cell_text(it, col));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

long long reply_total(const json& reply) {
  long long n = 0;
  if (reply.is_object()) {
    auto items = reply.find("items");
    if (items != reply.end() && items->is_array()) n = static_cast<long long>(items->size());
    auto total = reply.find("total");
    if (total != reply.end() && total->is_number()) {
      // A total of 0 does not count as an answer, so the number of items on the page is used
      // instead.
      long long t = total->get<long long>();
      if (t != 0) return t;
    }
  }
  return n;
}

int last_page(long long total, int page_size) {
  if (page_size <= 0) page_size = kListPageSize;
  // Rounds up: with 200 per page, 401 records give 600 / 200 = 3 pages and 400 give 599 / 200 = 2.
  // An empty list gives 0, raised to 1 below.
  long long pages = (std::max(0LL, total) + page_size - 1) / page_size;
  return static_cast<int>(std::max(1LL, pages));
}

int step_page(int stored, int delta, std::optional<long long> total) {
  // A stored page of 0 counts as page 1, so a step of 1 leads to page 2. With 450 records the last
  // page is 3, and a further step stays there.
  int page = std::max(1, (stored > 0 ? stored : 1) + delta);
  if (total) page = std::min(page, last_page(*total));
  return page;
}

std::string page_label_text(long long total, int page, int page_size) {
  return "共 " + std::to_string(total) + " 条 · 第 " + std::to_string(page) + "/" +
         std::to_string(last_page(total, page_size)) + " 页";
}

std::string offline_note(const json& reply) {
  if (!reply.is_object()) return "";
  auto flag = reply.find("offline_cache");
  if (flag == reply.end() || !flag->is_boolean() || !flag->get<bool>()) return "";
  // A copy that does not hold the whole register says how much it holds.
  if (auto c = reply.find("cache_complete"); c != reply.end() && c->is_boolean() && !c->get<bool>()) {
    auto held = reply.find("cache_total");
    return "离线缓存不完整：已缓存 " + std::to_string(held != reply.end() && held->is_number_integer() ? held->get<long long>() : 0) +
           " 条";
  }
  std::string when;
  // The first 16 characters of a "YYYY-MM-DD HH:MM:SS" text drop the seconds; a shorter text is
  // kept whole.
  if (auto t = reply.find("cache_updated_at"); t != reply.end() && t->is_string()) when = t->get<std::string>().substr(0, 16);
  return "离线缓存 · 更新于 " + (when.empty() ? std::string("—") : when);
}

bool has_server_filters(const Params& q) {
  for (const auto& [k, v] : q) {
    // filter_params can send these with every load, so they say nothing about whether the user has
    // narrowed the list.
    if (k == "q" || k == "page" || k == "page_size" || k == "life_status" || k == "online") continue;
    const std::string t = text::strip(v);
    if (!t.empty() && !text::iequals(t, "false") && t != "0" && !text::iequals(t, "none")) return true;
  }
  return false;
}

std::string offline_failure_note(bool filtered) {
  return filtered ? "已离网 · 筛选需连接服务器" : "已离网 · 需连接服务器";
}

}  // namespace velso::client
