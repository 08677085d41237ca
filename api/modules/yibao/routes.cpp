// The eleven routes under /api/yibao/. Viewers see ID-card and phone numbers
// masked everywhere, the export included, and their number searches are
// counted like every masked search.
#include <array>
#include <future>
#include <iterator>
#include <memory>
#include <set>

#include "api/core/heavy_builds.hpp"
#include "api/core/server.hpp"
#include "api/db/listing.hpp"
#include "api/http/download.hpp"
#include "api/modules/yibao/yibao_store.hpp"
#include "api/registry/keys.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "api/xlsx/writer.hpp"
#include "util/clock.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace velso::api::yibao_store {

namespace {

namespace F = http::F;

// A page_size of 0 asks for the whole list, which is streamed instead of built in memory. A
// nonzero light leaves out the summaries, and a page below 1 is read as 1.
const http::Model kListQuery("YibaoListQuery", {
                                                   F::str("q").dflt("").max_length(200),
                                                   F::str("status").dflt("").max_length(32),
                                                   F::integer("light").dflt(0),
                                                   F::integer("page").dflt(0),
                                                   F::integer("page_size").dflt(0).ge(0).le(100000),
                                               });
// The entries of one person's pages when every page is full: each row
// holds its captions and its "_row_no".
constexpr size_t full_pages_entries() {
  // Counts one entry for the page, and for each row one for the row itself, one for its number and
  // one per caption. A page with 10 captions thus adds 1 plus 12 times the row limit.
  size_t n = 0;
  for (const auto& page : yibao::PAGE_SPECS) n += 1 + yibao::kMaxPageRows * (2 + page.captions.size());
  return n;
}

// Takes the field's rules from the table's column, so that the body and the table are described in
// one place.
http::Field person(const char* column) { return schema::field("yibao_person", column); }

const http::Model kIdCardsIn("IdCardsIn", {F::list("id_cards", http::Type::Str).dflt(json::array()).max_items(20000)});
// The usual entry limit is raised by the size of full pages, since a capture with every page full
// must still be accepted. The same bounds are given to the app when the route is declared.
const http::Model kCaptureIn = http::Model("CaptureIn", {
                                                            person("resident_id").dflt(""),
                                                            person("name").dflt(""),
                                                            person("id_card").dflt(""),
                                                            person("group_name").dflt(""),
                                                            person("phone").dflt(""),
                                                            F::object("pages").dflt(json::object()),
                                                        })
                                   .entries_max(http::Model::kEntriesMax + full_pages_entries());
const http::Model kStatusIn("StatusIn", {person("status").dflt("待查")});
const http::Model kClearIn("ClearIn", {F::str("mode").dflt("").max_length(64)});
const http::Model kPrefsIn("PrefsIn",
                           {schema::field("yibao_prefs", "query_url").dflt(""), F::integer("auto_batch").dflt(1)});
// An older store is taken over in parts of at most this many entries (a
// dozen persons with every page full, thousands as they usually are), so
// that one body's parse stays within some 60 MB.
const http::Model kMigrateIn = http::Model("MigrateIn", {F::list("persons").dflt(json::array())}).entries_max(200000);
// A null pages, which is also the default, stands for every page.
const http::Model kExportIn("ExportIn", {F::list("person_ids", http::Type::Int).dflt(json::array()).max_items(100000),
                                         F::list("pages", http::Type::Str).dflt(nullptr)});

// The order matters: write_person takes the columns by position, with id at 0, id_card at 3 and
// phone at 5, and its key list follows the same order. Change them together.
constexpr const char* kPersonColumns =
    "id, resident_id, name, id_card, group_name, phone, status, captured_at, updated_at, note";

bool plain_for(const Ctx& c) { return Services::can_see_plain(c.me(), true); }

// A person row of kPersonColumns as JSON text, as the row's document would
// dump with the numbers masked unless plain; the closing brace is left off.
void write_person(std::string& out, const db::RowView& r, bool plain) {
  static constexpr const char* kKeys[] = {"{\"id\":",        ",\"resident_id\":", ",\"name\":",
                                          ",\"id_card\":",   ",\"group_name\":",  ",\"phone\":",
                                          ",\"status\":",    ",\"captured_at\":", ",\"updated_at\":",
                                          ",\"note\":"};
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    out += kKeys[i];
    // Null is tested before the masking, so a missing number stays null and is not turned into a
    // masked text.
    if (r.is_null(i)) {
      out += "null";
    } else if (i == 0) {
      out += r.text(0);
    } else if (!plain && i == 3) {
      jsonwrite::append_string(out, Services::mask_id_card(std::string(r.text(i)), false));
    } else if (!plain && i == 5) {
      jsonwrite::append_string(out, Services::mask_phone(std::string(r.text(i)), false));
    } else {
      jsonwrite::append_string(out, r.text(i));
    }
  }
}

