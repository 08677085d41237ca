// GET /api/export/{kind}: the list of a kind with its filters as a workbook
// with the operator's watermark and an information sheet.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "api/core/heavy_builds.hpp"
#include "api/export/columns.hpp"
#include "api/export/export.hpp"
#include "api/export/links.hpp"
#include "api/http/download.hpp"
#include "api/registry/doorplate.hpp"
#include "api/registry/households.hpp"
#include "api/registry/residents.hpp"
#include "api/registry/residents_common.hpp"
#include "api/registry/special.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "api/xlsx/writer.hpp"
#include "storage/idcard.hpp"

namespace velso::api::sheets {

namespace {

namespace F = http::F;

const http::Model kExportQuery("ExportQuery", {
    F::str("q").dflt(""),
    F::str("building").dflt(""),
    F::str("special").dflt(""),
    F::str("gender").dflt(""),
    F::str("relation").dflt(""),
    F::str("group_id").dflt(""),
    F::str("age_min").dflt(""),
    F::str("age_max").dflt(""),
    F::boolean("online").dflt(true),
    F::str("life_status").dflt("在世"),
    F::str("age_mode").dflt("full"),
});

// Rows read and written a chunk at a time: an export of any size holds
// one chunk in memory, never the list whole.
constexpr long long kChunk = 1000;

std::string field_text(const json& row, const char* k) {
  auto it = row.find(k);
  if (it == row.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<long long> bound_of(const std::string& raw) {
  std::string s = text::strip(raw);
  if (!text::is_ascii_digits(s)) return std::nullopt;
  return s.size() > 9 ? 999999999LL : std::stoll(s);
}

struct AgeRule {
  bool full = true;
  std::optional<long long> lo, hi;
  bool bounded() const { return lo || hi; }
};

// This year minus the birth year: from the birth date, else the ID-card number.
std::optional<int> age_by_year(const json& item, const std::string& raw_card, const Date& today) {
  if (auto d = parse_date(text::strip(field_text(item, "birth_date")))) return today.year - d->year;
  if (auto f = idcard::parse_id_card(raw_card, today)) return today.year - f->birth_date.year;
  return std::nullopt;
}

using RowSink = std::function<void(std::vector<json>&)>;

constexpr size_t kResidentChunk = 500;

// The resident list's items (without age bounds and death dates), the age
// column by the rule, and only the rows within the bounds; handed to the
// sink a few hundred at a time, in list order.
void resident_rows(Connection& conn, const http::Fields& f, bool plain, const AgeRule& rule, const RowSink& sink) {
  residents::ListQuery q = residents::filters_of(f);
  q.page = 1;
  q.page_size = std::numeric_limits<int>::max();  // every row the filters select
  q.plain = plain;
  q.today = clock::today();
  const std::vector<long long> all = residents::page_ids(conn, q).ids;

  for (size_t at = 0; at < all.size(); at += kResidentChunk) {
    auto first = all.begin() + static_cast<std::ptrdiff_t>(at);
    auto last = first + static_cast<std::ptrdiff_t>(std::min(kResidentChunk, all.size() - at));
    std::vector<json> items = residents::items_of(conn, std::vector<long long>(first, last), plain);
    if (!rule.full) {
      // The served numbers may be masked: read the stored ones of the rows
      // whose age has to come from the number.
      std::vector<long long> ids;
      for (const auto& r : items)
        if (!parse_date(text::strip(field_text(r, "birth_date")))) ids.push_back(registry::as_id(r["id"]));
      std::map<long long, std::string> cards;
      if (!ids.empty()) {
        db::Args args(ids.begin(), ids.end());
        const std::string sql = "SELECT id, id_card FROM residents WHERE id IN (" + registry::placeholders(ids.size()) + ")";
        for (const auto& r : conn.query(sql, args))
          cards[registry::as_id(r["id"])] = field_text(r, "id_card");
      }
      for (auto& r : items) {
        auto it = cards.find(registry::as_id(r["id"]));
        auto age = age_by_year(r, it == cards.end() ? "" : it->second, q.today);
        r["age"] = age ? json(*age) : json("");
      }
    }
    if (rule.bounded()) {
      std::erase_if(items, [&](const json& r) {
        auto a = r.find("age");
        if (a == r.end() || !a->is_number_integer()) return true;
        long long v = a->get<long long>();
        return (rule.lo && v < *rule.lo) || (rule.hi && v > *rule.hi);
      });
    }
    sink(items);
  }
}

// The household numbers of a register's rows that link households.
void add_household_numbers(Connection& conn, std::vector<json>& items) {
  std::vector<long long> ids;
  for (const auto& r : items)
    if (long long id = registry::as_id(r.value("household_id", json(nullptr)))) ids.push_back(id);
  const std::map<long long, json> numbers = household_numbers(conn, ids);
  for (auto& r : items) {
    auto it = numbers.find(registry::as_id(r.value("household_id", json(nullptr))));
    r["household_no"] = it == numbers.end() ? json(nullptr) : it->second;
  }
}

// Each household's house by its own key (its 房屋地址 is the household's label).
void add_house_keys(Connection& conn, std::vector<json>& items) {
  std::vector<long long> ids;
  for (const auto& r : items)
    if (long long id = registry::as_id(r.value("house_id", json(nullptr)))) ids.push_back(id);
  std::map<long long, db::Row> houses;
  if (!ids.empty())
    for (auto& h : conn.query("SELECT id, building, unit, room_no, address FROM houses WHERE id IN (" +
                                  registry::placeholders(ids.size()) + ")",
                              db::Args(ids.begin(), ids.end())))
      houses.emplace(registry::as_id(h["id"]), std::move(h));
  for (auto& r : items) {
    auto it = houses.find(registry::as_id(r.value("house_id", json(nullptr))));
    const bool found = it != houses.end();
    r["house_building"] = found ? it->second["building"] : json(nullptr);
    r["house_unit"] = found ? it->second["unit"] : json(nullptr);
    r["house_room_no"] = found ? it->second["room_no"] : json(nullptr);
    r["house_place"] = found ? it->second["address"] : json(nullptr);
  }
}

// Every row of the kind's list with its filters, handed to the sink a chunk
// at a time, in list order.
void list_rows(Connection& conn, const Services& s, const std::string& kind, const http::Fields& f, bool plain,
               const AgeRule& rule, const RowSink& sink) {
  if (kind == "residents") return resident_rows(conn, f, plain, rule, sink);
  // One page of the list: its rows (fewer than asked at the end).
  std::function<std::vector<json>(long long offset)> page;
  registry::DoorplateMap doorplates;
  std::shared_ptr<const SpecialKind> special;
  if (kind == "houses") {
    registry::ensure_house_coordinates(conn);
    doorplates = registry::refresh_doorplates(conn);
    page = [&](long long offset) {
      return registry::list_houses(conn, f.str("q"), f.str("building"), offset, kChunk, doorplates).items;
    };
  } else if (kind == "households") {
    households::ensure_land_area_column(conn);
    // The doorplates as the houses export writes them.
    registry::refresh_doorplates(conn);
    page = [&](long long offset) {
      households::ListQuery q;
      q.q = f.str("q");
      q.building = f.str("building");
      q.special = f.str("special");
      q.offset = offset;
      q.limit = kChunk;
      std::vector<json> items = households::list(conn, q).items;
      add_house_keys(conn, items);
      return items;
    };
  } else if ((special = s.special().find(kind))) {
    page = [&](long long offset) {
      special::RegisterQuery q;
      q.q = f.str("q");
      q.plain = plain;
      q.offset = offset;
      q.limit = kChunk;
      std::vector<json> items = special::list_register(conn, *special, q).items;
      if (special->link_column == "household_id") add_household_numbers(conn, items);
      return items;
    };
  } else {
    return;
  }
  for (long long offset = 0;; offset += kChunk) {
    std::vector<json> items = page(offset);
    const bool last = static_cast<long long>(items.size()) < kChunk;
    sink(items);
    if (last) break;
  }
}

// Chunks of rows handed from the reading thread to a writing one, at most
// two waiting: the sheet is written while the next chunk is read. Written
// chunks come back to be freed by the thread that made them (a free from
// another thread waits on the maker's heap).
class RowPipe {
 public:
  explicit RowPipe(RowSink write) : write_(std::move(write)), writer_([this] { run(); }) {}
  RowPipe(const RowPipe&) = delete;
  RowPipe& operator=(const RowPipe&) = delete;
  // Left early (the reading failed): the rows still waiting are dropped.
  ~RowPipe() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
      waiting_.clear();
    }
    ready_.notify_one();
    if (writer_.joinable()) writer_.join();
  }

  // Throws what the writing threw.
  void put(std::vector<json>& items) {
    std::deque<std::vector<json>> written;
    std::unique_lock lock(m_);
    room_.wait(lock, [&] { return waiting_.size() < 2 || failed_; });
    if (failed_) std::rethrow_exception(failed_);
    waiting_.push_back(std::move(items));
    written.swap(written_);
    lock.unlock();
    ready_.notify_one();
  }

  // Waits for every row to be written; throws what the writing threw.
  void finish() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    ready_.notify_one();
    writer_.join();
    if (failed_) std::rethrow_exception(failed_);
  }

