// The data side of a generic list: query parameters from the filters, cell
// texts, rows with the household gap rows, and paging. Widget-free.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/api.hpp"
#include "client/core/json.hpp"

namespace velso::client {

inline constexpr int kListPageSize = 200;
inline constexpr size_t kFillBatch = 60;  // rows inserted per UI tick
inline constexpr const char* GAP_TAG = "hh_gap";
inline constexpr const char* GAP_PREFIX = "__gap__";

// What the filters of a list hold when a load starts.
struct FilterState {
  int page = 0;                                 // the stored page, 0 when none
  std::optional<std::string> q;                 // the search text, when the kind has an entry
  std::map<std::string, std::string> values;    // by filter name, only the kind's own filters
  std::map<std::string, std::string> stored;    // age_min, age_max, death_from, death_to
};

// The query parameters of a list load, in a fixed order.
Params filter_params(const FilterState& s);

// An age range in words: "80岁及以上", "17岁及以下", "60~69岁"; empty without bounds.
std::string age_range_words(std::string_view age_min, std::string_view age_max);
// The stored filters a counter's jump sets (age_min, age_max, death_from,
// death_to), each group in words: "年龄 80岁及以上", "去世 2026-01-01 至
// 2026-12-31". Keys: "age", "death"; groups without values are left out.
std::vector<std::pair<std::string, std::string>> stored_filter_words(const std::map<std::string, std::string>& stored);

// The group_id a group choice sends: "none" for "未分组", the id for a
// choice "{id} · {name}", nothing otherwise.
std::optional<std::string> group_choice_id(std::string_view choice);

// A cell's text: empty for a missing, null, empty, zero or false value.
std::string cell_text(const json& item, std::string_view key);

struct ListRow {
  std::string id;  // the record's id as text, or "__gap__{n}"
  bool gap = false;
  std::vector<std::string> cells;
  int item = -1;  // index into the items, -1 for a gap row
};

// The table rows of a load; residents get a gap row between consecutive
// items of different households.
std::vector<ListRow> build_rows(std::string_view kind, const std::vector<std::string_view>& columns,
                                const json& items);

// The items and total of a list reply: total falls back to the number of
// items when missing or 0.
long long reply_total(const json& reply);

int last_page(long long total, int page_size = kListPageSize);
// The page after moving by delta: at least 1, held at the last page when a
// total is known.
int step_page(int stored, int delta, std::optional<long long> total);
std::string page_label_text(long long total, int page, int page_size = kListPageSize);
inline constexpr const char* FAILED_PAGE_LABEL = "共 0 条";
// Beside the page label when a reply came from the local copy (offline_cache):
// "离线缓存 · 更新于 {YYYY-MM-DD HH:MM}" ("—" before any write), or, while
// the copy lacks part of the register (cache_complete false),
// "离线缓存不完整：已缓存 {cache_total} 条"; else empty.
std::string offline_note(const json& reply);

// A parameter other than q, page, page_size, life_status and online whose
// trimmed value is not empty, "false", "0" or "none" (case ignored): a filter
// that only the server honours (the offline copy of the resident list answers
// by keyword and life status alone).
bool has_server_filters(const Params& q);
// Beside the page label, in place of an error box, when a list could not
// reach the server: the filter needs it, or the list itself does.
std::string offline_failure_note(bool filtered);
// Its longer explanation (the label's tooltip).
inline constexpr const char* OFFLINE_FAILURE_HINT =
    "已离网：连不上数据所在的电脑。离线时居民名单只能按姓名、身份证号或手机号查本机缓存；"
    "按条件筛选和其他列表需要连接服务器，恢复连接后点「查询」。";

}  // namespace velso::client