json person_row(Connection& conn, long long id) {
  auto r = conn.one(std::string("SELECT ") + kPersonColumns + " FROM yibao_person WHERE id=%s", {id});
  return r ? *r : json(nullptr);
}

// Meant to run inside the caller's transaction, so that the person and the pages come from the
// same one. An unknown id ends it with a 404.
json detail(Connection& conn, long long id, bool plain) {
  json row = person_row(conn, id);
  if (row.is_null()) fail(404, "记录不存在");
  return {{"person", served_person(std::move(row), plain)}, {"pages", person_pages(conn, id)}};
}

// The three known statuses are always in the reply, with 0 when no person has them.
json zero_counts() {
  return {{std::string(yibao::kPending), 0}, {std::string(yibao::kCaptured), 0}, {std::string(yibao::kNotFound), 0}};
}

// counts over all persons, and the persons of each rank of the list's order
// (待查, 已收录, the others). A failing count leaves the zeros.
struct StatusTally {
  json counts = zero_counts();
  std::array<long long, 3> ranks{};
  // Tells a failed count from a table that is really empty. rank_counts then runs its own query
  // instead of taking the zeros.
  bool read = false;
};

// The counts go by counted_status, but the ranks go by the status as stored, because the
// conditions in kRankWhere compare the stored text. With 5 persons at kPending, 3 at kCaptured and
// 2 with NULL the ranks are 5, 3 and 2.
StatusTally status_counts(Connection& conn) {
  StatusTally t;
  try {
    for (auto& r : conn.query("SELECT status, COUNT(*) AS n FROM yibao_person GROUP BY status")) {
      const std::string stored = db::text_of(r, "status");
      const std::string k = counted_status(stored);
      const long long n = r["n"].is_number() ? r["n"].get<long long>() : 0;
      // Added to and not set, because several stored statuses may be counted under one name.
      t.counts[k] = (t.counts.contains(k) ? t.counts[k].get<long long>() : 0) + n;
      t.ranks[r["status"].is_null() ? 2 : stored == yibao::kPending ? 0 : stored == yibao::kCaptured ? 1 : 2] += n;
    }
  } catch (const std::exception&) {
    // A fresh tally, so that counts gathered before the failure are dropped.
    return {};
  }
  t.read = true;
  return t;
}

// The list's order: 待查 first, then 已收录, then every other status; by id
// within each. Each rank is read on its own, in id order.
constexpr std::array<const char*, 3> kRankWhere = {"status='待查'", "status='已收录'",
                                                   "(status IS NULL OR status NOT IN ('待查','已收录'))"};

// The list's filters: SQL conditions and their arguments.
struct ListFilter {
  std::vector<std::string> where;
  // Bound in the order of the conditions. The rank conditions have no placeholders, so a caller
  // can append its own arguments for the clauses that follow WHERE.
  db::Args args;
  // The conditions with one rank's, as a WHERE clause.
  std::string of_rank(size_t rank) const {
    // Works on a copy, because the same filter is used again for the next rank.
    std::vector<std::string> all = where;
    all.emplace_back(kRankWhere[rank]);
    return db::where_sql(all);
  }
};

// The filtered persons of each rank (those of the tally without a filter).
std::array<long long, 3> rank_counts(Connection& conn, const ListFilter& f, const StatusTally& all) {
  if (f.where.empty() && all.read) return all.ranks;
  auto r = conn.one(
      "SELECT COUNT(*) AS n, SUM(CASE WHEN status='待查' THEN 1 ELSE 0 END) AS waiting, "
      "SUM(CASE WHEN status='已收录' THEN 1 ELSE 0 END) AS kept FROM yibao_person" +
          db::where_sql(f.where),
      f.args);
  // SUM over no rows is NULL, which is read as 0 here.
  auto num = [&](const char* k) { return r && (*r)[k].is_number() ? (*r)[k].get<long long>() : 0LL; };
  const long long n = num("n"), waiting = num("waiting"), kept = num("kept");
  // The third rank is what remains: 10 persons with 4 waiting and 3 kept leave 3. This takes in
  // the persons with a NULL status, which both CASE expressions count as 0.
  return {waiting, kept, std::max(0LL, n - waiting - kept)};
}

