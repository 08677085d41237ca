// Rules of the offline resident cache (see offline_rules.hpp).
#include "extensions/offline_cache/offline_rules.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "util/mask.hpp"
#include "util/text.hpp"

namespace velso::ext::offline {

namespace {

bool one_of_ci(std::string_view v, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text::iequals(v, w)) return true;
  return false;
}

// Strict parse: after trimming, from_chars must consume the whole text, so "", "12a", "+5" and a
// number too large for int all give none. The callers then choose their own default.
std::optional<int> whole(std::string_view raw) {
  std::string t = text::strip(raw);
  int v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// A missing or null field reads as "", and a value that is not a string as its JSON text, so a
// group name sent as the number 3 still yields the label part "3".
std::string text_at(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Accepts a JSON number or a string that is wholly a number once trimmed: 3.7 gives 3, "4" gives
// 4, "4人" and null give none. None and 0 differ to enrich_live_reply, which takes a given 0 as a
// carried count.
std::optional<long long> count_at(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    long long v = 0;
    const std::string s = text::strip(it->get<std::string>());
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  return std::nullopt;
}

// Ids of 0 or below mean no household; otherwise such rows would be tallied together as if they
// shared one.
std::optional<long long> household_of(const json& item) {
  auto id = count_at(item, "household_id");
  return id && *id > 0 ? id : std::nullopt;
}

bool living(const json& item) {
  const std::string s = text::strip(text_at(item, "life_status"));
  return s.empty() || s == LIVING;
}

}  // namespace

std::string bare_path(std::string_view path) {
  // The query goes first so that the loop below sees the path's own end: "/api/residents/?page=2"
  // becomes "/api/residents". A lone "/" is kept.
  std::string p(path.substr(0, path.find('?')));
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool is_resident_list(std::string_view bare) { return bare == "/api/residents"; }
bool is_searchable_list(std::string_view bare) { return bare == "/api/residents" || bare == "/api/households"; }

std::string param(const client::Params& q, std::string_view key) {
  std::string v;
  for (const auto& [k, val] : q)
    if (k == key) v = val;
  return v;
}

bool asks_masked(const client::Params& q) {
  return one_of_ci(text::strip(param(q, "online")), {"false", "0", "no", "off"});
}

milliseconds timeout_for(const Timings& t, std::string_view bare, const client::Params& q) {
  if (!is_searchable_list(bare)) return t.other;
  // A keyword of blanks counts as none and gets the list time-out (6 s by default) instead of the
  // search one (1.5 s).
  return text::strip(param(q, "q")).empty() ? t.list : t.search;
}

bool is_network_failure(const std::exception& e) {
  // The pointer form of the cast gives null for other exception types, so those count as not the
  // network's.
  auto* api = dynamic_cast<const client::ApiError*>(&e);
  return api && api->network();
}

std::optional<Target> probe_target(std::string_view base) {
  std::string rest = text::strip(base);
  std::string scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string::npos) {
    scheme = text::to_lower_ascii(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  Target t;
  std::string port_text;
  // A bracketed host holds colons of its own, so its port is looked for only after the "]"; an
  // unclosed bracket gives no target.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    t.host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    t.host = authority;
  }
  if (t.host.empty()) return std::nullopt;
  auto port = whole(port_text);
  t.port = port && *port > 0 && *port < 65536 ? *port : scheme == "https" ? 443 : 80;
  return t;
}

std::string host_key(std::string_view base) {
  std::string b = text::strip(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  auto sep = b.find("://");
  const size_t start = sep == std::string::npos ? 0 : sep + 3;
  const size_t end = b.find_first_of("/?#", start);
  return text::to_lower_ascii(b.substr(0, end)) + (end == std::string::npos ? std::string() : b.substr(end));
}

CacheQuery cache_query(const client::Params& q, bool viewer) {
  CacheQuery c;
  c.q = text::strip(param(q, "q"));
  c.life_status = text::strip(param(q, "life_status"));
  if (c.life_status.empty()) c.life_status = LIVING;
  // Unreadable numbers take the default, readable ones are clamped: page "0" becomes 1, page_size
  // "abc" 20 and page_size "9999" 5000.
  c.page = std::max(1, whole(param(q, "page")).value_or(1));
  c.page_size = std::clamp(whole(param(q, "page_size")).value_or(20), 1, 5000);
  // A viewer gets masked numbers whatever the request says; other roles get them when they ask.
  c.masked = viewer || asks_masked(q);
  return c;
}

bool life_status_keeps(std::string_view asked, std::string_view row_status) {
  if (asked != LIVING && asked != DECEASED) return true;
  const std::string s = text::strip(row_status);
  return (s.empty() ? std::string(LIVING) : s) == asked;
}

// "3组", "甲" and 4 give "3组甲屋（4人）"; with 0 members the bracket is left out. The empty result tells
// enrich_item to leave the addresses as they are.
std::string house_label(std::string_view group_name, std::string_view head_name, long long members) {
  const std::string head = text::strip(head_name);
  if (head.empty()) return "";
  std::string label = text::strip(group_name) + head + "屋";
  if (members > 0) label += "（" + std::to_string(members) + "人）";
  return label;
}

// An item with a household takes the count from household_count and ignores its own member_count.
// When n ends at 0, member_count is left untouched and the label carries no number.
void enrich_item(json& item, std::optional<long long> household_count) {
  if (!item.is_object()) return;
  long long n = 0;
  if (household_of(item))
    n = household_count.value_or(0);
  else
    n = count_at(item, "member_count").value_or(0);
  if (n > 0) item["member_count"] = n;
  const std::string label = house_label(text_at(item, "group_name"), text_at(item, "head_name"), n);
  if (!label.empty()) {
    item["house_address"] = label;
    item["address"] = label;
  }
}

// Needs two passes, since a household's count is known only after all its items were seen. Three
// items of household 7, two of them living, each get 2 when none carries a member_count; if one
// carries 5, all three get 5.
void enrich_live_reply(json& reply) {
  if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_array()) return;
  json& items = reply["items"];
  std::map<long long, long long> carried, living_count;
  for (const auto& it : items) {
    if (!it.is_object()) continue;
    auto hid = household_of(it);
    if (!hid) continue;
    if (auto c = count_at(it, "member_count")) carried[*hid] = std::max(carried[*hid], *c);
    if (living(it)) ++living_count[*hid];
  }
  for (auto& it : items) {
    if (!it.is_object()) continue;
    std::optional<long long> count;
    if (auto hid = household_of(it)) {
      auto c = carried.find(*hid);
      count = c != carried.end() ? c->second : living_count[*hid];
    }
    enrich_item(it, count);
  }
}

long long group_number(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && !(name[i] >= '0' && name[i] <= '9')) ++i;
  if (i == name.size()) return 999999;
  long long v = 0;
  // Stopping at 999999999 keeps the next step of v * 10 within range however long the run of
  // digits is. "第12组3" gives 12.
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) v = std::min(v * 10 + (name[i] - '0'), 999999999LL);
  return v;
}

void mask_item(json& item) {
  if (!item.is_object()) return;
  // Values that are not strings, null among them, are left as they are.
  for (auto [key, rule] : {std::pair{"id_card", &mask::id_card}, std::pair{"phone", &mask::phone}})
    if (auto it = item.find(key); it != item.end() && it->is_string()) *it = rule(it->get<std::string>());
}

// With 200 rows a page and a total of 450, page 3 finishes the pass because 600 reaches 450; a cap
// of 2 would end it with neither finished nor failed set. Only exceptions from fetch become a
// failed pass; one thrown by write goes to the caller.
StatusPass read_status(int page_cap, int page_size, const std::function<json(int)>& fetch,
                       const std::function<long long(const json&)>& write, const std::function<bool()>& stopping) {
  StatusPass pass;
  for (int page = 1; page <= page_cap; ++page) {
    // A stop leaves both finished and failed false, the same result as the cap, so the caller must
    // check its stop flag to tell them apart.
    if (stopping && stopping()) return pass;
    pass.last_page = page;
    json reply;
    try {
      reply = fetch(page);
    } catch (const std::exception& e) {
      pass.failed = true;
      pass.error = e.what();
      return pass;
    }
    if (!reply.is_object()) {
      pass.failed = true;
      pass.error = "reply is not an object";
      return pass;
    }
    const json items = reply.contains("items") && reply["items"].is_array() ? reply["items"] : json::array();
    if (items.empty()) {
      pass.finished = true;
      return pass;
    }
    pass.written += write(items);
    const long long total = count_at(reply, "total").value_or(0);
    // A reply without a readable total counts as 0, so its first page ends the pass. The product
    // is formed as long long to avoid int overflow.
    if (static_cast<long long>(page) * page_size >= total) {
      pass.finished = true;
      return pass;
    }
  }
  return pass;  // the cap came first: rows past it were not seen
}

}  // namespace velso::ext::offline