 private:
  void run() {
    for (;;) {
      std::vector<json> items;
      {
        std::unique_lock lock(m_);
        ready_.wait(lock, [&] { return !waiting_.empty() || closed_; });
        if (waiting_.empty()) return;
        items = std::move(waiting_.front());
        waiting_.pop_front();
      }
      room_.notify_one();
      try {
        write_(items);
      } catch (...) {
        std::lock_guard lock(m_);
        failed_ = std::current_exception();
        written_.push_back(std::move(items));
        room_.notify_all();
        return;
      }
      std::lock_guard lock(m_);
      written_.push_back(std::move(items));
    }
  }

  RowSink write_;
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<json>> waiting_, written_;
  bool closed_ = false;
  std::exception_ptr failed_;
  std::thread writer_;  // last: it starts once the rest is made
};

std::string bound_text(const std::optional<long long>& b) { return b ? std::to_string(*b) : "*"; }

}  // namespace

void declare_export(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/export/{kind}", {.guard = Guard::user, .query = &kExportQuery}, [](Ctx& c) {
    const std::string kind = c.path("kind");
    auto cols_it = export_cols().find(kind);
    if (cols_it == export_cols().end()) fail(404, "不支持导出该模块");
    const auto& cols = cols_it->second;
    const bool plain = c.plain();
    const bool residents = kind == "residents";
    // Residents and the registers match numbers by the keyword (whole only
    // when masked): the export spends the lists' allowance.
    if (!plain && kind != "houses" && kind != "households") c.s.limit_number_search(c.me(), c.query.str("q"));
    const auto place = c.s.heavy_builds().enter();
    const std::string mode = text::to_lower_ascii(text::strip(c.query.str("age_mode")));
    AgeRule rule;
    rule.full = mode == "full" || mode == "足月" || mode == "exact";
    if (residents) {
      rule.lo = bound_of(c.query.str("age_min"));
      rule.hi = bound_of(c.query.str("age_max"));
    }

    const CurrentUser& me = c.me();
    const std::string op = text::strip(me.display_name).empty() ? me.username : me.display_name;
    const std::string stamp = clock::now_local_stamp();
    std::string title = "岚禾系统导出 · 操作人：" + op + " · 时间：" + stamp + " · 模块：" + kind;
    if (residents) {
      title += rule.full ? " · 年龄按足月" : " · 年龄按年份";
      if (rule.bounded()) title += " · 年龄" + bound_text(rule.lo) + "~" + bound_text(rule.hi);
    }

    // Rows go to the sheet as they are read, in order.
    xlsx::Workbook book(xlsx::Workbook::Rows::in_order);
    auto& sheet = book.add_sheet(kind);
    sheet.merge(0, 0, cols.size() - 1, title);
    std::vector<xlsx::Value> header;
    for (const auto& col : cols) header.emplace_back(col.header);
    sheet.write_row(1, header, true);
    sheet.text_columns(text_columns(cols));
    size_t r = 2;
    // Each row's fields taken in one pass (a row's object finds a key by
    // walking its fields).
    std::unordered_map<std::string, size_t> column_of;
    for (size_t i = 0; i < cols.size(); ++i) column_of.emplace(cols[i].key, i);
    // Once: the rows go to the sheet as they are read.
    c.s.tx_once([&](Connection& conn) {
      RowPipe pipe([&](std::vector<json>& items) {
        for (const auto& row : items) {
          for (const auto& [key, value] : row.items())
            if (auto at = column_of.find(key); at != column_of.end()) sheet.write_json(r, at->second, value);
          ++r;
        }
      });
      list_rows(conn, c.s, kind, c.query, plain, rule, [&](std::vector<json>& items) {
        stop_if_client_gone();
        pipe.put(items);
      });
      pipe.finish();
    });
    const size_t count = r - 2;
    sheet.write(r + 1, 0, "【水印】导出人 " + op + " / " + stamp + " / 仅限岚禾内部使用 请勿外传");

    auto& info = book.add_sheet("导出信息");
    std::vector<std::pair<std::string, xlsx::Value>> lines = {
        {"系统", std::string("岚禾系统")}, {"模块", kind},     {"操作人", op},
        {"账号", me.username},             {"导出时间", stamp}, {"记录数", static_cast<double>(count)},
    };
    if (residents) {
      lines.emplace_back("年龄算法", std::string(rule.full ? "足月（满周岁）" : "按年份"));
      lines.emplace_back("年龄下限", text::strip(c.query.str("age_min")));
      lines.emplace_back("年龄上限", text::strip(c.query.str("age_max")));
    }
    if (!plain && kind != "houses" && kind != "households")
      lines.emplace_back("号码", std::string("本文件的身份证号、手机号等号码已遮挡，不能用于导入；导入请用显示完整号码的导出文件"));
    lines.emplace_back("说明", std::string("本文件含操作人水印，仅供内部办公"));
    for (size_t i = 0; i < lines.size(); ++i) info.write_row(i, {lines[i].first, lines[i].second});
    std::string bytes = book.bytes();

    c.s.write_log(me.id, "export", kind, std::nullopt, "q=" + c.query.str("q") + " rows=" + std::to_string(count));
    return http::download_reply(std::move(bytes), xlsx::kMediaType, kind + ".xlsx");
  });
}

}  // namespace velso::api::sheets