// Writes the items of the persons the statement selects (kPersonColumns),
// each with its summary unless light: the summaries of those persons, read
// once their rows are, or those of every person when given.
class ItemWriter {
 public:
  // Holds the caller's output by reference and only appends to it. The caller may therefore send
  // and clear the text between two calls of write, as write_whole_list does.
  ItemWriter(Connection& conn, bool plain, bool light, std::string& out) : conn_(conn), plain_(plain), light_(light), out_(out) {}
  // The summaries of every person, read before: none are read per part.
  void use_summaries(const Summaries* all) { all_ = all; }

  // The persons of one statement; answers how many there were and the last id.
  std::pair<long long, long long> write(const std::string& sql, const db::Args& args) {
    // Works in two steps: the rows are first written to heads_ with the end of each noted, and
    // only then are the summaries of all these ids read in one go. Each head is then joined with
    // its summary.
    std::vector<long long> ids;
    std::vector<size_t> ends;
    heads_.clear();
    conn_.for_each(sql, args, [&](const db::RowView& r) {
      ids.push_back(r.integer(0));
      write_person(heads_, r, plain_);
      ends.push_back(heads_.size());
    });
    Summaries read;
    if (!light_ && !all_ && !ids.empty()) read = read_summaries(conn_, ids);
    const Summaries& sums = all_ ? *all_ : read;
    // Each head runs from the end of the one before: with ends 40 and 95, the first person is
    // bytes 0 to 40 and the second 40 to 95.
    for (size_t i = 0, from = 0; i < ids.size(); from = ends[i++]) {
      // The comma goes by the count over all calls, not by the index in this part, so parts and
      // ranks join into one array.
      if (written_++) out_ += ',';
      out_.append(heads_, from, ends[i] - from);
      if (!light_) sums.find(ids[i]).write_to(out_);
      // Closes the object that write_person left open for the summary.
      out_ += '}';
    }
    // The caller reads on from the last id. It is 0 when the statement gave no rows.
    return {static_cast<long long>(ids.size()), ids.empty() ? 0 : ids.back()};
  }
  long long written() const { return written_; }

 private:
  Connection& conn_;
  const bool plain_, light_;
  std::string& out_;
  std::string heads_;
  long long written_ = 0;
  const Summaries* all_ = nullptr;
};

// Closes the items array and the object that both list writers open. The counts cover all persons,
// whatever the filter, while the total is that of the filtered list.
std::string list_tail(long long total, long long page, long long page_size, const json& counts) {
  return "],\"total\":" + std::to_string(total) + ",\"page\":" + std::to_string(page) +
         ",\"page_size\":" + std::to_string(page_size) + ",\"counts\":" + http::dump(counts) + "}";
}

// One page: the window is cut out of the ranks by their counts, so that each
// rank is read in id order from its own offset, without sorting the list.
std::string list_page(Connection& conn, const ListFilter& f, bool plain, bool light, long long page, long long size) {
  const StatusTally tally = status_counts(conn);
  const std::array<long long, 3> ranks = rank_counts(conn, f, tally);
  std::string out = "{\"items\":[";
  ItemWriter items(conn, plain, light, out);
  // The window in positions of the whole list. With ranks of 30, 50 and 20, page 2 of size 25
  // covers 25 to 50: the first rank gives 5 rows from offset 25, the second 20 rows from offset 0,
  // and the third is passed over.
  const long long from = (page - 1) * size, to = from + size;
  long long start = 0;
  // The start moves on in the loop header, so that a rank passed over with continue still counts
  // towards the positions.
  for (size_t rank = 0; rank < ranks.size(); start += ranks[rank++]) {
    const long long lo = std::max(from, start), hi = std::min(to, start + ranks[rank]);
    if (lo >= hi) continue;
    db::Args args = f.args;
    // Limit first, then offset, as the placeholders stand in the statement.
    args.push_back(hi - lo);
    args.push_back(lo - start);
    items.write(std::string("SELECT ") + kPersonColumns + " FROM yibao_person" + f.of_rank(rank) +
                    " ORDER BY id LIMIT %s OFFSET %s",
                args);
  }
  out += list_tail(ranks[0] + ranks[1] + ranks[2], page, size, tally.counts);
  return out;
}

