// The widget-free rules of the medical-insurance check page: the roster and
// its records, statuses and re-check needs, the batch size, the filter,
// status lines and run tails, household order and the detail geometry.
#pragma once
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client::yibao_check {

// The seven result fields of a stored person, in order.
inline constexpr std::array<const char*, 7> RESULT_FIELDS = {"insure_status", "person_type",  "insure_place",
                                                             "fee_periods",   "personal_pay", "fiscal_sub",
                                                             "national_status"};

// One roster row: the resident and what the store holds for it.
struct RosterRow {
  std::string id, household_id, name, id_card, phone, group_name;
  std::string status;  // "待查", "已收录", "查无" or another stored word
  std::array<std::string, 7> results;  // RESULT_FIELDS
  std::string note;
  std::optional<long long> db_person_id;

  const std::string& result(std::string_view key) const;
  bool results_blank() const;
  // The value of a roster or filter column by key.
  std::string value(std::string_view key) const;
};

// _yibao_rows: rows by resident id, in load order.
class Roster {
 public:
  bool empty() const { return rows_.empty(); }
  size_t size() const { return rows_.size(); }
  bool contains(const std::string& id) const { return at_.count(id) > 0; }
  RosterRow* find(const std::string& id);
  const RosterRow* find(const std::string& id) const;
  // Adds a row at the end (a present id is replaced in place).
  void put(RosterRow row);
  const std::vector<RosterRow>& rows() const { return rows_; }
  std::vector<RosterRow>& rows() { return rows_; }
  void clear();

 private:
  std::vector<RosterRow> rows_;
  std::unordered_map<std::string, size_t> at_;
};

// Text of a JSON value as the page shows it: "" for null, numbers written out.
std::string text_of(const json& v);
std::string field(const json& obj, const char* key);

// The stored persons indexed for the roster: by ID-card number, and by
// resident id for rows whose numbers come masked. Of each person it keeps
// what the roster shows: id, numbers, status, results and its preview.
class StoredIndex {
 public:
  struct Stored {
    json person;
    std::string preview;
  };
  using Preview = std::function<std::string(const json& person)>;

  StoredIndex() = default;
  StoredIndex(const StoredIndex&) = delete;
  StoredIndex& operator=(const StoredIndex&) = delete;
  StoredIndex(StoredIndex&&) = default;

  void add(const json& persons, const Preview& preview);
  // The stored person of a resident: by number unless it is masked, else by resident id.
  const Stored* find(const std::string& resident_id, const std::string& id_card) const;

 private:
  std::deque<Stored> persons_;  // stable places for the maps
  std::unordered_map<std::string, const Stored*> by_card_, by_resident_;
};

bool is_masked(std::string_view id_card);

// A stored status as the roster shows it: blank → 待查; 已收录 with blank results → 查无.
std::string roster_status(const std::string& stored, const RosterRow& row);
// The row of a resident item with what the store holds (null: nothing).
RosterRow row_of(const json& resident, const json* stored, const std::string& preview);
// Takes the stored person's results, note and id into the row.
void take_stored(RosterRow& row, const json& stored, const std::string& preview);

// _yibao_needs_retry.
bool needs_retry(const RosterRow& row);

// The batch size of the choice's text (else the stored preference, else 1),
// any failure counting as 1, held between 1 and 100.
int batch_size(const std::string& choice, const json& stored_pref);
// The batch choices: the standard ones and the stored value when it is another.
std::vector<std::string> batch_choices(long long stored);

// "名单 {shown}/{counted} · 待查 … · 已收录 … · 查无 …"
std::string roster_summary(const Roster& roster);

// The status line with a new tail: the base before the first "｜", trimmed
// (default_base when blank and one is given), "｜" and the tail.
std::string with_tail(const std::string& line, const std::string& tail, const std::string& default_base = "");

// The progress tail of a phase for a person ("" when none is known).
std::string progress_tail(const std::string& phase, const std::string& name, long long tabs, int remaining);

// A column filter: include and exclude texts per column key.
struct ColumnFilter {
  std::string key, include, exclude;
};
// The row matches every condition (lower-case contains, trimmed texts).
bool filter_match(const RosterRow& row, const std::vector<ColumnFilter>& filters);

// A member of a household re-check.
struct Member {
  std::string id, name, id_card, phone, relation;
  std::string sort_order;  // as served
};
// The head first, then by sort_order (missing or not a number: 1e9), then by id as text; repeats dropped.
std::vector<Member> order_members(std::vector<Member> members);
// The first 8 names joined by "、", then " 等{n}人" when there are more.
std::string member_names(const std::vector<Member>& members);

// The ending of a run that stops, as the status tail shows it.
struct RunEnd {
  bool stopped = false, has_total = false, all_done = false, queues_empty = true;
  bool overwrite_mentioned = false, household_mode = false, retry_mode = false, retry_queue_empty = true;
};
std::string run_ending(const RunEnd& e);

// The detail window's width for a screen width (0: unknown, counts as 1400).
int detail_width(int screen_width);
// Table column widths of the detail window by caption.
int detail_column_width(std::string_view caption);

// A summary of the stored person's pages, at most max_chars characters.
std::string page_preview(const json& person, int max_chars);

// The timings of the page and of the host's capture script, in one place
// so that tests can shorten them.
struct Timings {
  int load_after_ensure_ms = 600;   // the web view loads an address after it was ensured
  int query_after_open_ms = 1800;   // a query starts after the site had to be opened
  int next_person_ms = 1200;        // the next person starts after a capture was stored
  int maximise_filter_ms = 80;      // the filter window is maximised after opening
  int host_poll_ms = 150;           // the capture script's look at the page
  int host_settle_ms = 800;         // quiet time after the last answer of the service
  int host_change_ms = 4000;        // how long to wait for an answer at all
  int host_wait_ms = 20000;         // the longest wait for the form and the results
};
Timings& timings();

}  // namespace velso::client::yibao_check
