// Medical-insurance result store (module batch_yibao): the roster of checked
// persons, their captured result pages in one table per page of PAGE_SPECS,
// the check preferences, the summaries and the export.
#pragma once
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/core/services.hpp"
#include "api/yibao/page_specs.hpp"

namespace velso::api::yibao_store {

using velso::yibao::PageDef;

// ---- contribution periods (periods.cpp) ----

// The tokens of a period text: YYYY-MM forms written as YYYYMM, then every
// six-digit run beginning with 19 or 20; without one, the pieces between
// separators (the whole text when none is left).
std::vector<std::string> period_tokens(std::string_view text);
// The largest YYYYMM run; else the first six digits; else the first four
// times 100; else 0.
long long period_sort_key(std::string_view token);
// The token of the greatest key, as its first six digits when it has as
// many; "" without a token.
std::string latest_period(std::string_view text);
// The period of a contribution row from 费款所属期, else from the start and end.
std::string row_period(std::string_view fee_period, std::string_view start, std::string_view end);

// Latest periods of texts met before, for the scans of many rows.
class PeriodMemo {
 public:
  struct Entry {
    std::string period;
    long long key = 0;
  };
  const Entry& of(std::string_view fee_period, std::string_view start, std::string_view end);

 private:
  std::unordered_map<std::string, Entry> seen_;
  std::string key_;  // the look-up's key, its room kept
};

// ---- rows (rows.cpp) ----

// A page's row as kept: one value per caption, trimmed, and its place.
struct CleanRow {
  std::vector<std::string> values;
  long long row_no = 0;
  json item;  // the captions and _row_no, as stored in row_json
};
// Mapping rows only; all-empty rows and, on pages with a status caption,
// rows whose status is blank are dropped.
std::vector<CleanRow> clean_rows(const PageDef& page, const json& rows);

// True for a status that the status choice prefers: with blanks removed it
// contains 正常 and not 暂停.
bool is_normal_status(std::string_view status);
// A name of PAGE_SPECS written in SQL: backquoted, backquotes inside removed.
std::string sql_name(std::string_view name);
// Any value as text: strings as they are, null as "", others as JSON.
std::string value_text(const json& v);
// The text with every blank removed.
std::string without_blanks(std::string_view s);

// Texts kept once each for the summaries of many persons, which refer to them.
class TextPool {
 public:
  std::string_view keep(std::string_view text);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> texts_;
};

// The summary of one person built from its rows, in any order; its texts
// are kept in a pool that outlives it.
struct Summary {
  struct Pick {  // the row a choice settled on, by (row_no, id)
    long long row_no = 0, id = 0;
    bool normal = false;
    bool set = false;
    bool before(long long r, long long i) const { return r < row_no || (r == row_no && i < id); }
    // The status choice: the first normal row, else the first row. True
    // when the row given is the new choice.
    bool take(long long r, long long i, bool is_normal) {
      if (set && !(is_normal && !normal) && !(is_normal == normal && before(r, i))) return false;
      *this = {r, i, is_normal, true};
      return true;
    }
  };
  // What each page table gives; rows: its rows of the person.
  struct Insure {
    Pick pick;
    std::string_view status, person_type, place, unit;
    long long rows = 0;
  } insure;
  struct Fee {
    Pick pick;
    long long key = 0;  // the sort key of the period
    std::string_view periods, personal_pay, fiscal_sub;
    long long rows = 0;
  } fee;
  struct National {
    Pick pick;
    std::string_view status, unit;
    long long rows = 0;
  } national;

  // One row of the page; values by caption name.
  void take_insure(TextPool& pool, long long row_no, long long id, std::string_view status, std::string_view type,
                   std::string_view place, std::string_view unit);
  void take_fee(TextPool& pool, long long row_no, long long id, const PeriodMemo::Entry& period, std::string_view pay,
                std::string_view sub);
  void take_national(TextPool& pool, long long row_no, long long id, std::string_view status, std::string_view unit);
  // The summary's members of a list item as JSON text, each after a comma.
  void write_to(std::string& out) const;
};

// The summaries of persons, with the texts they refer to.
struct Summaries {
  std::deque<TextPool> texts;  // a pool per page table read
  std::unordered_map<long long, Summary> of;
  // The person's summary, an empty one for a person without rows.
  const Summary& find(long long person_id) const;
  // Takes in the summaries of other page tables than those read here.
  void merge(Summaries&& other);
};

// Summaries of persons read per page table; ids empty: every person, each
// table read whole.
Summaries read_summaries(db::Connection& c, const std::vector<long long>& ids);
// The same of one page table (its place in PAGE_SPECS).
Summaries read_page_summaries(db::Connection& c, size_t page, const std::vector<long long>& ids);

// {"insure": [...], ...} of a person: row_json objects, else caption values.
json person_pages(db::Connection& c, long long person_id);

// Fields of a person written by an upsert, as text.
struct PersonIn {
  std::string resident_id, name, id_card, group_name, phone;
};
// Inserts or updates the person by its ID-card number; returns its id.
// status: the stored one is kept for an existing person when none is given.
long long upsert_person(db::Connection& c, const PersonIn& p, const std::optional<std::string>& status);
// Refuses an unknown key (400 "未知页签: ") or a page of too many rows
// (400 "页签行数超过 500: ") before anything is written.
void check_pages(const json& pages);
// Replaces the person's rows of the page; returns the number kept.
long long save_page(db::Connection& c, long long person_id, const PageDef& page, const json& rows,
                    const std::string& now);

// The person row as served: numbers masked unless plain.
json served_person(json row, bool plain);
// Age in whole years from an ID-card number, as the export reads it.
std::optional<int> export_age(std::string_view id_card);

// ---- schema (schema.cpp) ----

// The module's schema state: a ready flag per server.
class Schema {
 public:
  explicit Schema(const Services& s) : s_(s) {}
  // Creates the tables once; throws when they cannot be made (routes fail).
  void ensure();
  // The same, every failure ignored (registration and server start).
  void ensure_quietly() noexcept;
  bool ready() const { return ready_.load(); }

 private:
  const Services& s_;
  std::atomic<bool> ready_{false};
  std::mutex mu_;
};

// The status counted for a stored one: the not-found words fold into 查无.
std::string counted_status(std::string_view stored);

// ---- export (export.cpp) ----

// The workbook of the persons (repeated ids repeat rows) and pages asked.
std::string export_workbook(db::Connection& c, const std::vector<long long>& person_ids,
                            const std::vector<std::string>& page_keys, bool plain);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::yibao_store