constexpr long long kStreamPart = 1000;   // persons read at a time for the whole list
constexpr size_t kStreamFlush = 1 << 16;  // bytes of the reply handed on at a time

// The summaries of every person: the three page tables read whole at once,
// the other two each on a connection of its own.
Summaries all_summaries(const Services& s, Connection& conn) {
  // The first page table is read on the caller's connection while the others run on threads. A
  // future from std::async waits for its thread when destroyed, so the reference to the services
  // stays good even if a read here throws.
  std::vector<std::future<Summaries>> others;
  for (size_t page = 1; page < yibao::PAGE_SPECS.size(); ++page)
    others.push_back(std::async(std::launch::async, [&s, page] {
      return s.tx([page](Connection& own) { return read_page_summaries(own, page, {}); });
    }));
  Summaries all = read_page_summaries(conn, 0, {});
  // Waits for the thread, and throws here what its read threw.
  for (auto& other : others) all.merge(other.get());
  return all;
}

// The whole list, written to the reply while its persons are read, a part
// of them at a time; false when the reply stopped.
bool write_whole_list(const Services& s, Connection& conn, const ListFilter& f, bool plain, bool light,
                      const http::Response::Write& write) {
  std::string out = "{\"items\":[";
  ItemWriter items(conn, plain, light, out);
  // A list of more than a part and of most persons reads the page tables
  // whole, which is quicker than looking up its persons' rows a part at a time.
  Summaries all;
  const StatusTally tally = status_counts(conn);
  const std::array<long long, 3> ranks = rank_counts(conn, f, tally);
  const long long listed = ranks[0] + ranks[1] + ranks[2];
  const long long everyone = tally.ranks[0] + tally.ranks[1] + tally.ranks[2];
  // Of 5000 persons, a list of 3000 reads the tables whole, while one of 2000 looks its rows up by
  // part. A list that fits in one part needs a single lookup anyway.
  if (!light && listed > kStreamPart && 2 * listed > everyone) {
    all = all_summaries(s, conn);
    items.use_summaries(&all);
  }
  for (size_t rank = 0; rank < kRankWhere.size(); ++rank) {
    // Each part starts after the last id of the one before instead of at an offset, so the
    // database needn't step over rows already sent. Starting at 0 relies on ids being positive.
    for (long long after = 0;;) {
      db::Args args = f.args;
      args.push_back(after);
      args.push_back(kStreamPart);
      auto [n, last] = items.write(std::string("SELECT ") + kPersonColumns + " FROM yibao_person" + f.of_rank(rank) +
                                       " AND id > %s ORDER BY id LIMIT %s",
                                   args);
      if (out.size() >= kStreamFlush) {
        // A false answer means that the reply has stopped, so no more persons are read.
        if (!write(out)) return false;
        out.clear();
      }
      // A part that isn't full is the last of its rank. A rank of exactly 1000 persons takes one
      // more statement, which finds none.
      if (n < kStreamPart) break;
      after = last;
    }
  }
  // The persons actually written, not those counted before, so that the total agrees with the
  // items. The whole list is given as page 1 with its own length as the size.
  const long long total = items.written();
  out += list_tail(total, 1, total, tally.counts);
  return write(out);
}

Response list_persons(Ctx& c, Schema& schema) {
  // Comes first here, as in the other handlers, before any statement uses the tables.
  schema.ensure();
  const bool plain = plain_for(c);
  const std::string q = text::strip(c.query.str("q"));
  const std::string status = text::strip(c.query.str("status"));
  // Counted before the search is run, so a viewer over the limit is stopped before any person is
  // read.
  if (!plain) c.s.limit_number_search(c.me(), q);
  const bool light = c.query.int_or("light", 0) != 0;
  const long long size = c.query.int_or("page_size", 0);
  const long long page = std::max(1LL, c.query.int_or("page", 0));

  ListFilter f;
  if (!q.empty()) {
    // Three columns need three patterns, so a column added here needs one more argument below.
    f.where.push_back(db::any_contains_sql({"name", "id_card", "group_name"}, q));
    const std::string pat = db::contains_pattern(q);
    f.args.insert(f.args.end(), {pat, pat, pat});
  }
  // "全部" is the choice of all statuses and sets no condition, just like an empty one.
  if (!status.empty() && status != "全部") {
    f.where.push_back("status=%s");
    f.args.push_back(status);
  }
  if (size > 0)
    return Response::bytes(c.s.tx([&](Connection& conn) { return list_page(conn, f, plain, light, page, size); }),
                           "application/json");
  // The writer below may run after this handler has returned, so it takes a pointer to the
  // services and copies of the rest, and nothing of the request's context.
  const Services* services = &c.s;
  // The place is held until the list is sent.
  auto place = c.s.heavy_builds().enter();
  return Response::streamed("application/json", [services, f, plain, light, place](const http::Response::Write& write) {
    // Once: the list is written out as it is read.
    return services->tx_once([&](Connection& conn) { return write_whole_list(*services, conn, f, plain, light, write); });
  });
}

Response by_id_cards(Ctx& c, Schema& schema) {
  schema.ensure();
  const bool plain = plain_for(c);
  // Repeats are dropped after stripping, with the first order kept. Each number is thus looked up
  // once, and counted once for a viewer who sees masked numbers.
  std::vector<std::string> numbers;
  std::set<std::string> seen;
  for (const auto& v : c.body["id_cards"]) {
    std::string n = text::strip(v.is_string() ? v.get<std::string>() : "");
    if (!n.empty() && seen.insert(n).second) numbers.push_back(n);
  }
  if (!plain)
    for (const auto& n : numbers) c.s.limit_number_search(c.me(), n);
  json items = json::array(), by = json::object();
  if (!numbers.empty()) {
    c.s.tx([&](Connection& conn) {
      // Emptied inside the transaction, so that running this function again doesn't add the
      // persons twice.
      items = json::array();
      by = json::object();
      constexpr size_t kChunk = 500;
      for (size_t at = 0; at < numbers.size(); at += kChunk) {
        size_t n = std::min(kChunk, numbers.size() - at);
        db::Args a(numbers.begin() + at, numbers.begin() + at + n);
        // The order by id holds within one part of 500 numbers; the parts themselves follow the
        // order of the request.
        for (auto& r : conn.query(std::string("SELECT ") + kPersonColumns + " FROM yibao_person WHERE id_card IN (" +
                                      registry::placeholders(n) + ") ORDER BY id",
                                  a)) {
          // Read before the row is moved and perhaps masked: the reply is keyed by the full
          // number, which the caller sent, so that it can be matched.
          const std::string key = db::text_of(r, "id_card");
          json item = served_person(std::move(r), plain);
          by[key] = item;
          items.push_back(std::move(item));
        }
      }
    });
  }
  return ok({{"items", std::move(items)}, {"by_id_card", std::move(by)}});
}

Response by_id_card(Ctx& c, Schema& schema) {
  schema.ensure();
  const bool plain = plain_for(c);
  const std::string number = text::strip(c.path("id_card"));
  if (!plain) c.s.limit_number_search(c.me(), number);
  return ok(c.s.tx([&](Connection& conn) -> json {
    auto found = conn.scalar("SELECT id FROM yibao_person WHERE id_card=%s", {number});
    // An unknown number is an ordinary answer with a null person, unlike an unknown id, which
    // gives a 404.
    if (found.is_null()) return {{"person", nullptr}, {"pages", json::object()}};
    return detail(conn, found.get<long long>(), plain);
  }));
}

// The capture's body: bounded before it is parsed.
http::Fields capture_body(Ctx& c) {
  // The size in bytes is tested on the raw text, because this route has no body model of its own
  // in its declaration and is parsed here.
  if (c.req.body.size() > yibao::kMaxCaptureBytes) fail(413, "收录数据过大（上限 2 MB）");
  json errors = json::array();
  http::Fields body = http::read_json_body(c.req.body, kCaptureIn, c.raw_body, errors);
  if (!errors.empty()) throw HttpError(422, errors);
  return body;
}

// Claimed by every writer that may add a person: the first capture of one
// ID-card number stores one person however many come at once.
constexpr const char* kPersonKey = "yibao_person";

PersonIn person_in(const http::Fields& b) {
  return {b.str("resident_id"), b.str("name"), b.str("id_card"), b.str("group_name"), b.str("phone")};
}

Response capture(Ctx& c, Schema& schema) {
  schema.ensure();
  const http::Fields body = capture_body(c);
  const json& pages = body["pages"];
  // Checked before the transaction opens, so that nothing has been stored when the pages are
  // refused.
  check_pages(pages);
  const PersonIn in = person_in(body);
  json counts = json::object();
  std::string status;
  const long long pid = c.s.tx([&](Connection& conn) {
    // Must come before the person is looked up or added; claimed later, two captures of a new
    // number could both find none.
    keys::claim(conn, {kPersonKey});
    // No status is given yet, because it depends on how many rows the pages keep. It is set once
    // they are saved.
    const long long id = upsert_person(conn, in, std::nullopt);
    const std::string now = clock::now_local_stamp();
    long long kept = 0;
    // Goes through the known pages and not those sent. A page left out is saved as an empty list,
    // just as if it had been sent empty.
    for (const auto& page : yibao::PAGE_SPECS) {
      const std::string key(page.key);
      long long n = save_page(conn, id, page, pages.contains(key) ? pages[key] : json::array(), now);
      counts[key] = n;
      kept += n;
    }
    // One row on any page is enough: 2, 0 and 1 rows give kCaptured, and none at all gives
    // kNotFound. The time of capture is set in both cases.
    status = std::string(kept > 0 ? yibao::kCaptured : yibao::kNotFound);
    conn.exec("UPDATE yibao_person SET status=%s, updated_at=%s, captured_at=%s WHERE id=%s", {status, now, now, id});
    return id;
  });
  // Logged after the transaction, so a capture that failed leaves no entry.
  c.s.write_log(c.me().id, "yibao_capture", "yibao_person", pid, in.id_card);
  return ok({{"person_id", pid}, {"counts", std::move(counts)}, {"status", status}});
}

Response set_status(Ctx& c, Schema& schema) {
  schema.ensure();
  const long long id = c.path_int("person_id");
  const std::string sent = c.body.str("status");
  std::string status = text::strip(sent);
  // A status of nothing but blanks puts the person back to pending.
  if (status.empty()) status = std::string(yibao::kPending);
  c.s.tx([&](Connection& conn) {
    // Looked up first so that an unknown id gives a 404 and not a silent update of no rows.
    if (!conn.one("SELECT id FROM yibao_person WHERE id=%s", {id})) fail(404, "记录不存在");
    conn.exec("UPDATE yibao_person SET status=%s, updated_at=%s WHERE id=%s", {status, clock::now_local_stamp(), id});
  });
  c.s.write_log(c.me().id, "yibao_status", "yibao_person", id, sent);
  return ok({{"ok", true}});
}

// Deletes every row of the three page tables; a failing table is skipped.
long long delete_page_rows(Connection& conn) {
  long long n = 0;
  for (const auto& page : yibao::PAGE_SPECS) {
    try {
      // A negative row count adds nothing, so it can't lower the sum.
      n += std::max<int64_t>(0, conn.exec("DELETE FROM " + std::string(page.table)).rowcount);
    } catch (const db::Error&) {
    }
  }
  return n;
}

Response clear(Ctx& c, Schema& schema) {
  schema.ensure();
  const std::string sent = text::strip(c.body.str("mode"));
  std::string mode = text::to_lower_ascii(sent);
  // An empty mode means "all", which deletes the persons too. The three other words keep the
  // persons and delete only their page rows.
  if (mode.empty()) mode = "all";
  const bool reset = mode == "pages" || mode == "keep_roster" || mode == "reset";
  if (!reset && mode != "all") fail(400, "未知清空方式: " + sent);
  long long persons = 0, rows = 0;
  c.s.tx([&](Connection& conn) {
    rows = delete_page_rows(conn);
    // Kept persons go back to pending and lose their time of capture, since the rows it spoke of
    // are gone.
    if (reset)
      persons = conn.exec("UPDATE yibao_person SET status=%s, captured_at=NULL, updated_at=%s",
                          {std::string(yibao::kPending), clock::now_local_stamp()})
                    .rowcount;
    else
      persons = conn.exec("DELETE FROM yibao_person").rowcount;
  });
  persons = std::max(0LL, persons);
  // Logged with id 0, because the entry is about no single person.
  c.s.write_log(c.me().id, "yibao_clear", "yibao_person", 0,
                "mode=" + mode + "; persons=" + std::to_string(persons) + "; pages=" + std::to_string(rows));
  return ok({{"ok", true}, {"mode", mode}, {"persons", persons}, {"pages", rows}});
}

json read_prefs(Connection& conn) {
  auto r = conn.one("SELECT query_url, auto_batch FROM yibao_prefs WHERE id=1");
  std::string url = r ? text::strip(db::text_of(*r, "query_url")) : "";
  long long batch = r && (*r)["auto_batch"].is_number() ? (*r)["auto_batch"].get<long long>() : 0;
  // A blank address gives the default one, and a batch that is missing, no number or 0 gives 1.
  return {{"query_url", url.empty() ? yibao::default_query_url() : url}, {"auto_batch", batch ? batch : 1}};
}

Response get_prefs(Ctx& c, Schema& schema) {
  schema.ensure();
  return ok(c.s.tx([](Connection& conn) { return read_prefs(conn); }));
}

Response put_prefs(Ctx& c, Schema& schema) {
  schema.ensure();
  const std::string url = text::strip(c.body.str("query_url"));
  // An empty address is accepted: it is stored as such, and read_prefs then answers with the
  // default.
  if (!url.empty() && !yibao::is_web_address(url)) fail(400, "查询网址须为 http:// 或 https:// 网址");
  // Brought into range instead of refused: 0 becomes 1 and 20000 becomes 9999.
  const long long batch = std::clamp(c.body.int_or("auto_batch", 1), 1LL, 9999LL);
  c.s.tx([&](Connection& conn) {
    // The preferences are a single row with id 1, which is added when the update reports no row.
    if (conn.exec("UPDATE yibao_prefs SET query_url=%s, auto_batch=%s WHERE id=1", {url, batch}).rowcount <= 0)
      conn.exec("INSERT INTO yibao_prefs (id, query_url, auto_batch) VALUES (1, %s, %s)", {url, batch});
  });
  return ok({{"ok", true}, {"query_url", url}, {"auto_batch", batch}});
}

// One entry of an older store: its person and pages.
struct Migrated {
  PersonIn person;
  json pages = json::object();
  // Left unset when the key is absent or null, which migrate treats differently from an empty text
  // when deciding whether to write them.
  std::optional<std::string> status, captured_at;
};

// A missing key gives an empty text, and a value that is too long is cut instead of refused. The
// blanks go first, so they don't use up the width.
std::string text_field(const json& m, const char* key, size_t width) {
  auto it = m.find(key);
  return it == m.end() ? "" : text::utf8_prefix(text::strip(value_text(*it)), width);
}

std::vector<Migrated> migrated_entries(const json& persons) {
  std::vector<Migrated> out;
  for (const auto& entry : persons) {
    if (!entry.is_object()) continue;
    // Accepts both shapes: an entry with the person in an object of its own, or one whose fields
    // stand directly beside its pages.
    const json& p = entry.contains("person") && entry["person"].is_object() ? entry["person"] : entry;
    Migrated m;
    m.person.id_card = text::strip(value_text(p.value("id_card", json(""))));
    // The number identifies the person, so one that is too long drops the entry; cut short, it
    // would be another number.
    if (m.person.id_card.empty() || text::utf8_length(m.person.id_card) > 32) continue;
    m.person.resident_id = text_field(p, "resident_id", 64);
    m.person.name = text_field(p, "name", 64);
    m.person.group_name = text_field(p, "group_name", 64);
    m.person.phone = text_field(p, "phone", 32);
    if (entry.contains("pages") && entry["pages"].is_object()) m.pages = entry["pages"];
    check_pages(m.pages);
    if (p.contains("status") && !p["status"].is_null()) m.status = text_field(p, "status", 32);
    if (p.contains("captured_at") && !p["captured_at"].is_null()) m.captured_at = text_field(p, "captured_at", 32);
    out.push_back(std::move(m));
  }
  return out;
}

Response migrate(Ctx& c, Schema& schema) {
  schema.ensure();
  // All entries are read and their pages checked before the transaction opens.
  const std::vector<Migrated> entries = migrated_entries(c.body["persons"]);
  c.s.tx([&](Connection& conn) {
    keys::claim(conn, {kPersonKey});
    for (const auto& m : entries) {
      const std::string given = m.status ? *m.status : "";
      // An entry without a status, or with an empty one, is taken as captured.
      const std::string status = given.empty() ? std::string(yibao::kCaptured) : given;
      const long long id = upsert_person(conn, m.person, status);
      const std::string now = clock::now_local_stamp();
      for (const auto& page : yibao::PAGE_SPECS) {
        const std::string key(page.key);
        save_page(conn, id, page, m.pages.contains(key) ? m.pages[key] : json::array(), now);
      }
      // Writes both values if either was given. With only a status, the time of capture is now;
      // with only a time, the status is kCaptured.
      if (m.status || m.captured_at) {
        const std::string at = m.captured_at && !m.captured_at->empty() ? *m.captured_at : now;
        conn.exec("UPDATE yibao_person SET status=%s, captured_at=%s WHERE id=%s", {status, at, id});
      }
    }
  });
  // Counts the entries taken over, so the ones passed over for their shape or number are not in
  // it.
  const long long n = static_cast<long long>(entries.size());
  c.s.write_log(c.me().id, "yibao_migrate", "yibao_person", 0, "count=" + std::to_string(n));
  return ok({{"ok", true}, {"count", n}});
}

Response export_persons(Ctx& c, Schema& schema) {
  schema.ensure();
  std::vector<long long> ids;
  // Values that are no positive integer are dropped. Order and repeats are kept, as
  // export_workbook writes its rows in this order.
  for (const auto& v : c.body["person_ids"])
    if (v.is_number_integer() && v.get<long long>() > 0) ids.push_back(v.get<long long>());
  std::vector<std::string> keys;
  if (c.body["pages"].is_array())
    for (const auto& k : c.body["pages"]) keys.push_back(k.get<std::string>());
  if (keys.empty())
    for (const auto& p : yibao::PAGE_SPECS) keys.emplace_back(p.key);
  const bool plain = plain_for(c);
  // Held until the function returns, so it covers both the reading and the building of the
  // workbook.
  const auto place = c.s.heavy_builds().enter();
  std::string bytes = c.s.tx([&](Connection& conn) { return export_workbook(conn, ids, keys, plain); });
  return http::download_reply(std::move(bytes), xlsx::kMediaType, "yibao_export.xlsx");
}

}  // namespace

void register_routes(http::App& app, Services& s) {
  // Shared by the handlers and the startup hook, each holding a copy of the pointer, so it lives
  // on after this function returns.
  auto schema = std::make_shared<Schema>(s);
  // Tried here and again at startup. Each handler also calls ensure itself, so the routes don't
  // depend on these two attempts.
  schema->ensure_quietly();
  add_startup_hook(app, [schema] { schema->ensure_quietly(); });
  using Fn = Response (*)(Ctx&, Schema&);
  // Binds a plain function to the shared schema. A lambda without captures converts to Fn as well,
  // which the route for one person uses.
  auto route = [&](const char* method, const char* path, RouteSpec rules, Fn fn) {
    declare(app, s, method, path, rules, [schema, fn](Ctx& c) { return fn(c, *schema); });
  };
  route("GET", "/api/yibao/persons", {.guard = Guard::user, .query = &kListQuery}, list_persons);
  route("POST", "/api/yibao/persons/by-id-cards", {.guard = Guard::user, .body = &kIdCardsIn}, by_id_cards);
  route("GET", "/api/yibao/persons/{person_id}", {.guard = Guard::user},
        [](Ctx& c, Schema& sc) {
          sc.ensure();
          const long long id = c.path_int("person_id");
          return ok(c.s.tx([&](Connection& conn) { return detail(conn, id, plain_for(c)); }));
        });
  route("GET", "/api/yibao/by-id-card/{id_card}", {.guard = Guard::user}, by_id_card);
  // The capture's body is bounded before it is read.
  route("POST", "/api/yibao/capture", {.guard = Guard::write}, capture);
  // The declaration above names no body model, so the bounds are given to the app separately. They
  // are the same ones that capture_body parses with.
  app.limit_json("POST", "/api/yibao/capture", kCaptureIn.bounds());
  route("PUT", "/api/yibao/persons/{person_id}/status", {.guard = Guard::write, .body = &kStatusIn}, set_status);
  route("POST", "/api/yibao/clear", {.guard = Guard::write, .body = &kClearIn}, clear);
  route("GET", "/api/yibao/prefs", {.guard = Guard::user}, get_prefs);
  route("PUT", "/api/yibao/prefs", {.guard = Guard::write, .body = &kPrefsIn}, put_prefs);
  route("POST", "/api/yibao/migrate", {.guard = Guard::write, .body = &kMigrateIn}, migrate);
  // Open to every user like the reading routes, since it changes nothing; the numbers are masked
  // by the same rule as in the list.
  route("POST", "/api/yibao/export", {.guard = Guard::user, .body = &kExportIn}, export_persons);
}

}  // namespace velso::api::yibao_store
